#include <gtest/gtest.h>

#include "client/net/link.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/fake_console.h"

namespace tolvek::cli {
namespace {

const char kReceiveHelp[] =
    "Usage: tolvek-cli receive [options] LINK\n"
    "\n"
    "Receives what a link offers into a folder. Put the link in quotes:\n"
    "it contains a # sign. An interrupted transfer continues where it stopped.\n"
    "With - as LINK the link is read from standard input (on a terminal it is\n"
    "asked for without echo). A link given on the command line is wiped from\n"
    "the process's arguments once read, so the process list does not show it.\n"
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

const char kPlainHttp[] =
    "refusing an http:// server that is not this machine: the link would travel unprotected";

const char kNotALink[] =
    "that is not a complete Tolvek link. Copy all of it, including the part after #, and put it in quotes";

// A link to a loopback port where nothing listens: past its checks, receive
// fails to reach the server.
std::string link() { return client::FormatLink("http://127.0.0.1:9", "abc123", Bytes(32, 7)); }

TEST(ReceiveTest, Help) {
  ExpectHelp({{"receive", "-h"}, {"get", "--help"}, {"recv", "-yes", "-help"}, {"help", "receive"},
              {"--help", "receive"}},
             kReceiveHelp);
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
      // The same rule for plain http as send has.
      {{client::FormatLink("http://10.0.0.1", "abc123", Bytes(32, 7))}, kPlainHttp},
      {{client::FormatLink("HTTP://tolvek.example.org:8080", "abc123", Bytes(32, 7))}, kPlainHttp},
      {{client::FormatLink("http://[::ffff:10.0.0.1]", "abc123", Bytes(32, 7))}, kPlainHttp},
      {{client::FormatLink("http://localhost:9", "abc123", Bytes(32, 7))}, nullptr},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    App app(console);
    Error err = ReceiveCommand(app, Context::Background(), c.args);
    std::string row = c.args.empty() ? "(none)" : c.args.back();
    ExpectUsage(err, c.usage, row);
    if (!c.usage) {
      EXPECT_EQ(err.Message().rfind("dial tcp ", 0), 0u) << row << ": " << err.Message();
      EXPECT_NE(err.Message().find(":9: Connection refused"), std::string::npos) << row << ": " << err.Message();
    }
    EXPECT_EQ(console.out() + console.err(), "") << row;
  }
}

TEST(ReceiveTest, LinkFromStandardInput) {
  const std::string good = link();
  struct {
    std::string input;       // standard input, not a terminal
    const char* typed;       // on a terminal: what is typed at "Link: " (no standard input then)
    const char* usage;       // the usage error, or null when the checks pass
  } cases[] = {
      {good + "\n", nullptr, nullptr},
      {"  " + good + " \r\nsecond line\n", nullptr, nullptr},
      {good, nullptr, nullptr},  // the end of input ends the line
      {"", nullptr, kNotALink},
      {"\n" + good + "\n", nullptr, kNotALink},  // one line only
      {"not a link\n", nullptr, kNotALink},
      {client::FormatLink("http://10.0.0.1", "abc123", Bytes(32, 7)) + "\n", nullptr, kPlainHttp},
      {"", "  LINK ", nullptr},
      {"", "nope", kNotALink},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    std::string row = c.typed ? std::string("typed ") + c.typed : c.input;
    if (c.typed) {
      console.inTerminal = console.errTerminal = true;
      std::string typed = c.typed;
      if (size_t at = typed.find("LINK"); at != std::string::npos) typed.replace(at, 4, good);
      console.secrets.push_back(typed);
    } else {
      console.input = c.input;
    }
    App app(console);
    Error err = ReceiveCommand(app, Context::Background(), {"-yes", "-"});
    ExpectUsage(err, c.usage, row);
    if (!c.usage) {
      EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:9: Connection refused") << row;
    }
    EXPECT_EQ(console.prompts, c.typed ? std::vector<std::string>{"Link: "} : std::vector<std::string>{}) << row;
  }
}

}  // namespace
}  // namespace tolvek::cli
