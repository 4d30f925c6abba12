// The pseudo-terminal helper, tried on /bin/sh.
#include "tests/pty.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tolvek::e2e {
namespace {

using namespace std::chrono_literals;

PtyCommand sh(std::string script) { return PtyCommand{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(PtyTest, StreamsAreTheTerminal) {
  auto t = Pty::Start(sh("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all three; echo two >&2"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE((*t)->Expect("all three\n")) << (*t)->Screen();
  EXPECT_TRUE((*t)->Expect("two\n")) << (*t)->Screen();
  EXPECT_EQ((*t)->Wait(10s).code, 0);
  // Compared after Wait, which lets the remaining output arrive first.
  EXPECT_EQ((*t)->Screen(), "all three\ntwo\n");
}

TEST(PtyTest, Redirections) {
  // Only standard output is redirected, so standard input is still the terminal, and both answers
  // about it land in the pipe while "err" goes to the screen.
  PtyCommand c = sh("[ -t 1 ] || echo out-not-tty; [ -t 0 ] && echo in-tty; echo err >&2");
  c.captureStdout = true;
  auto t = Pty::Start(c);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Wait(10s).code, 0);
  EXPECT_EQ((*t)->Stdout(), "out-not-tty\nin-tty\n");
  EXPECT_EQ((*t)->Screen(), "err\n");

  // Replaces the whole command, captureStdout included, so this answer shows on the terminal.
  c = sh("[ -t 0 ] || echo in-not-tty");
  c.stdinPath = "/dev/null";
  t = Pty::Start(c);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE((*t)->Expect("in-not-tty")) << (*t)->Screen();
}

// A start that fails, before or after the terminal is made, closes the
// terminal and every file and pipe it had opened.
TEST(PtyTest, FailedStartsLeaveNothingOpen) {
  // The missing binary is noticed only after the fork, with a capture pipe open as well; the two
  // missing files stop Start before a terminal exists.
  struct Case {
    const char* name;
    PtyCommand cmd;
    const char* says;
  } cases[] = {
      {"no binary", PtyCommand{.path = "/nonexistent/binary", .captureStdout = true}, "start /nonexistent/binary: "},
      {"no input", PtyCommand{.path = "/bin/sh", .stdinPath = "/nonexistent/in"}, "open /nonexistent/in: "},
      {"no output file", PtyCommand{.path = "/bin/sh", .stdoutPath = "/nonexistent/out"}, "open /nonexistent/out: "},
  };
  size_t before = OpenDescriptorCount();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated, so that a descriptor left behind on each start would add up in the count.
    for (int i = 0; i < 3; i++) {
      auto t = Pty::Start(c.cmd);
      ASSERT_FALSE(t);
      // Finding the text at position 0 makes this a prefix check; the system's own error text
      // after it is not compared.
      EXPECT_EQ(t.error().Message().rfind(c.says, 0), 0u) << t.error().Message();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST(PtyTest, TypingAndExpecting) {
  auto t = Pty::Start(sh("printf 'name? '; read x; echo \"got <$x>\"; cat; echo after-eof"));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  ASSERT_TRUE(p.Expect("name? ")) << p.Screen();
  p.TypeLine("ab");
  EXPECT_TRUE(p.Expect("ab\n")) << p.Screen();  // the terminal echoes
  EXPECT_TRUE(p.Expect("got <ab>\n")) << p.Screen();
  // The screen is "name? ab\ngot <ab>\n" and the cursor stands at its end, 18, past both copies of
  // "ab", so this runs out its 100ms.
  EXPECT_FALSE(p.Expect("ab", 100ms));  // already passed
  // Typed at the start of a line, so cat sees the end of its input and the shell goes on to the
  // last echo.
  p.TypeEof();
  EXPECT_TRUE(p.Expect("after-eof")) << p.Screen();
  EXPECT_EQ(p.Wait(10s).code, 0);
  EXPECT_FALSE(p.Expect("more", 10s));  // the terminal closed: no wait
}

TEST(PtyTest, EchoState) {
  // Each echo follows its stty, so once the text shows, the mode is already set. The last read
  // keeps the shell alive while Echo() is asked.
  auto t = Pty::Start(sh("stty -echo; echo off; read x; stty echo; echo \"on <$x>\"; read y"));
  ASSERT_TRUE(t) << t.error().Message();
  Pty& p = **t;
  ASSERT_TRUE(p.Expect("off\n")) << p.Screen();
  EXPECT_FALSE(p.Echo());
  p.TypeLine("hidden");
  ASSERT_TRUE(p.Expect("on <hidden>\n")) << p.Screen();
  EXPECT_TRUE(p.Echo());
  // The script prints "hidden" followed by ">", so only an echo of the typed line could match.
  EXPECT_EQ(p.Screen().find("hidden\n"), std::string::npos) << p.Screen();
}

TEST(PtyTest, TypedInterruptSignalsTheProgram) {
  // "ready" comes after the trap is set, so the interrupt can't arrive too early. The shell runs a
  // trap once the foreground command ends, hence the short sleeps.
  auto t = Pty::Start(sh("trap 'echo INT; exit 7' INT; echo ready; while :; do sleep 0.02; done"));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("ready")) << (*t)->Screen();
  (*t)->TypeInterrupt();
  Exit e = (*t)->Wait(10s);
  EXPECT_EQ(e.code, 7) << Describe(e);
  // Works after the end too, since the text is kept and the cursor still stands after "ready".
  EXPECT_TRUE((*t)->Expect("INT")) << (*t)->Screen();
}

TEST(PtyTest, TimeLimitAndSignal) {
  auto t = Pty::Start(sh("echo up; sleep 30"));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("up"));
  Exit e = (*t)->Wait(200ms);
  EXPECT_TRUE(e.timedOut);
  // Wait has recorded the exit, so there is no process left to signal.
  EXPECT_FALSE((*t)->Signal(SIGTERM));

  t = Pty::Start(sh("echo up; sleep 30"));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE((*t)->Expect("up"));
  EXPECT_TRUE((*t)->Signal(SIGTERM));
  // Death by a signal is reported in signal; here it comes from the test and not from the time
  // limit.
  EXPECT_EQ((*t)->Wait(10s).signal, SIGTERM);
}

}  // namespace
}  // namespace tolvek::e2e
