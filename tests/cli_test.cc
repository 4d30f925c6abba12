// tolvek-cli as users and scripts meet it: the real binary, run with pipes
// and on a pseudo-terminal. The console features that only the engine's
// commands will use (passwords, questions, the interrupt during a command)
// are driven through console_probe, which starts exactly as tolvek-cli does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/testing/files.h"
#include "base/testing/process.h"
#include "tests/pty.h"

namespace tolvek::e2e {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The build supplies the address as a macro, so the expected texts follow whatever default the
// binary was built with. It must stay defined above the help texts and kLink: strings at namespace
// scope in one file are initialised in order of definition, and those are built from it.
const std::string kServer = TOLVEK_DEFAULT_SERVER;

// Compared byte for byte, so a change of wording or spacing in the program has to be made here
// too. The same text is expected on standard error with code 2 when no command is given, and on
// standard output with code 0 when help was asked for.
const std::string kUsage =
    "Tolvek sends files straight to another person, encrypted end to end.\n"
    "\n"
    "Usage:\n"
    "  tolvek-cli send [options] FILE_OR_FOLDER...\n"
    "  tolvek-cli receive [options] LINK\n"
    "  tolvek-cli version\n"
    "  tolvek-cli help [send|receive]\n"
    "\n"
    "Examples:\n"
    "  tolvek-cli send report.pdf\n"
    "  tolvek-cli send -receivers 3 -password photos/\n"
    "  tolvek-cli receive -o Downloads \"" +
    kServer +
    "/r/...#...\"\n"
    "\n"
    "The link is printed alone on standard output; everything else goes to\n"
    "standard error, so a script can capture the link.\n"
    "\n"
    "Environment:\n"
    "  TOLVEK_SERVER     server address for \"send\" (default " +
    kServer +
    ")\n"
    "  TOLVEK_PASSWORD   password, instead of typing it when asked\n";

// Each option's description sits on its own line after four spaces and a tab; the comparison is
// exact, so a tab turned into spaces fails the test.
const std::string kSendHelp =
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
    "    \tserver address (default $TOLVEK_SERVER, or " +
    kServer +
    ")\n"
    "  -ttl duration\n"
    "    \thow long the link stays valid, such as 30m or 12h (default: the server's)\n";

// Also the expected help of the short command names "recv" and "get", which print "tolvek-cli
// receive" in the usage line rather than the name typed.
const std::string kReceiveHelp =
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

// Closes the message of a usage error, the kind that ends with code 2. Failures after the checks,
// such as the two below, end with code 1 and come without this line.
const std::string kRunHelp = "Run \"tolvek-cli help\" for usage.\n";
// Past their checks, the commands go on: send looks for the file "f", which
// does not exist, and receive dials a loopback port where nothing listens.
const std::string kSendNoFile = "tolvek-cli: lstat f: No such file or directory\n";
// Plain http passes the check for unprotected servers because the host is loopback. The secret is
// 43 characters: 42 of "A" give 252 bits and "w" (value 48, binary 110000) gives the last 4 of the
// 256, leaving its two spare bits zero.
const std::string kClosedLink = "http://127.0.0.1:9/r/abc123#" + std::string(42, 'A') + "w";
const std::string kReceiveRefused = "tolvek-cli: dial tcp 127.0.0.1:9: Connection refused\n";

// A link of the right form: 32 bytes of secret in unpadded base64url.
const std::string kLink = kServer + "/r/abc123#" + std::string(42, 'A') + "w";

// The environment of a user who set nothing.
Command cli(Args args, std::map<std::string, std::string> env = {}) {
  // Both variables are removed from the inherited environment, so the settings of whoever runs the
  // tests cannot change a result. Cases that pass TOLVEK_SERVER in `env` rely on `env` winning
  // over `unset`.
  return Command{.path = TOLVEK_CLI_BIN,
                 .args = std::move(args),
                 .env = std::move(env),
                 .unset = {"TOLVEK_SERVER", "TOLVEK_PASSWORD"}};
}

// Labels a failed case with its arguments. The brackets keep empty arguments and spaces visible:
// {"send", "", "a b"} becomes [send][][a b].
std::string row(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(CliTest, NoArguments) {
  // Running the program bare is a usage error, so the text must stay off standard output, where a
  // script would take it for a link.
  Output o = RunProcess(cli({}));
  EXPECT_EQ(o.exit.code, 2) << Describe(o.exit);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kUsage);
}

TEST(CliTest, GeneralHelp) {
  // A topic that is not exactly "send" or "receive", or more than one topic, falls back to the
  // general text and still succeeds. That includes "get" and "recv", although they work as
  // commands.
  for (const Args& args : {Args{"help"}, Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"help", "get"},
                           Args{"help", "recv"}, Args{"help", "send", "receive"}, Args{"help", "SEND"}}) {
    Output o = RunProcess(cli(args));
    EXPECT_EQ(o.exit.code, 0) << row(args);
    EXPECT_EQ(o.out, kUsage) << row(args);
    EXPECT_EQ(o.err, "") << row(args);
  }
}

