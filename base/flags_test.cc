/*
 * Runs the option parser over tables of command lines and compares the bound variables, the
 * operands, the error messages, the listing and the duration text with fixed expectations. Command
 * lines that must succeed and those that must fail stand in separate tables, each walked by one
 * test that builds a fresh Options per row, so no value carries over from one row to the next.
 * Help requests, listings and defaults have tests of their own. Duration text is checked in both
 * directions: what the formatter writes is parsed again and must give the same value.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Duration = std::chrono::nanoseconds;

// One option of every type, as a command defines them.
struct Options {
  // The set holds raw pointers to these variables, so they sit beside it in one object and live
  // exactly as long. FlagSet cannot be copied, which makes Options uncopyable too; a copy would
  // otherwise still write into the original's variables.
  std::string server;
  // Starts at 0 although the option's default is 1, and the variable "on" starts false although
  // its default is true. The difference shows whether the definition really wrote the default.
  int64_t receivers = 0;
  bool quiet = false;
  bool on = false;
  Duration ttl{0};
  FlagSet fs{"test"};

  // Runs after all members are initialized, so the defaults written here are not overwritten by
  // the initializers above.
  Options() {
    fs.String(&server, "server", "", "server address");
    fs.Int(&receivers, "receivers", 1, "how many");
    fs.Bool(&quiet, "quiet", false, "say less");
    fs.Bool(&on, "on", true, "on by default");
    fs.Duration(&ttl, "ttl", Duration(0), "how long");
  }
};

// One command line that must parse, with the full state expected afterwards. A 1 in receivers
// means that the row left the option at its default. The variable "on" has no column and is not
// compared.
struct ParseCase {
  Args args;
  std::string server;
  int64_t receivers;
  bool quiet;
  Duration ttl;
  Args operands;
};

// The numbers follow from the prefixes: 0x1F is 16 + 15 = 31, 0o17 and 017 are 8 + 7 = 15, 0b101
// is 4 + 1 = 5. An underscore may stand between digits or right after a prefix, so 1_000 is 1000
// and 0x_1f is 31. Both ends of the int64_t range are accepted, and 2562047h47m16.854775807s is
// the largest duration, 9223372036854775807 ns. The microsecond unit is taken in three spellings:
// "us", the micro sign (bytes C2 B5) and the Greek mu (bytes CE BC).
const ParseCase kParses[] = {
    {{}, "", 1, false, 0s, {}},
    {{"a", "b"}, "", 1, false, 0s, {"a", "b"}},
    {{"-receivers", "3", "a"}, "", 3, false, 0s, {"a"}},
    {{"--receivers", "3"}, "", 3, false, 0s, {}},
    {{"-receivers=3"}, "", 3, false, 0s, {}},
    {{"--receivers=3"}, "", 3, false, 0s, {}},
    {{"-receivers=0x1F"}, "", 31, false, 0s, {}},
    {{"-receivers=0X1f"}, "", 31, false, 0s, {}},
    {{"-receivers=0o17"}, "", 15, false, 0s, {}},
    {{"-receivers=017"}, "", 15, false, 0s, {}},
    {{"-receivers=0b101"}, "", 5, false, 0s, {}},
    {{"-receivers=0"}, "", 0, false, 0s, {}},
    {{"-receivers=-5"}, "", -5, false, 0s, {}},
    {{"-receivers=+5"}, "", 5, false, 0s, {}},
    {{"-receivers=1_000"}, "", 1000, false, 0s, {}},
    {{"-receivers=0x_1f"}, "", 31, false, 0s, {}},
    {{"-receivers=9223372036854775807"}, "", std::numeric_limits<int64_t>::max(), false, 0s, {}},
    {{"-receivers=-9223372036854775808"}, "", std::numeric_limits<int64_t>::min(), false, 0s, {}},
    // A switch alone is on, and never takes the next argument.
    {{"-quiet", "file"}, "", 1, true, 0s, {"file"}},
    {{"-quiet", "false"}, "", 1, true, 0s, {"false"}},
    {{"-quiet=false"}, "", 1, false, 0s, {}},
    {{"-quiet=1"}, "", 1, true, 0s, {}},
    {{"-quiet=t"}, "", 1, true, 0s, {}},
    {{"-quiet=T"}, "", 1, true, 0s, {}},
    {{"-quiet=TRUE"}, "", 1, true, 0s, {}},
    {{"-quiet=True"}, "", 1, true, 0s, {}},
    {{"-quiet", "-quiet=0"}, "", 1, false, 0s, {}},
    {{"-quiet=f", "-quiet=F", "-quiet=FALSE", "-quiet=False"}, "", 1, false, 0s, {}},
    // Options stop at the first operand, at "-" alone, at an empty
    // argument, and after "--", which is dropped.
    {{"file", "-quiet"}, "", 1, false, 0s, {"file", "-quiet"}},
    {{"-", "-quiet"}, "", 1, false, 0s, {"-", "-quiet"}},
    {{"", "-quiet"}, "", 1, false, 0s, {"", "-quiet"}},
    {{"--", "-quiet"}, "", 1, false, 0s, {"-quiet"}},
    {{"-quiet", "--", "--"}, "", 1, true, 0s, {"--"}},
    // Values: after "=" or the next argument, whatever it looks like.
    {{"-server", "-quiet"}, "-quiet", 1, false, 0s, {}},
    {{"-server="}, "", 1, false, 0s, {}},
    {{"-server=a=b"}, "a=b", 1, false, 0s, {}},
    {{"-server", "a", "--server", "b"}, "b", 1, false, 0s, {}},
    {{"-ttl", "1h30m"}, "", 1, false, 90min, {}},
    {{"-ttl=1.5s"}, "", 1, false, 1500ms, {}},
    {{"-ttl=-1h"}, "", 1, false, -1h, {}},
    {{"-ttl=+2m"}, "", 1, false, 2min, {}},
    {{"-ttl=0"}, "", 1, false, 0s, {}},
    {{"-ttl=300ms"}, "", 1, false, 300ms, {}},
    {{"-ttl=.5s"}, "", 1, false, 500ms, {}},
    {{"-ttl=1.s"}, "", 1, false, 1s, {}},
    {{"-ttl=1h1m1s1ms1us1ns"}, "", 1, false, 1h + 1min + 1s + 1ms + 1us + 1ns, {}},
    {{"-ttl=1us"}, "", 1, false, 1us, {}},
    {{"-ttl=2\xC2\xB5s"}, "", 1, false, 2us, {}},
    {{"-ttl=3\xCE\xBCs"}, "", 1, false, 3us, {}},
    {{"-ttl=2h0m10s"}, "", 1, false, 7210s, {}},
    {{"-ttl=2562047h47m16.854775807s"}, "", 1, false, Duration(std::numeric_limits<int64_t>::max()), {}},
};

TEST(FlagSetTest, Parses) {
  for (const ParseCase& c : kParses) {
    std::string row;
    // Brackets keep empty arguments and blanks visible in a failure report: the arguments "" and
    // "-quiet" print as [][-quiet].
    for (const auto& a : c.args) row += "[" + a + "]";
    Options o;
    Error err = o.fs.Parse(c.args);
    // A failed parse leaves the whole test, since the values below would mean nothing; a wrong
    // value only reports its row and lets the later rows run.
    ASSERT_TRUE(err.ok()) << row << ": " << err.Message();
    EXPECT_EQ(o.server, c.server) << row;
    EXPECT_EQ(o.receivers, c.receivers) << row;
    EXPECT_EQ(o.quiet, c.quiet) << row;
    EXPECT_EQ(o.ttl, c.ttl) << row;
    EXPECT_EQ(o.fs.Args(), c.operands) << row;
  }
}

// One command line that must fail, with the complete message, compared character by character.
struct ErrorCase {
  Args args;
  const char* message;
};

// Messages name the option with a single dash even when it was given with two, as for --nope=1.
// The value 08 fails because its leading 0 selects octal, which has no digit 8. Range errors start
// one step past the limits: 9223372036854775808 is the int64_t maximum plus one. For durations,
// 2562048h is 9223372800 s, past the limit of about 9223372036.85 s, and gives the same text as a
// syntax error.
const ErrorCase kErrors[] = {
    {{"---quiet"}, "bad flag syntax: ---quiet"},
    {{"-=x"}, "bad flag syntax: -=x"},
    {{"--=x"}, "bad flag syntax: --=x"},
    {{"-nope"}, "flag provided but not defined: -nope"},
    {{"--nope=1"}, "flag provided but not defined: -nope"},
    {{"-Quiet"}, "flag provided but not defined: -Quiet"},
    {{"-quiet=yes"}, "invalid boolean value \"yes\" for -quiet: parse error"},
    {{"-quiet="}, "invalid boolean value \"\" for -quiet: parse error"},
    {{"-quiet=tRUE"}, "invalid boolean value \"tRUE\" for -quiet: parse error"},
    {{"-server"}, "flag needs an argument: -server"},
    {{"-quiet", "--receivers"}, "flag needs an argument: -receivers"},
    {{"-receivers", "x"}, "invalid value \"x\" for flag -receivers: parse error"},
    {{"-receivers="}, "invalid value \"\" for flag -receivers: parse error"},
    {{"-receivers=1.5"}, "invalid value \"1.5\" for flag -receivers: parse error"},
    {{"-receivers=08"}, "invalid value \"08\" for flag -receivers: parse error"},
    {{"-receivers=0x"}, "invalid value \"0x\" for flag -receivers: parse error"},
    {{"-receivers=0b2"}, "invalid value \"0b2\" for flag -receivers: parse error"},
    {{"-receivers=1__0"}, "invalid value \"1__0\" for flag -receivers: parse error"},
    {{"-receivers=_1"}, "invalid value \"_1\" for flag -receivers: parse error"},
    {{"-receivers=1_"}, "invalid value \"1_\" for flag -receivers: parse error"},
    {{"-receivers=--1"}, "invalid value \"--1\" for flag -receivers: parse error"},
    {{"-receivers=+"}, "invalid value \"+\" for flag -receivers: parse error"},
    {{"-receivers= 1"}, "invalid value \" 1\" for flag -receivers: parse error"},
    {{"-receivers=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -receivers: value out of range"},
    {{"-receivers=-9223372036854775809"},
     "invalid value \"-9223372036854775809\" for flag -receivers: value out of range"},
    {{"-receivers=0xFFFFFFFFFFFFFFFFF"}, "invalid value \"0xFFFFFFFFFFFFFFFFF\" for flag -receivers: value out of range"},
    {{"-ttl", "5"}, "invalid value \"5\" for flag -ttl: parse error"},
    {{"-ttl=1d"}, "invalid value \"1d\" for flag -ttl: parse error"},
    {{"-ttl=h"}, "invalid value \"h\" for flag -ttl: parse error"},
    {{"-ttl=.s"}, "invalid value \".s\" for flag -ttl: parse error"},
    {{"-ttl="}, "invalid value \"\" for flag -ttl: parse error"},
    {{"-ttl=-"}, "invalid value \"-\" for flag -ttl: parse error"},
    {{"-ttl=1h "}, "invalid value \"1h \" for flag -ttl: parse error"},
    {{"-ttl=1h-3m"}, "invalid value \"1h-3m\" for flag -ttl: parse error"},
    {{"-ttl=1e9h"}, "invalid value \"1e9h\" for flag -ttl: parse error"},
    {{"-ttl=1H"}, "invalid value \"1H\" for flag -ttl: parse error"},
    {{"-ttl=2562048h"}, "invalid value \"2562048h\" for flag -ttl: parse error"},
    {{"-ttl=9223372036854775808ns"}, "invalid value \"9223372036854775808ns\" for flag -ttl: parse error"},
    // The first failure wins; nothing after it is looked at.
    {{"-nope", "-server"}, "flag provided but not defined: -nope"},
};

TEST(FlagSetTest, Errors) {
  for (const ErrorCase& c : kErrors) {
    std::string row;
    for (const auto& a : c.args) row += "[" + a + "]";
    Options o;
    Error err = o.fs.Parse(c.args);
    ASSERT_FALSE(err.ok()) << row;
    EXPECT_EQ(err.Message(), c.message) << row;
    // Callers tell a help request from a mistake by identity, so no ordinary failure may match
    // ErrHelp.
    EXPECT_FALSE(err.Is(ErrHelp)) << row;
  }
}

// The valid switch in front shows that the request is recognized after other options. The
// undefined -nope behind it would give a different error if parsing went on, so ErrHelp also
// proves that parsing stopped there. A value attached to the request, as in -help=1, makes no
// difference.
TEST(FlagSetTest, HelpRequest) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1", "-h=x"}) {
    Options o;
    Error err = o.fs.Parse({"-quiet", arg, "-nope"});
    EXPECT_TRUE(err.Is(ErrHelp)) << arg << ": " << err.Message();
  }
  // A set's own option of that name wins, as tolvek-server's switch -help
  // does.
  bool h = false;
  FlagSet fs("x");
  fs.Bool(&h, "h", false, "an h");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  // h started out false, so this shows that the option was set and not merely tolerated.
  EXPECT_TRUE(h);
}

// The options are defined in the order server, receivers, quiet, on, ttl and must come out sorted.
// Only on and receivers show a default, because false, the empty string and a zero duration are
// the empty values of their types and are left out.
TEST(FlagSetTest, Listing) {
  Options o;
  EXPECT_EQ(o.fs.Listing(),
            "  -on\n"
            "    \ton by default (default true)\n"
            "  -quiet\n"
            "    \tsay less\n"
            "  -receivers int\n"
            "    \thow many (default 1)\n"
            "  -server string\n"
            "    \tserver address\n"
            "  -ttl duration\n"
            "    \thow long\n");

  // Short switches keep their description on the same line; line breaks in
  // a description are indented; text defaults are quoted, durations shown
  // in their own form.
  bool y = false;
  std::string dir;
  Duration wait{0};
  int64_t zero = 0;
  // Again defined out of order: y, o, wait, n must be listed as n, o, wait, y. The one-line form
  // needs both a one-letter name and a switch; -n and -o are as short, but a type name follows
  // them and their descriptions move to the next line.
  FlagSet fs("short");
  fs.Bool(&y, "y", false, "first line\nsecond line");
  // The quotes inside the default come out with backslashes within the surrounding quotes, so the
  // listing shows "a \"b\"".
  fs.String(&dir, "o", "a \"b\"", "folder");
  fs.Duration(&wait, "wait", 90min, "how long to wait");
  fs.Int(&zero, "n", 0, "a number");
  EXPECT_EQ(fs.Listing(),
            "  -n int\n"
            "    \ta number\n"
            "  -o string\n"
            "    \tfolder (default \"a \\\"b\\\"\")\n"
            "  -wait duration\n"
            "    \thow long to wait (default 1h30m0s)\n"
            "  -y\tfirst line\n"
            "    \tsecond line\n");
}

// The first two checks run before any Parse, so the values can only come from the definitions. A
// switch that is on by default can be turned off only with an attached value, because -on alone
// would set it to true again.
TEST(FlagSetTest, DefaultsAreSetAtDefinition) {
  Options o;
  EXPECT_EQ(o.receivers, 1);
  EXPECT_TRUE(o.on);
  ASSERT_TRUE(o.fs.Parse({"-on=false"}).ok());
  EXPECT_FALSE(o.on);
}

// Units below a second use one unit with a fraction, so 1500 ns is 1.5 of the microsecond unit,
// written with the micro sign. From a minute up, the smaller units stay even when zero, as in
// 1m0s, and hours do not roll over into days. The last row is the most negative value: its
// magnitude is one nanosecond more than the largest positive duration, so neither direction may
// simply negate it in int64_t.
TEST(FlagSetTest, FormatsDurations) {
  struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1min, "1m0s"},
      {90min, "1h30m0s"},
      {-1h, "-1h0m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw nanosecond count identifies the row, as the text itself may be what is wrong.
    EXPECT_EQ(FormatOptionDuration(c.d), c.text) << c.d.count();
    auto back = ParseOptionDuration(c.text);
    // Must stop here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

}  // namespace
}  // namespace tolvek
