/*
 * Checks the send command from its option parsing to the values it derives from them. Command-line
 * tables run SendCommand against a FakeConsole, so terminal state and environment come from the
 * row and not from the machine. The server address rules, the loopback test and the local time
 * display are then called directly, each with its own table of inputs and expected results. The
 * time zone test is the exception to this isolation: it changes TZ for the whole process and has
 * to put it back before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/fake_console.h"

namespace tolvek::cli {
namespace {

// TOLVEK_DEFAULT_SERVER is a string literal joined in at compile time, so this text follows the
// configured default. The rest is spelled out, so a change to the wording or order of the options
// has to be made here too.
const char kSendHelp[] =
    "Usage: tolvek-cli send [options] FILE_OR_FOLDER...\n"
    "\n"
    "Creates a link for the given files and folders and keeps sending\n"
    "until every receiver has them. Keep it running meanwhile.\n"
    "\n"
    "Options:\n"
    "  -approve\n"
    "    \task you before each receiver starts\n"
    "  -invite string\n"
    "    \tinvitation code, for a server that asks for one\n"
    "  -password\n"
    "    \tprotect the link with a password; you are asked to type it\n"
    "  -quiet\n"
    "    \tprint the link and errors only\n"
    "  -receivers int\n"
    "    \thow many people may use the link (default 1)\n"
    "  -server string\n"
    "    \tserver address (default $TOLVEK_SERVER, or " TOLVEK_DEFAULT_SERVER ")\n"
    "  -ttl duration\n"
    "    \thow long the link stays valid, such as 30m or 12h (default: the server's)\n";

// Past its checks, send looks for the named files, none of which exist here.
const char kNoSuchFile[] = ": No such file or directory";

TEST(SendTest, Help) {
  // Help is expected before the command's own checks: none of these rows names a file, yet none
  // expects the "nothing to send" error. The third row asks for it after another option.
  ExpectHelp({{"send", "-h"}, {"send", "--help"}, {"send", "-quiet", "-help"}, {"help", "send"}, {"-h", "send"}},
             kSendHelp);
}

// Several rows break two rules at once to pin which error wins: missing file names, then
// -receivers, then -ttl, then -approve without a terminal, then the server address. For example,
// "-receivers 0" with no file reports the missing file, and "-receivers=-3 -ttl=-1h f" reports the
// receivers. Reordering the checks in the command changes these results.
TEST(SendTest, ChecksTheCommandLine) {
  struct {
    Args args;
    bool interactive;
    // The row with TOLVEK_SERVER set to a refused address and "-server localhost" passes, which
    // shows that the variable is not checked when the option is given.
    std::map<std::string, std::string> env;
    const char* usage;  // the usage error, or null when the checks pass
  } cases[] = {
      {{}, true, {}, "nothing to send: name at least one file or folder"},
      {{"-receivers", "0"}, true, {}, "nothing to send: name at least one file or folder"},
      {{"-receivers", "0", "f"}, true, {}, "-receivers must be 1 or more"},
      {{"-receivers=-3", "-ttl=-1h", "f"}, true, {}, "-receivers must be 1 or more"},
      {{"-ttl=-1h", "f"}, true, {}, "-ttl cannot be negative"},
      {{"-ttl=-1ns", "-approve", "f"}, false, {}, "-ttl cannot be negative"},
      {{"-approve", "f"}, false, {}, "-approve needs a terminal to ask you in"},
      {{"-approve", "-server", "ftp://x", "f"}, false, {}, "-approve needs a terminal to ask you in"},
      {{"-server", "ftp://x", "f"}, false, {},
       "\"ftp://x\" is not a server address; it looks like https://tolvek.example.com"},
      {{"f"}, false, {{"TOLVEK_SERVER", "http://10.0.0.1"}},
       "refusing an http:// server that is not this machine: the link would travel unprotected"},
      {{"-server", "localhost", "f"}, false, {{"TOLVEK_SERVER", "http://10.0.0.1"}}, nullptr},
      {{"-approve", "f"}, true, {}, nullptr},
      {{"-receivers", "3", "-ttl", "30m", "-password", "-invite", "abc", "-quiet", "a", "b"}, false, {}, nullptr},
      {{"f", "-receivers", "0"}, false, {}, nullptr},  // options after a file name are file names
      {{"-bogus", "f"}, false, {}, "flag provided but not defined: -bogus"},
      {{"-receivers", "many", "f"}, false, {}, "invalid value \"many\" for flag -receivers: parse error"},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    // Both flags move together, so the table does not tell which of the two -approve depends on.
    console.inTerminal = console.errTerminal = c.interactive;
    console.env = c.env;
    App app(console);
    Error err = SendCommand(app, Context::Background(), c.args);
    // front() and back() are undefined on an empty vector, hence the separate label for the row
    // without arguments.
    std::string row = c.args.empty() ? "(none)" : c.args.front() + " ... " + c.args.back();
    ExpectUsage(err, c.usage, row);
    if (!c.usage) {
      // Getting as far as the file lookup proves that the checks passed. This relies on the
      // working directory holding no files named f, a or b.
      EXPECT_NE(err.Message().find(kNoSuchFile), std::string::npos) << row << ": " << err.Message();
    }
    // Errors are returned for the caller to print, so nothing may reach either stream here. The
    // -password row also shows that no prompt is printed before the files are looked up.
    EXPECT_EQ(console.out() + console.err(), "") << row;
  }
}

TEST(SendTest, QuietIsTakenFromTheOption) {
  FakeConsole console;
  App app(console);
  (void)SendCommand(app, Context::Background(), {"-quiet", "f"});
  // The command fails because f does not exist, but the option must already have been stored in
  // app by then, so the result is ignored.
  EXPECT_TRUE(app.quiet);
}

TEST(ServerAddressTest, Table) {
  const std::string notAddress = " is not a server address; it looks like https://tolvek.example.com";
  const std::string httpRefused =
      "refusing an http:// server that is not this machine: the link would travel unprotected";
  // Accepted addresses are reduced to scheme, host and port: the scheme is lowercased, the host
  // keeps its case, and path, query and fragment are dropped. One literal below is split after
  // \x01 because a hex escape takes in every hex digit that follows, including the "a" of "ample".
  struct {
    const char* flag;
    const char* env;
    std::string want;   // the address, or empty
    // Exactly one of want and error is filled in per row; the loop picks its branch by whether
    // this one is empty.
    std::string error;  // the usage error, or empty
  } cases[] = {
      {"", "", TOLVEK_DEFAULT_SERVER, ""},
      {"localhost:8443", "", "https://localhost:8443", ""},
      {"example.org", "", "https://example.org", ""},
      {"http://localhost:8080", "", "http://localhost:8080", ""},
      {"http://127.0.0.1", "", "http://127.0.0.1", ""},
      {"http://[::1]:9000", "", "http://[::1]:9000", ""},
      {"http://LOCALHOST:1", "", "http://LOCALHOST:1", ""},
      {"http://app.localhost:3000", "", "http://app.localhost:3000", ""},
      {"http://127.9.8.7:80", "", "http://127.9.8.7:80", ""},
      {"http://[::ffff:127.0.0.1]", "", "http://[::ffff:127.0.0.1]", ""},
      {"HTTPS://Example.org:443", "", "https://Example.org:443", ""},
      {"HTTP://localhost", "", "http://localhost", ""},
      {"https://example.org/some/path?q=1#frag", "", "https://example.org", ""},
      {"example.org:8443/", "", "https://example.org:8443", ""},
      {"https://[2001:db8::1]:443", "", "https://[2001:db8::1]:443", ""},
      // Which value counts: the option, else the variable, else the default.
      {"", "env.example.org", "https://env.example.org", ""},
      {"flag.example.org", "env.example.org", "https://flag.example.org", ""},
      {"", "http://localhost:1", "http://localhost:1", ""},
      // Refused.
      {"http://192.168.1.10", "", "", httpRefused},
      {"http://example.org", "", "", httpRefused},
      {"http://localhost.example.org", "", "", httpRefused},
      {"http://[::2]", "", "", httpRefused},
      {"http://0.0.0.0:80", "", "", httpRefused},
      {"", "http://192.168.1.10", "", httpRefused},
      {"ftp://example.org", "", "", "\"ftp://example.org\"" + notAddress},
      {"https://", "", "", "\"https://\"" + notAddress},
      {"https:///path", "", "", "\"https:///path\"" + notAddress},
      {"https://user:pw@example.org", "", "", "\"https://user:pw@example.org\"" + notAddress},
      {"user@example.org", "", "", "\"https://user@example.org\"" + notAddress},
      {"https://@example.org", "", "", "\"https://@example.org\"" + notAddress},
      {"https://exa mple.org", "", "", "\"https://exa mple.org\"" + notAddress},
      {"exa mple.org", "", "", "\"https://exa mple.org\"" + notAddress},
      {"https://:443", "", "", "\"https://:443\"" + notAddress},
      {"https://example.org:port", "", "", "\"https://example.org:port\"" + notAddress},
      {"https://example.org:12x", "", "", "\"https://example.org:12x\"" + notAddress},
      {"https://ex%20ample.org", "", "", "\"https://ex%20ample.org\"" + notAddress},
      {"http://%6Cocalhost:1", "", "http://%6Cocalhost:1", ""},
      {"://example.org", "", "", "\"://example.org\"" + notAddress},
      {"", "ws://example.org", "", "\"ws://example.org\"" + notAddress},
      {"https://ex\x01" "ample.org", "", "", "\"https://ex\\x01ample.org\"" + notAddress},
  };
  for (const auto& c : cases) {
    auto got = serverAddress(c.flag, c.env);
    std::string row = std::string(c.flag) + " | " + c.env;
    if (c.error.empty()) {
      // ASSERT ends the whole test at the first such row, since reading *got below needs a value.
      ASSERT_TRUE(got) << row << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << row;
    } else {
      ASSERT_FALSE(got) << row << " gave " << *got;
      ASSERT_TRUE(got.error().As<UsageError>()) << row;
      EXPECT_EQ(got.error().Message(), c.error) << row;
    }
  }
}

TEST(IsLoopbackTest, Table) {
  struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true},  {"127.0.0.0", true},
      {"126.255.255.255", false}, {"128.0.0.1", false},       {"0.0.0.0", false},
      {"10.0.0.1", false},        {"::1", true},              {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:7f00:1", true},    {"::ffff:10.0.0.1", false},
      {"::", false},              {"::2", false},             {"localhost", true},
      {"LocalHost", true},        {"a.localhost", true},      {"a.b.LOCALHOST", true},
      {".localhost", true},       {"localhost.", false},      {"mylocalhost", false},
      {"localhost.example.org", false}, {"127.0.0.01", false}, {"127.1", false},
      {"", false},                {"fe80::1%lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.host), c.loopback) << c.host;
}

// Sets TZ (removes it when null) and has the C library read it again.
void setTimeZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz ? tz : "");  // an empty value removes it there
  _tzset();
#else
  if (tz) {
    // The 1 allows overwriting; with 0, the first zone set would stay in force for the later rows.
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  // Changing the variable alone is not enough, as some conversion functions, such as localtime_r,
  // need not reread it.
  tzset();
#endif
}

// The expiry shown to the sender and the receiver: the minute in the local
// time zone, whatever zone that is.
TEST(LocalMinuteTest, Table) {
  const char* saved = std::getenv("TZ");
  std::optional<std::string> old;
  // Copied because later changes to the environment may invalidate the pointer from getenv. The
  // optional keeps an unset TZ apart from an empty one.
  if (saved) old = saved;
  // The 59 seconds show that the minute is cut off, not rounded: 17:05 is expected, not 17:06.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1741539959));  // 17:05:59 UTC
  struct {
    // In POSIX notation the offset is what must be added to local time to reach UTC, so a minus
    // sign means east: XST-8 gives 17:05 + 8:00 = 01:05 the next day, and XST+5:30 gives 11:35.
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2025-03-09 17:05"},
      {"XST-2", "2025-03-09 19:05"},     // two hours east
      {"XST+5:30", "2025-03-09 11:35"},  // half an hour off the hour, west
      {"XST-8", "2025-03-10 01:05"},     // the next day
  };
  for (const auto& c : cases) {
    setTimeZone(c.tz);
    // EXPECT and not ASSERT, because an early return would skip the restore below and leave the
    // changed zone to later tests.
    EXPECT_EQ(LocalMinute(t), c.want) << c.tz;
  }
  setTimeZone(old ? old->c_str() : nullptr);
}

}  // namespace
}  // namespace tolvek::cli