TEST(CliTest, CommandHelp) {
  // Help wins wherever the option parser meets it: after -quiet, and before -bogus, which is never
  // reached and so not reported as unknown.
  const Args sendForms[] = {{"help", "send"}, {"-h", "send"},         {"--help", "send"},
                            {"send", "-h"},   {"send", "--help"},     {"send", "-help"},
                            {"send", "--h"},  {"send", "-quiet", "-h"}, {"send", "-h", "-bogus"}};
  for (const Args& args : sendForms) {
    Output o = RunProcess(cli(args));
    EXPECT_EQ(o.exit.code, 0) << row(args);
    EXPECT_EQ(o.out, kSendHelp) << row(args);
    EXPECT_EQ(o.err, "") << row(args);
  }
  // The short names get to this text through their own -h, unlike "help get", which GeneralHelp
  // expects to print the general usage.
  const Args receiveForms[] = {{"help", "receive"}, {"-h", "receive"}, {"receive", "-h"},
                               {"receive", "--help"}, {"recv", "-h"},  {"get", "-help"}};
  for (const Args& args : receiveForms) {
    Output o = RunProcess(cli(args));
    EXPECT_EQ(o.exit.code, 0) << row(args);
    EXPECT_EQ(o.out, kReceiveHelp) << row(args);
    EXPECT_EQ(o.err, "") << row(args);
  }
}

TEST(CliTest, Version) {
  std::string first;
  // Arguments after the version word are ignored, even when they look like an option or name
  // another command.
  for (const Args& args : {Args{"version"}, Args{"-version"}, Args{"--version"}, Args{"-v"},
                           Args{"version", "extra", "-x"}, Args{"-v", "send"}}) {
    Output o = RunProcess(cli(args));
    EXPECT_EQ(o.exit.code, 0) << row(args);
    // regex_match has to cover the whole output, so a second line or a missing newline fails. The
    // accepted form is twelve lowercase hex digits or "unknown", a dash, eight digits, "T", six
    // digits and "Z".
    EXPECT_TRUE(std::regex_match(o.out, std::regex("tolvek-cli ([0-9a-f]{12}|unknown)-[0-9]{8}T[0-9]{6}Z\n")))
        << o.out;
    EXPECT_EQ(o.err, "") << row(args);
    // The first run's output becomes the reference, so the different spellings must print the
    // identical line and not just lines of the same form.
    if (first.empty()) first = o.out;
    EXPECT_EQ(o.out, first);
  }
}

