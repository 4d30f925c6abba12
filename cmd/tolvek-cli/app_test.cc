/*
 * Checks how the command layer turns an argument list into an exit code, text on the two output
 * streams and console traffic. Tests of dispatch go through a fixture that swaps in fake send and
 * receive commands, which count their calls, keep their arguments and return a preset result. The
 * other tests build an application directly over a scripted console, since terminal flags must be
 * in place before construction. Text is compared whole and stream by stream, so a message on the
 * wrong stream fails too.
 */
#include "cmd/tolvek-cli/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "cmd/tolvek-cli/fake_console.h"

namespace tolvek::cli {
namespace {

using namespace std::chrono_literals;

// A second, literal copy of the usage text, so that a change to UsageText() has to be repeated
// here on purpose. The default server is joined once with + and once as an adjacent literal, so
// TOLVEK_DEFAULT_SERVER must expand to a string literal.
const std::string kUsage = std::string(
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
                               "  tolvek-cli receive -o Downloads \"") +
                           TOLVEK_DEFAULT_SERVER +
                           "/r/...#...\"\n"
                           "\n"
                           "The link is printed alone on standard output; everything else goes to\n"
                           "standard error, so a script can capture the link.\n"
                           "\n"
                           "Environment:\n"
                           "  TOLVEK_SERVER     server address for \"send\" (default " TOLVEK_DEFAULT_SERVER
                           ")\n"
                           "  TOLVEK_PASSWORD   password, instead of typing it when asked\n";

// An App over a FakeConsole whose commands the test chooses.
struct Fixture {
  // Declared before app because App keeps a reference to it; members are destroyed in reverse
  // order, so the console outlives the App.
  FakeConsole console;
  std::unique_ptr<App> app;
  Args sendArgs, receiveArgs;
  // A default-constructed Error is success, so a test that leaves this alone gets exit code 0.
  Error result;  // what the fake commands return
  int sends = 0, receives = 0;

