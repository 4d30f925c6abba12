#include <gtest/gtest.h>

#include "client/link.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/fake_console.h"

namespace tolvek::cli {
namespace {

const char kReceiveHelp[] =
    "Usage: tolvek-cli receive [options] LINK\n"
    "\n"
    "Receives what a link offers into a folder. Put the link in quotes:\n"
    "it contains a # sign. An interrupted transfer continues where it stopped.\n"
    "\n"
    "Options:\n"
    "  -o string\n"
    "    \tfolder to save into (default \".\")\n"
    "  -overwrite\n"
    "    \treplace files that already exist\n"
    "  -quiet\n"
    "    \tprint errors only\n"
    "  -yes\n"
    "    \tdo not ask before receiving\n";

const char kNotALink[] =
    "that is not a complete Tolvek link. Copy all of it, including the part after #, and put it in quotes";

// A link to a loopback port where nothing listens: past its checks, receive
// fails to reach the server.
std::string link() { return client::FormatLink("http://127.0.0.1:9", "abc123", Bytes(32, 7)); }

TEST(ReceiveTest, Help) {
  for (Args args : {Args{"receive", "-h"}, Args{"get", "--help"}, Args{"recv", "-yes", "-help"},
                    Args{"help", "receive"}, Args{"--help", "receive"}}) {
    FakeConsole console;
    App app(console);
    EXPECT_EQ(app.run(Context::Background(), args), 0);
    EXPECT_EQ(console.out(), kReceiveHelp);
    EXPECT_EQ(console.err(), "");
  }
}

TEST(ReceiveTest, ChecksTheCommandLine) {
  const std::string good = link();
  struct {
    Args args;
    const char* usage;  // the usage error, or null when the checks pass
  } cases[] = {
      {{}, "expected exactly one link"},
      {{"-o", "dir"}, "expected exactly one link"},
      {{good, good}, "expected exactly one link"},
      {{good, "-yes"}, "expected exactly one link"},
      {{"https://tolvek.example.org/r/abc123"}, kNotALink},
      {{good.substr(0, good.size() - 1)}, kNotALink},
      {{"not a link"}, kNotALink},
      {{""}, kNotALink},
      {{"-nope", good}, "flag provided but not defined: -nope"},
      {{good}, nullptr},
      {{"  " + good + "\t\n"}, nullptr},
      {{"-o", "Downloads", "-yes", "-overwrite", "-quiet", good}, nullptr},
      {{"--", good}, nullptr},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    App app(console);
    Error err = receiveCommand(app, Context::Background(), c.args);
    std::string row = c.args.empty() ? "(none)" : c.args.back();
    ASSERT_FALSE(err.ok()) << row;
    if (c.usage) {
      ASSERT_TRUE(err.As<UsageError>()) << row << ": " << err.Message();
      EXPECT_EQ(err.As<UsageError>()->msg, c.usage) << row;
    } else {
      EXPECT_FALSE(err.As<UsageError>()) << row << ": " << err.Message();
      EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:9: Connection refused") << row;
    }
    EXPECT_EQ(console.out() + console.err(), "") << row;
  }
}

}  // namespace
}  // namespace tolvek::cli