TEST(CliTest, UnknownCommand) {
  // Command words are matched exactly: a capital letter, an added letter or a second dash makes
  // them unknown, so "--v" fails where "-v" prints the version.
  struct {
    const char* word;
    // The word as the message must show it: in double quotes, with inner quotes escaped and a tab
    // written as \t, so that control characters in an argument do not reach the terminal raw.
    const char* quoted;
  } cases[] = {
      {"Send", "\"Send\""},         {"RECEIVE", "\"RECEIVE\""}, {"Help", "\"Help\""},
      {"versions", "\"versions\""}, {"--v", "\"--v\""},         {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""}, {"", "\"\""},
  };
  for (const auto& c : cases) {
    // The extra "x" must not appear in the message, which names the command word alone.
    Output o = RunProcess(cli({c.word, "x"}));
    EXPECT_EQ(o.exit.code, 2) << c.word;
    EXPECT_EQ(o.out, "") << c.word;
    EXPECT_EQ(o.err, std::string("tolvek-cli: unknown command ") + c.quoted + "\n" + kRunHelp) << c.word;
  }
}

// Option errors are found while parsing, before the file or link is looked at. Options may be
// written with one dash or two, but the message shows one: "--Quiet" is reported as "-Quiet".
// Three dashes, or a name that is empty before "=", are syntax errors instead.
TEST(CliTest, BadOptions) {
  struct {
    Args args;
    // Only the middle of the message; the program name in front and the help hint behind are added
    // in the comparison below. Numbers tell two failures apart: "two" is a parse error, while
    // twenty nines are well formed but do not fit in 64 bits and are out of range.
    std::string message;
  } cases[] = {
      {{"send", "-x", "f"}, "flag provided but not defined: -x"},
      {{"send", "--Quiet", "f"}, "flag provided but not defined: -Quiet"},
      {{"send", "---quiet", "f"}, "bad flag syntax: ---quiet"},
      {{"send", "-=1", "f"}, "bad flag syntax: -=1"},
      {{"send", "-quiet=maybe", "f"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"send", "-receivers", "two", "f"}, "invalid value \"two\" for flag -receivers: parse error"},
      {{"send", "-receivers=99999999999999999999", "f"},
       "invalid value \"99999999999999999999\" for flag -receivers: value out of range"},
      {{"send", "-ttl", "30", "f"}, "invalid value \"30\" for flag -ttl: parse error"},
      {{"send", "-server"}, "flag needs an argument: -server"},
      {{"receive", "-o"}, "flag needs an argument: -o"},
      {{"receive", "-receivers", "2", kLink}, "flag provided but not defined: -receivers"},
      {{"get", "-yes=no", kLink}, "invalid boolean value \"no\" for -yes: parse error"},
  };
  // A link or file is given in most rows so that the option is the only thing wrong with the
  // command line.
  for (const auto& c : cases) {
    Output o = RunProcess(cli(c.args));
    EXPECT_EQ(o.exit.code, 2) << row(c.args);
    EXPECT_EQ(o.out, "") << row(c.args);
    EXPECT_EQ(o.err, "tolvek-cli: " + c.message + "\n" + kRunHelp) << row(c.args);
  }
}

