// tolvek-server's command line as an administrator and a service unit meet
// it: the real binary, its help on standard output with exit code 0, and a
// wrong command line as two lines on standard error with exit code 2.
#include <gtest/gtest.h>

#include "base/testing/process.h"

#ifdef TOLVEK_SERVER_BIN
namespace tolvek::e2e {
namespace {

using Args = std::vector<std::string>;

// The variable is removed so that a value in the environment running the tests can't change the
// outcome.
Command server(Args args) {
  return Command{.path = TOLVEK_SERVER_BIN, .args = std::move(args), .unset = {"TOLVEK_SERVER_INVITES"}};
}

// Labels a failed case with its arguments kept apart: {"-max-ttl", "1d"} gives "[-max-ttl][1d]".
std::string row(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(ServerCommandLine, HelpForms) {
  // The last case puts a hexadecimal count and a microsecond duration before -help: both have to
  // parse, or the run would end as a usage error.
  for (const Args& args : {Args{"-help"}, Args{"--help"}, Args{"-h"}, Args{"--h"}, Args{"-help=T"},
                           Args{"-help=1"}, Args{"-max-receivers", "0x10", "-max-ttl", "1us", "-help"}}) {
    Output o = RunProcess(server(args));
    EXPECT_EQ(o.exit.code, 0) << row(args) << ": " << o.err;
    EXPECT_EQ(o.out.rfind("Usage: tolvek-server [options]\n", 0), 0u) << row(args) << ": " << o.out;
    // Ties the first listed option to the line right after the heading.
    EXPECT_NE(o.out.find("\nOptions:\n  -advertise string\n"), std::string::npos) << row(args);
    EXPECT_EQ(o.err, "") << row(args);
  }
}

TEST(ServerCommandLine, UsageErrors) {
  // Text that can't be parsed and a value out of range are told apart: "0x" is a parse error,
  // while "0" parses and then fails the minimum of 1. "-5s" and "-2" are taken as values of the
  // option before them, not as options.
  struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"-help=maybe"}, "invalid boolean value \"maybe\" for -help: parse error"},
      {{"-max-receivers", "0x"}, "invalid value \"0x\" for flag -max-receivers: parse error"},
      {{"-max-receivers", "0"}, "-max-receivers must be at least 1"},
      {{"-max-ttl", "1d"}, "invalid value \"1d\" for flag -max-ttl: parse error"},
      {{"-drain-grace", "-5s"}, "invalid value \"-5s\" for -drain-grace: want a duration, 0 or more"},
      {{"-threads", "-2"}, "invalid value \"-2\" for -threads: want a whole number, 0 or more"},
  };
  for (const auto& c : cases) {
    Output o = RunProcess(server(c.args));
    EXPECT_EQ(o.exit.code, 2) << row(c.args);
    EXPECT_EQ(o.out, "") << row(c.args);
    // The whole of standard error is compared, so an extra line fails the case too.
    EXPECT_EQ(o.err, std::string("tolvek-server: ") + c.message + "\nRun tolvek-server -help for the options.\n")
        << row(c.args);
  }
}

}  // namespace
}  // namespace tolvek::e2e
#endif