  Fixture() { make(); }
  // The fake commands capture this, so a Fixture has to stay where it was built: in a moved one
  // they would still write to the old object.
  void make() {
    app = std::make_unique<App>(console);
    app->commands.send = [this](App&, const Context&, const Args& a) {
      sends++;
      sendArgs = a;
      return result;
    };
    app->commands.receive = [this](App&, const Context&, const Args& a) {
      receives++;
      receiveArgs = a;
      return result;
    };
  }
  // Calls App::run directly, so no interrupt is bound here; a test that needs cancellation passes
  // its own context or uses RunMain.
  int run(const Args& args, const Context& ctx = Context::Background()) { return app->run(ctx, args); }
};

// Usage that nobody asked for is an error: it goes to standard error with code 2, and a script
// capturing standard output gets nothing.
TEST(RunTest, NoArgumentsShowsUsageOnStderr) {
  Fixture f;
  EXPECT_EQ(f.run({}), 2);
  EXPECT_EQ(f.console.err(), kUsage);
  EXPECT_EQ(f.console.out(), "");
  EXPECT_EQ(UsageText(), kUsage);
}

// Anything after the help word other than exactly one known command gives the general text, still
// with code 0. "get" and "recv" work as command words but not as help topics, and "Send" fails on
// its capital letter.
TEST(RunTest, GeneralHelpOnStdout) {
  const Args cases[] = {{"help"}, {"-h"}, {"-help"}, {"--help"}, {"help", "get"}, {"help", "recv"},
                        {"help", "send", "receive"}, {"help", "Send"}, {"help", "x"}, {"-h", "x"}};
  for (const Args& args : cases) {
    Fixture f;
    EXPECT_EQ(f.run(args), 0) << args.size();
    EXPECT_EQ(f.console.out(), kUsage) << args.back();
    EXPECT_EQ(f.console.err(), "") << args.back();
    EXPECT_EQ(f.sends + f.receives, 0);
  }
}

// Help for one command comes from the command itself, which is run with "-h" as its only argument.
// The fakes print nothing, so the empty output shows that run adds no text of its own, not even
// for the ignored error.
TEST(RunTest, CommandHelpCallsTheCommandWithH) {
  for (const char* word : {"help", "-h", "-help", "--help"}) {
    Fixture f;
    f.result = Error::New("ignored");  // help ignores what the command returns
    EXPECT_EQ(f.run({word, "send"}), 0);
    EXPECT_EQ(f.sendArgs, Args{"-h"});
    EXPECT_EQ(f.run({word, "receive"}), 0);
    EXPECT_EQ(f.receiveArgs, Args{"-h"});
    EXPECT_EQ(f.console.out() + f.console.err(), "");
  }
}

TEST(RunTest, Version) {
  // regex_match must cover the whole string, so a stray space or line break around the version
  // fails as well.
  EXPECT_TRUE(std::regex_match(kBuildVersion, std::regex("([0-9a-f]{12}|unknown)-[0-9]{8}T[0-9]{6}Z")))
      << kBuildVersion;
  // Arguments after the version word are ignored, even ones that look like options, such as "-y".
  for (Args args : {Args{"version"}, Args{"-version"}, Args{"--version"}, Args{"-v"}, Args{"version", "x", "-y"}}) {
    Fixture f;
    EXPECT_EQ(f.run(args), 0);
    EXPECT_EQ(f.console.out(), std::string("tolvek-cli ") + kBuildVersion + "\n");
    EXPECT_EQ(f.console.err(), "");
  }
}

// run looks only at the command word: "-b" reaches the command unparsed and in its place. One
// fixture serves all four calls, so the counters at the end must read one send and three receives.
TEST(RunTest, Dispatch) {
  Fixture f;
  EXPECT_EQ(f.run({"send", "a", "-b"}), 0);
  EXPECT_EQ(f.sendArgs, (Args{"a", "-b"}));
  for (const char* word : {"receive", "recv", "get"}) {
    EXPECT_EQ(f.run({word, "link"}), 0);
    EXPECT_EQ(f.receiveArgs, Args{"link"});
  }
  EXPECT_EQ(f.sends, 1);
  EXPECT_EQ(f.receives, 3);
  EXPECT_EQ(f.console.out() + f.console.err(), "");
}

// Command words are matched exactly, including case. The word is echoed in quotes with escapes, so
// a tab shows as a backslash and "t" and cannot disturb the terminal. An empty word counts as
// unknown and gets the short hint, unlike an empty argument list, which gets the full usage.
TEST(RunTest, UnknownCommand) {
  struct {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"Send", "\"Send\""},      {"RECEIVE", "\"RECEIVE\""}, {"--send", "\"--send\""},
      {"", "\"\""},              {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"x\ty\n", "\"x\\ty\\n\""},
      {"\x1b[31m", "\"\\x1b[31m\""}, {"--v", "\"--v\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run({c.word}), 2) << c.word;
    EXPECT_EQ(f.console.err(), std::string("tolvek-cli: unknown command ") + c.quoted +
                                   "\nRun \"tolvek-cli help\" for usage.\n");
    EXPECT_EQ(f.console.out(), "");
    EXPECT_EQ(f.sends + f.receives, 0);
  }
}

// The kind of error decides the code, and wrapping does not hide it: wrapped help is still 0 and a
// wrapped usage error still 2, with the outer text left out of the message. A leading "client: "
// is dropped before printing.
TEST(RunTest, Outcomes) {
  const Error usage = NewUsageError("-receivers must be 1 or more");
  struct {
    const char* name;
    Error result;
    bool cancelled;
    int code;
    const char* err;
  } cases[] = {
      {"success", Error(), false, 0, ""},
      {"help", ErrHelp, false, 0, ""},
      {"wrapped help", ErrHelp.Wrap("send: "), false, 0, ""},
      {"usage", usage, false, 2, "tolvek-cli: -receivers must be 1 or more\nRun \"tolvek-cli help\" for usage.\n"},
      {"wrapped usage", Error::Wrapping("outer text", usage), false, 2,
       "tolvek-cli: -receivers must be 1 or more\nRun \"tolvek-cli help\" for usage.\n"},
      {"explained", NewServerError("busy"), false, 1,
       "tolvek-cli: the server is full at the moment. Try again shortly\n"},
      {"client prefix", Error::New("client: not a valid share link"), false, 1,
       "tolvek-cli: not a valid share link\n"},
      // After an interrupt every failure is "Cancelled.", also a usage error;
      // success and the help request stay what they are.
      {"cancelled failure", Error::New("context canceled"), true, 130, "Cancelled.\n"},
      {"cancelled usage", usage, true, 130, "Cancelled.\n"},
      {"cancelled success", Error(), true, 0, ""},
      {"cancelled help", ErrHelp, true, 0, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.result = c.result;
    // Each case has its own context, cancelled before run starts. The command is still called,
    // which is why a success under a cancelled context can end with 0.
    Context ctx = Context::Background().WithCancel();
    if (c.cancelled) ctx.Cancel();
    EXPECT_EQ(f.run({"send"}, ctx), c.code) << c.name;
    EXPECT_EQ(f.console.err(), c.err) << c.name;
    EXPECT_EQ(f.console.out(), "") << c.name;
  }
}

// Runs the full path of main: RunMain binds the interrupt before the command starts and has
// released it by the time it returns.
TEST(RunTest, MainCancelsOnTheFirstInterruptOnly) {
  Fixture f;
  int cancels = 0;
  f.app->commands.send = [&](App& app, const Context& ctx, const Args&) {
    EXPECT_TRUE(f.console.bound());
    auto reg = ctx.AfterCancel([&] { cancels++; });
    // The context must be cancelled by the time this returns, so the next check needs no waiting.
    f.console.Interrupt();
    EXPECT_TRUE(ctx.Done());
    f.console.Interrupt();  // absorbed
    // The way out still runs to its end: input is refused, output works.
    char c;
    // The read has to fail, not return a count of 0, which would mean an ordinary end of input.
    EXPECT_FALSE(app.console.Read(&c, 1));
    app.say("winding down");
    return ctx.Err();
  };
  EXPECT_EQ(RunMain(*f.app, {"send"}), 130);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(f.console.err(), "winding down\nCancelled.\n");
  EXPECT_FALSE(f.console.bound());
}

// The second row is the one that matters in scripts: with standard output redirected to capture
// the link, questions can still be asked and answered.
TEST(AppTest, Interactive) {
  struct {
    bool in, out, err, interactive;
  } cases[] = {
      {true, true, true, true},   {true, false, true, true},  {false, true, true, false},
      {true, true, false, false}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    console.inTerminal = c.in;
    console.outTerminal = c.out;
    console.errTerminal = c.err;
    // The constructor decides interactive, so the terminal flags are set on the console first.
    App app(console);
    EXPECT_EQ(app.interactive, c.interactive) << c.in << c.out << c.err;
  }
}

TEST(AppTest, SayNoteAndOut) {
  FakeConsole console;
  App app(console);
  app.say("a %d %s", 1, "b");
  app.note("shown %s", "too");
  // quiet silences note() only; the say() and out() calls that follow must still appear.
  app.quiet = true;
  app.note("hidden");
  // A long message must come out whole, so formatting may not cut it to the size of a small fixed
  // buffer.
  app.say("%s", std::string(1000, 'x').c_str());
  app.out("https://h/r/id#secret");
  EXPECT_EQ(console.err(), "a 1 b\nshown too\n" + std::string(1000, 'x') + "\n");
  EXPECT_EQ(console.out(), "https://h/r/id#secret\n");
}

TEST(AppTest, MessagesAndQuestionsAreFiltered) {
  // Text from the other peer or the server ends up in messages: no control
  // character, C1 control (U+009B is a one-character CSI), directional
  // override or stray byte reaches the terminal.
  struct {
    // Each unwanted character becomes one "?" whatever its length in bytes: the three bytes E2 80
    // AE give one mark. Bytes that are not valid UTF-8 count singly, so FF followed by a lone C3
    // gives two.
    std::string text, shown;
  } cases[] = {
      {"plain text, 100%, \"quoted\"", "plain text, 100%, \"quoted\""},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"csi\xC2\x9B" "31mred", "csi?31mred"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0"},  // U+00A0 is printable
      {"line\nbreak\rreturn\ttab\x7f", "line?break?return?tab?"},
      {"rtl\xE2\x80\xAEgnp.exe", "rtl?gnp.exe"},
      {"bad \xff\xC3 utf-8", "bad ?? utf-8"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    console.input = "y\n";
    App app(console);
    app.say("say %s", c.text.c_str());
    app.note("note %s", c.text.c_str());
    EXPECT_TRUE(app.ask("ask " + c.text));
    // The line breaks after say and note survive because they are added after the filter; one
    // inside the text would show as "?".
    EXPECT_EQ(console.err(), "say " + c.shown + "\nnote " + c.shown + "\nask " + c.shown + " [y/N] ")
        << c.text;
  }
}

// The entries are writable arrays because the text is overwritten in place. Matching is by
// content, so both copies of the link are masked. The "#" stays and the 8 characters after it
// become 8 asterisks, leaving the length unchanged.
TEST(AppTest, HideFragment) {
  char link[] = "https://h/r/id#c2VjcmV0";
  char same[] = "https://h/r/id#c2VjcmV0";
  char other[] = "-o";
  char noHash[] = "https://h/r/id";
  FakeConsole console;
  App app(console);
  app.argMemory = {other, link, noHash, same};
  app.hideFragment("https://h/r/id");  // equal to no entry with a secret
  EXPECT_STREQ(link, "https://h/r/id#c2VjcmV0");
  app.hideFragment("https://h/r/id#c2VjcmV0");
  EXPECT_STREQ(link, "https://h/r/id#********");
  EXPECT_STREQ(same, "https://h/r/id#********");
  EXPECT_STREQ(other, "-o");
  EXPECT_STREQ(noHash, "https://h/r/id");
}

// White space is trimmed at both ends only, including a carriage return and the Unicode spaces
// U+00A0 and U+3000, so "y es" is a no. An answer cut off by the end of input still counts: "yes"
// without a line break is a yes. In the last case the empty first line is the answer and the "yes"
// after it is not looked at.
TEST(AppTest, Ask) {
  struct {
    const char* input;
    bool yes;
  } cases[] = {
      {"y\n", true},       {"Y\n", true},         {"yes\n", true},      {"YeS\n", true},
      {"  yes \t\n", true}, {"\tY\r\n", true},    {"yes", true},        {"\xC2\xA0yes\xE3\x80\x80\n", true},
      {"ye\n", false},     {"yeah\n", false},     {"no\n", false},      {"n\n", false},
      {"\n", false},       {"", false},           {"y es\n", false},    {"yes!\n", false},
      {"\nyes\n", false},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    console.input = c.input;
    App app(console);
    EXPECT_EQ(app.ask("Receive into .?"), c.yes) << c.input;
    EXPECT_EQ(console.err(), "Receive into .? [y/N] ");
  }
}

// With three bytes a read, the first one brings "y", its line break and the "n" of "nope". That
// "n" must stay in the reader's buffer for the second question, so the App has to keep one
// LineReader for all its questions.
TEST(AppTest, AskReadsOneLineEach) {
  FakeConsole console;
  console.input = "y\nnope\n  YES\n";
  console.chunk = 3;  // lines arrive split across reads
  App app(console);
  EXPECT_TRUE(app.ask("1?"));
  EXPECT_FALSE(app.ask("2?"));
  EXPECT_TRUE(app.ask("3?"));
  EXPECT_FALSE(app.ask("4?"));  // end of input
  EXPECT_EQ(console.err(), "1? [y/N] 2? [y/N] 3? [y/N] 4? [y/N] ");
}

TEST(AppTest, AskHoldsTheOutputLock) {
  FakeConsole console;
  App app(console);
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, answered = false;
  // This source blocks inside the read until the test allows an answer, which holds ask() at the
  // point where it must own the output lock. The local mutex guards only the two flags and is
  // separate from App::mu.
  app.lines = std::make_unique<LineReader>([&](char* buf, size_t) -> Result<size_t> {
    std::unique_lock<std::mutex> lk(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lk, [&] { return answered; });
    buf[0] = '\n';
    return size_t(1);
  });
  std::thread asker([&] { EXPECT_FALSE(app.ask("Let them receive?")); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Once reading is set, the question has been written and ask() is waiting for its answer, so
    // the second thread starts only then.
    cv.wait(lk, [&] { return reading; });
  }
  std::thread sayer([&] { app.say("10%%, 1 KB of 10 KB."); });
  // Gives the other thread time to reach the lock. If it is slower than this the check still
  // passes, so a busy machine cannot make the test fail by mistake.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(console.err(), "Let them receive? [y/N] ");  // the message waits
  {
    std::lock_guard<std::mutex> lk(mu);
    answered = true;
    cv.notify_all();
  }
  asker.join();
  sayer.join();
  EXPECT_EQ(console.err(), "Let them receive? [y/N] 10%, 1 KB of 10 KB.\n");
}

// Each row gives the environment value, what is typed, and either the password or the error
// expected. The prompts are compared too, since they show how often the user was asked: never when
// the variable is set, even with confirm, and once when the first entry is empty.
TEST(AppTest, Password) {
  const char* const kNone = "a password is needed: set TOLVEK_PASSWORD, or run this in a terminal to type it";
  struct {
    const char* name;
    const char* env;
    bool interactive;
    std::deque<std::string> typed;
    bool confirm;
    const char* want;   // the password, or null
    const char* error;  // the error, or null
    std::vector<std::string> prompts;
  } cases[] = {
      {"from the environment", "s3cret", true, {}, true, "s3cret", nullptr, {}},
      {"environment without a console", " x ", false, {}, false, " x ", nullptr, {}},
      {"empty environment counts as unset", "", false, {}, false, nullptr, kNone, {}},
      {"no console", nullptr, false, {"typed"}, false, nullptr, kNone, {}},
      {"typed", nullptr, true, {"typed"}, false, "typed", nullptr, {"Password: "}},
      {"typed empty", nullptr, true, {""}, true, nullptr, "the password is empty", {"Password: "}},
      {"end of input", nullptr, true, {"\x04"}, false, nullptr, "end of input", {"Password: "}},
      {"confirmed", nullptr, true, {"a b", "a b"}, true, "a b", nullptr, {"Password: ", "Repeat the password: "}},
      {"differ", nullptr, true, {"abc", "abd"}, true, nullptr, "the two passwords differ",
       {"Password: ", "Repeat the password: "}},
      {"differ in case", nullptr, true, {"abc", "ABC"}, true, nullptr, "the two passwords differ",
       {"Password: ", "Repeat the password: "}},
      {"confirm ends", nullptr, true, {"abc", "\x04"}, true, nullptr, "end of input",
       {"Password: ", "Repeat the password: "}},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    // Both flags are needed, because interactive requires standard input and standard error to be
    // terminals.
    console.inTerminal = console.errTerminal = c.interactive;
    // A null env leaves the variable unset and "" sets it to empty text; both must lead to typing,
    // or to the error when typing is impossible.
    if (c.env) console.env["TOLVEK_PASSWORD"] = c.env;
    console.secrets = c.typed;
    App app(console);
    auto pw = app.password("Password: ", c.confirm);
    if (c.want) {
      ASSERT_TRUE(pw) << c.name << ": " << pw.error().Message();
      EXPECT_EQ(*pw, c.want) << c.name;
    } else {
      ASSERT_FALSE(pw) << c.name;
      EXPECT_EQ(pw.error().Message(), c.error) << c.name;
      // A missing or wrong password is not a usage error, so run would report it with code 1 and
      // without the hint to read the help.
      EXPECT_FALSE(pw.error().As<UsageError>()) << c.name;
    }
    EXPECT_EQ(console.prompts, c.prompts) << c.name;
  }

  // Without a console reader nothing can be typed.
  FakeConsole console;
  console.inTerminal = console.errTerminal = true;
  console.secrets = {"x"};
  App app(console);
  // The console is interactive here, so only the empty function stands in the way. password() has
  // to test for that, since calling an empty std::function throws.
  app.readSecret = nullptr;
  auto pw = app.password("Password: ", false);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Message(), kNone);
}

TEST(AppTest, ParseReportsUsageErrorsAndHelp) {
  FakeConsole console;
  App app(console);
  bool quiet = false;
  // The option is added after flags() has installed the help, yet it must appear in the help text,
  // so that text has to be built when it is printed.
  auto fs = app.flags("demo", "demo [options] THING", "Does a thing.\nWell.");
  fs->Bool(&quiet, "quiet", false, "say less");

  // parse() only returns the usage error; printing it is left to run, which is why standard error
  // is still empty at the end of this test.
  Error err = app.parse(*fs, {"-loud"});
  ASSERT_TRUE(err.As<UsageError>());
  EXPECT_EQ(err.As<UsageError>()->msg, "flag provided but not defined: -loud");
  EXPECT_EQ(console.out(), "");

  // The same set is parsed again after a failure, which must not spoil the next parse. Parsing
  // stores the option through the pointer given to Bool and leaves "thing" as an argument.
  EXPECT_TRUE(app.parse(*fs, {"-quiet", "thing"}).ok());
  EXPECT_TRUE(quiet);
  EXPECT_EQ(fs->Args(), Args{"thing"});

  EXPECT_TRUE(app.parse(*fs, {"--help"}).Is(ErrHelp));
  EXPECT_EQ(console.out(), "Usage: tolvek-cli demo [options] THING\n\nDoes a thing.\nWell.\n\nOptions:\n"
                           "  -quiet\n    \tsay less\n");
  EXPECT_EQ(console.err(), "");
}

// The first line is longer than the default buffer of 4096 bytes, so it has to be put together
// from several reads. With full reads the third brings 1813 bytes: the last 1808 letters, the line
// break and "last", which must be kept for the next call.
TEST(LineReaderTest, LongLinesAndEndOfInput) {
  std::string input = std::string(10000, 'a') + "\nlast";
  size_t pos = 0;
  LineReader r([&](char* buf, size_t n) -> Result<size_t> {
    // Once pos reaches the end this yields 0, the end of input, however often it is called.
    size_t k = std::min(n, input.size() - pos);
    input.copy(buf, k, pos);
    pos += k;
    return k;
  });
  std::string line;
  EXPECT_TRUE(r.ReadLine(&line).ok());
  EXPECT_EQ(line, std::string(10000, 'a') + "\n");
  EXPECT_TRUE(r.ReadLine(&line).Is(ErrEndOfInput));
  EXPECT_EQ(line, "last");
  // Asking again after the end gives the same error, and the line must be emptied rather than
  // still hold "last".
  EXPECT_TRUE(r.ReadLine(&line).Is(ErrEndOfInput));
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace tolvek::cli