// These runs have pipes and no terminal, which is why -approve is refused here.
// InteractiveWithStdoutRedirected covers the case where it is accepted.
TEST(CliTest, SendChecksItsCommandLine) {
  const std::string notAddress = " is not a server address; it looks like https://tolvek.example.com";
  const std::string httpRefused =
      "refusing an http:// server that is not this machine: the link would travel unprotected";
  struct {
    Args args;
    std::map<std::string, std::string> env;
    std::string usage;  // the usage error; empty when the checks pass
  } cases[] = {
      {{"send"}, {}, "nothing to send: name at least one file or folder"},
      {{"send", "-receivers", "3", "-quiet"}, {}, "nothing to send: name at least one file or folder"},
      {{"send", "--"}, {}, "nothing to send: name at least one file or folder"},
      {{"send", "-receivers", "0", "f"}, {}, "-receivers must be 1 or more"},
      {{"send", "-receivers=-1", "f"}, {}, "-receivers must be 1 or more"},
      {{"send", "-ttl", "-1h", "f"}, {}, "-ttl cannot be negative"},
      {{"send", "-approve", "f"}, {}, "-approve needs a terminal to ask you in"},
      // The server address.
      {{"send", "-server", "localhost:8443", "f"}, {}, ""},
      {{"send", "-server", "http://localhost:8080", "f"}, {}, ""},
      {{"send", "-server", "http://127.0.0.1", "f"}, {}, ""},
      {{"send", "-server", "http://[::1]:9000", "f"}, {}, ""},
      {{"send", "-server", "https://example.org/a/path?q#f", "f"}, {}, ""},
      {{"send", "f"}, {{"TOLVEK_SERVER", "http://localhost:1"}}, ""},
      {{"send", "-server", "", "f"}, {{"TOLVEK_SERVER", ""}}, ""},
      {{"send", "-server", "http://192.168.1.10", "f"}, {}, httpRefused},
      {{"send", "f"}, {{"TOLVEK_SERVER", "http://192.168.1.10"}}, httpRefused},
      {{"send", "-server", "http://localhost", "f"}, {{"TOLVEK_SERVER", "http://192.168.1.10"}}, ""},
      {{"send", "-server", "ftp://example.org", "f"}, {}, "\"ftp://example.org\"" + notAddress},
      {{"send", "-server", "https://", "f"}, {}, "\"https://\"" + notAddress},
      {{"send", "-server", "https://me:pw@example.org", "f"}, {}, "\"https://me:pw@example.org\"" + notAddress},
      {{"send", "-server", "me@example.org", "f"}, {}, "\"https://me@example.org\"" + notAddress},
      {{"send", "-server", "https://exam ple.org", "f"}, {}, "\"https://exam ple.org\"" + notAddress},
      // Options after the first file name are file names.
      {{"send", "f", "-receivers", "0"}, {}, ""},
  };
  for (const auto& c : cases) {
    Output o = RunProcess(cli(c.args, c.env));
    EXPECT_EQ(o.out, "") << row(c.args);
    // A command line that passes shows itself by getting as far as the missing file, with code 1.
    // This needs a working directory without an entry named "f"; otherwise the command would go on
    // to the server.
    if (c.usage.empty()) {
      EXPECT_EQ(o.exit.code, 1) << row(c.args);
      EXPECT_EQ(o.err, kSendNoFile) << row(c.args);
    } else {
      EXPECT_EQ(o.exit.code, 2) << row(c.args);
      EXPECT_EQ(o.err, "tolvek-cli: " + c.usage + "\n" + kRunHelp) << row(c.args);
    }
  }
}

// The number of links is checked first, then their form, then the server, so the usage errors come
// without a connection being tried.
TEST(CliTest, ReceiveChecksItsCommandLine) {
  const std::string notALink =
      "that is not a complete Tolvek link. Copy all of it, including the part after #, and put it in quotes";
  // Parsing stops at the link, so in "get LINK -yes" the option counts as a second link. Cutting
  // two characters off kLink leaves 41 after the #, or 246 bits, too few for 32 bytes. Spaces and
  // a newline around a link, as left by copying, are accepted.
  struct {
    Args args;
    std::string usage;  // empty when the checks pass
  } cases[] = {
      {{"receive"}, "expected exactly one link"},
      {{"receive", "-o", "dir", "-yes"}, "expected exactly one link"},
      {{"receive", kLink, kLink}, "expected exactly one link"},
      {{"get", kLink, "-yes"}, "expected exactly one link"},
      {{"receive", kServer + "/r/abc123"}, notALink},
      {{"recv", kServer + "/r/abc123#"}, notALink},
      {{"receive", kLink.substr(0, kLink.size() - 2)}, notALink},
      {{"receive", "abc123"}, notALink},
      {{"receive", "http://192.168.1.10/r/abc123#" + std::string(42, 'A') + "w"},
       "refusing an http:// server that is not this machine: the link would travel unprotected"},
      {{"receive", kClosedLink}, ""},
      {{"receive", "  " + kClosedLink + " \n"}, ""},
      {{"get", "-o", "Downloads", "-overwrite", "-quiet", kClosedLink}, ""},
  };
  for (const auto& c : cases) {
    Output o = RunProcess(cli(c.args));
    EXPECT_EQ(o.out, "") << row(c.args);
    // Reaching the refused connection proves that the link was accepted. It depends on nothing
    // listening on port 9 of the test machine.
    if (c.usage.empty()) {
      EXPECT_EQ(o.exit.code, 1) << row(c.args);
      EXPECT_EQ(o.err, kReceiveRefused) << row(c.args);
    } else {
      EXPECT_EQ(o.exit.code, 2) << row(c.args);
      EXPECT_EQ(o.err, "tolvek-cli: " + c.usage + "\n" + kRunHelp) << row(c.args);
    }
  }
}

TEST(CliTest, ClosedStdoutDoesNotKill) {
  // A reader that went away must not end the program by a signal.
  Command c = cli({"help"});
  // Writes to /dev/full fail with ENOSPC, so the help text is lost, yet the exit code must still
  // be 0.
  c.stdoutPath = "/dev/full";
  Output o = RunProcess(c);
  EXPECT_EQ(o.exit.code, 0) << Describe(o.exit);
}

// --- On a terminal -------------------------------------------------------

PtyCommand onTerminal(std::string bin, Args args, std::map<std::string, std::string> env = {}) {
  // The terminal counterpart of cli(), also used for console_probe. Removing TOLVEK_PASSWORD
  // matters most here: if it were inherited, the password prompt would not appear and the tests
  // waiting for it would fail.
  return PtyCommand{.path = std::move(bin),
                    .args = std::move(args),
                    .env = std::move(env),
                    .unset = {"TOLVEK_SERVER", "TOLVEK_PASSWORD"}};
}

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// Standard input decides and standard output does not, so a user can capture the link in a file
// and still be asked about receivers.
TEST(CliTerminalTest, InteractiveWithStdoutRedirected) {
  // -approve is allowed exactly when the program is interactive.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string out = dir / "approve-out";
  PtyCommand c = onTerminal(TOLVEK_CLI_BIN, {"send", "-approve", "f"});
  c.stdoutPath = out;
  auto t = Pty::Start(c);
  ASSERT_TRUE(t) << t.error().Message();
  // Code 1 and the missing file mean that the -approve check was passed; a refusal would have
  // ended with code 2, as in the second half.
  EXPECT_EQ((*t)->Wait(10s).code, 1) << (*t)->Screen();
  EXPECT_EQ((*t)->Screen(), kSendNoFile);
  // The error must be on the terminal only, leaving the redirected output empty for a script.
  EXPECT_EQ(std::filesystem::file_size(out), 0u);

  // Building the command anew also drops the redirected output of the first half, so standard
  // input is the only stream off the terminal.
  c = onTerminal(TOLVEK_CLI_BIN, {"send", "-approve", "f"});
  c.stdinPath = "/dev/null";
  t = Pty::Start(c);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Wait(10s).code, 2) << (*t)->Screen();
  EXPECT_EQ((*t)->Screen(), "tolvek-cli: -approve needs a terminal to ask you in\n" + kRunHelp);
}

TEST(CliTerminalTest, ProbeSeesInteractive) {
  struct {
    const char* name;
    // The first two say which stream is taken off the terminal, the third what the probe must then
    // report.
    bool stdoutToPipe, stdinFromFile, interactive;
  } cases[] = {
      {"all on the terminal", false, false, true},
      {"stdout redirected", true, false, true},
      {"stdin redirected", false, true, false},
  };
  for (const auto& c : cases) {
    PtyCommand cmd = onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"interactive"});
    cmd.captureStdout = c.stdoutToPipe;
    if (c.stdinFromFile) cmd.stdinPath = "/dev/null";
    auto t = Pty::Start(cmd);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Wait(10s).code, 0) << c.name;
    std::string want = std::string("interactive: ") + (c.interactive ? "yes" : "no") + "\n";
    // The probe reports its verdict on standard error and then prints a line on standard output.
    // With the output captured the two are read apart; otherwise both land on the screen in that
    // order.
    if (c.stdoutToPipe) {
      EXPECT_EQ((*t)->Screen(), want) << c.name;
      EXPECT_EQ((*t)->Stdout(), "stdout line\n") << c.name;
    } else {
      EXPECT_EQ((*t)->Screen(), want + "stdout line\n") << c.name;
    }
  }
  // Without any terminal.
  Output o = RunProcess(Command{.path = TOLVEK_CONSOLE_PROBE_BIN, .args = {"interactive"}});
  // With pipes for both streams the verdict must be "no", and it still arrives on standard error.
  EXPECT_EQ(o.err, "interactive: no\n");
  EXPECT_EQ(o.out, "stdout line\n");
}

TEST(CliTerminalTest, PasswordWithoutEcho) {
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password"}));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  ASSERT_TRUE(p.Expect("Password: ")) << p.Screen();
  // Checked only once the prompt is visible, which requires the program to switch echo off before
  // it prints the prompt. In the other order, fast typing could still be shown.
  EXPECT_FALSE(p.Echo());
  // Backspace removes the last byte typed; nothing typed is shown.
  p.Type("hunterX");
  // 0x7f is the byte the Backspace key sends. It takes away the X, and the 2 typed next completes
  // "hunter2".
  p.Type("\x7f");
  p.TypeLine("2");
  ASSERT_TRUE(p.Expect("password: \"hunter2\"\n")) << p.Screen();
  EXPECT_EQ(p.Wait(10s).code, 0);
  // The exact screen shows a line break after the prompt and none of the typed characters, not
  // even the erased one; the password appears only because the probe prints its result.
  EXPECT_EQ(p.Screen(), "Password: \npassword: \"hunter2\"\n");
  EXPECT_TRUE(p.Echo());  // restored
}

TEST(CliTerminalTest, PasswordConfirmation) {
  struct {
    const char* name;
    const char* first;
    const char* second;  // null: no second prompt expected
    int code;
    std::string screen;  // nothing typed is ever shown
  } cases[] = {
      {"same", "s3cret pass", "s3cret pass", 0, "Password: \nRepeat the password: \npassword: \"s3cret pass\"\n"},
      {"differ", "abc", "abd", 1, "Password: \nRepeat the password: \ntolvek-cli: the two passwords differ\n"},
      {"empty", "", nullptr, 1, "Password: \ntolvek-cli: the password is empty\n"},
  };
  for (const auto& c : cases) {
    auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password", "confirm"}));
    ASSERT_TRUE(t) << t.error().Message();
    Pty& p = **t;
    // Typing has to wait for the prompt: text sent while echo is still on would show up on the
    // screen and break the comparison below.
    ASSERT_TRUE(p.Expect("Password: ")) << c.name << p.Screen();
    p.TypeLine(c.first);
    // An empty first password must fail at once. No second prompt is awaited, and the exact screen
    // below would reveal one.
    if (c.second) {
      ASSERT_TRUE(p.Expect("Repeat the password: ")) << c.name << p.Screen();
      p.TypeLine(c.second);
    }
    // A refused password ends the probe with code 1, and the error begins on a line of its own
    // after the last prompt.
    EXPECT_EQ(p.Wait(10s).code, c.code) << c.name << p.Screen();
    EXPECT_EQ(p.Screen(), c.screen) << c.name;
  }
}

TEST(CliTerminalTest, PasswordEndOfInput) {
  // Nothing typed: an error. Something typed: the line.
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password"}));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("Password: ")) << (*t)->Screen();
  (*t)->TypeEof();
  // End of input on an empty line gives the reader nothing at all, which must be told apart from
  // an empty password: the message is "end of input", not "the password is empty".
  EXPECT_EQ((*t)->Wait(10s).code, 1);
  EXPECT_EQ((*t)->Screen(), "Password: \ntolvek-cli: end of input\n");

  t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password"}));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("Password: ")) << (*t)->Screen();
  (*t)->Type("ab");
  (*t)->TypeEof();
  // In a terminal's line mode, end of input after "ab" just hands over those two bytes without a
  // newline. The program has to accept them as the complete line, since reading on would block.
  EXPECT_EQ((*t)->Wait(10s).code, 0);
  EXPECT_EQ((*t)->Screen(), "Password: \npassword: \"ab\"\n");
}

TEST(CliTerminalTest, PasswordFromTheEnvironment) {
  // The variable replaces both prompts, even with "confirm": the screen holds nothing but the
  // result.
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password", "confirm"}, {{"TOLVEK_PASSWORD", "from env"}}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Wait(10s).code, 0);
  EXPECT_EQ((*t)->Screen(), "password: \"from env\"\n");

  // Without a terminal to type in, and none in the environment.
  Output o = RunProcess(Command{.path = TOLVEK_CONSOLE_PROBE_BIN, .args = {"password"}, .env = {{"TOLVEK_PASSWORD", ""}}});
  // Without a terminal the program must fail with advice instead of waiting for input that may
  // never come.
  EXPECT_EQ(o.exit.code, 1);
  EXPECT_EQ(o.err, "tolvek-cli: a password is needed: set TOLVEK_PASSWORD, or run this in a terminal to type it\n");
}

TEST(CliTerminalTest, AskAnswers) {
  // Only "y" and "yes" agree, in any mix of capitals and with spaces around them. A beginning of
  // the word ("ye"), a longer word ("yeah"), a bare Enter and the end of input all mean no.
  struct {
    const char* typed;  // null: the end of input
    bool yes;
  } answers[] = {{"y", true},  {"YES", true}, {"  Yes  ", true}, {"yEs", true}, {"ye", false},
                 {"yeah", false}, {"no", false}, {"", false},     {nullptr, false}};
  // The probe is told how many questions to ask, so a row added to the table is picked up without
  // another change.
  const int n = int(std::size(answers));
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"ask", std::to_string(n)}));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  for (int i = 0; i < n; i++) {
    std::string q = "Question " + std::to_string(i + 1) + "? [y/N] ";
    // Waiting for the numbered question before typing, and for its numbered answer after, keeps
    // each reply tied to its row; one left over from an earlier question cannot match.
    ASSERT_TRUE(p.Expect(q)) << i << p.Screen();
    if (answers[i].typed) {
      p.TypeLine(answers[i].typed);
    } else {
      p.TypeEof();
    }
    std::string a = "answer " + std::to_string(i + 1) + ": " + (answers[i].yes ? "yes" : "no") + "\n";
    ASSERT_TRUE(p.Expect(a)) << i << p.Screen();
  }
  // Refusals and the end of input are ordinary answers, so the run still succeeds.
  EXPECT_EQ(p.Wait(10s).code, 0);
}

// The interrupt cancels the command once; a second one changes nothing, and
// the program ends its own way with "Cancelled." and 130.
TEST(CliTerminalTest, InterruptDuringACommand) {
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"wait"}));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  // The interrupt may only be sent once the command is known to be running; earlier it could
  // arrive before the program is ready to handle it.
  ASSERT_TRUE(p.Expect("waiting\n")) << p.Screen();
  p.TypeInterrupt();
  ASSERT_TRUE(p.Expect("winding down\n")) << p.Screen();
  // Sent after "winding down" has appeared, so it meets the command in the middle of its clean-up,
  // which must still run to "wound down".
  p.TypeInterrupt();
  Exit e = p.Wait(10s);
  EXPECT_EQ(e.code, 130) << Describe(e) << p.Screen();
  // The program has to exit by itself. 130 is the shell's convention for an interrupt, 128 plus
  // SIGINT's 2, and here it is an ordinary exit code, not a death by signal.
  EXPECT_EQ(e.signal, 0);
  // What came after the last match, "winding down". A terminal may echo the interrupt key as ^C in
  // between, so the text is searched and its end compared rather than the whole.
  std::string rest = p.Unread();
  EXPECT_NE(rest.find("wound down\n"), std::string::npos) << rest;
  // "Cancelled." and its newline are 11 characters, and nothing may follow them.
  EXPECT_EQ(rest.substr(rest.size() - 11), "Cancelled.\n") << rest;
  // Counted over the whole screen, so a second round of messages caused by the second interrupt
  // would be noticed.
  EXPECT_EQ(count(p.Screen(), "Cancelled."), 1u);
  EXPECT_EQ(count(p.Screen(), "winding down"), 1u);
}

TEST(CliTerminalTest, InterruptWhileAsked) {
  // A pending question ends at once: the answer counts as no.
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"ask", "1"}));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("Question 1? [y/N] ")) << (*t)->Screen();
  (*t)->TypeInterrupt();
  // The question gets its "no" and the command finishes, but the exit code still reports the
  // interrupt rather than the success of a refused question.
  EXPECT_EQ((*t)->Wait(10s).code, 130) << (*t)->Screen();
  // The process has already ended, so this can only match output written before its exit. The
  // answer must come first and "Cancelled." directly after it.
  EXPECT_TRUE((*t)->Expect("answer 1: no\nCancelled.\n")) << (*t)->Screen();
}

TEST(CliTerminalTest, InterruptAtThePasswordPrompt) {
  auto t = Pty::Start(onTerminal(TOLVEK_CONSOLE_PROBE_BIN, {"password"}));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("Password: ")) << (*t)->Screen();
  (*t)->Type("par");
  (*t)->TypeInterrupt();
  EXPECT_EQ((*t)->Wait(10s).code, 130) << (*t)->Screen();
  // The half-typed "par" is neither shown nor used. The line break ends the prompt's line, so that
  // "Cancelled." starts on a new one.
  EXPECT_EQ((*t)->Unread(), "\nCancelled.\n");
  EXPECT_TRUE((*t)->Echo());  // the terminal is given back as it was
}

// The same course as InterruptDuringACommand, but without a terminal and with signals sent
// straight to the process, as a script or a service manager would.
TEST(CliTest, InterruptAndTerminationSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto p = Process::Start(Command{.path = TOLVEK_CONSOLE_PROBE_BIN, .args = {"wait"}});
    ASSERT_TRUE(p) << p.error().Message();
    // Until "waiting" has been read the signal could strike before its handler is installed, and
    // its default action would end the process.
    ASSERT_TRUE((*p)->WaitFor(Pipe::kStderr, "waiting\n", 10s)) << (*p)->Stderr();
    (*p)->Signal(sig);
    ASSERT_TRUE((*p)->WaitFor(Pipe::kStderr, "winding down\n", 10s)) << (*p)->Stderr();
    (*p)->Signal(SIGINT);
    (*p)->Signal(SIGTERM);
    // By now both signals have been sent again during the wind-down, so a repeat of the same kind
    // and one of the other kind must each leave it undisturbed.
    Exit e = (*p)->Wait(10s);
    // SIGTERM gives 130 as well, not the 143 a shell would report for a process it killed.
    EXPECT_EQ(e.code, 130) << sig << " " << Describe(e);
    // With no terminal there is no echo of keys, so the complete text can be compared, which also
    // proves that each message came once and in order.
    EXPECT_EQ((*p)->Stderr(), "waiting\nwinding down\nwound down\nCancelled.\n") << sig;
    EXPECT_EQ((*p)->Stdout(), "");
  }
}

}  // namespace
}  // namespace tolvek::e2e
