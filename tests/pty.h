// Running a real binary on a pseudo-terminal from a test, as a user at a
// console would: the child's controlling terminal is the pty (made with
// forkpty), so isatty() holds for its standard streams, typed Ctrl+C
// interrupts it and echo can be switched off.
//
//   auto t = Pty::Start({.path = TOLVEK_CLI_BIN, .args = {"send", "-password", "f"},
//                        .captureStdout = true});
//   ASSERT_TRUE(t) << t.error().Message();
//   Pty& pty = **t;
//   ASSERT_TRUE(pty.Expect("Password for the link: ")) << pty.Screen();
//   pty.TypeLine("secret");
//   ...
//   pty.TypeInterrupt();
//   Exit e = pty.Wait(10s);
//
// Standard error always goes to the terminal. Standard output goes there
// too, unless captureStdout sends it to a pipe (read with Stdout()) or
// stdoutPath to a file; standard input reads the terminal unless stdinPath
// names a file (then the program's standard input is not a terminal).
//
// What the terminal shows is kept whole; the terminal's "\r\n" line breaks
// read as "\n" in Screen() and Expect(). Every wait has a time limit, and a
// child still running when its Pty is destroyed is killed (SIGKILL).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/process.h"

namespace tolvek::e2e {

struct PtyCommand {
  std::string path;
  std::vector<std::string> args = {};
  std::map<std::string, std::string> env = {};  // set on top of the test's environment
  std::vector<std::string> unset = {};          // removed from it
  std::string dir = {};                         // working directory; empty for the test's own
  std::string stdinPath = {};                   // standard input from this file instead
  std::string stdoutPath = {};                  // standard output to this file instead
  bool captureStdout = false;                   // standard output to a pipe instead
  unsigned short rows = 24, cols = 80;
};

class Pty {
 public:
  static Result<std::unique_ptr<Pty>> Start(const PtyCommand& cmd);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the terminal has shown `text` after the point where the
  // previous successful Expect stopped, and moves that point past it. False
  // when the limit passes or the terminal closes first.
  bool Expect(std::string_view text, Duration limit = std::chrono::seconds(10));
  // Everything the terminal showed so far.
  std::string Screen();
  // What it showed after the point of the last successful Expect.
  std::string Unread();
  // The terminal's rows as a person sees them now, joined by "\n": a
  // carriage return goes back to the row's start, ESC [ K clears the rest of
  // the row, and later characters overwrite earlier ones.
  std::string Shown();

  // Types bytes as they are, as a line followed by Enter ("\r"), the end
  // of input (the terminal's EOF character, Ctrl+D) or Ctrl+C (the
  // terminal's interrupt character: the terminal sends SIGINT to the
  // program, as it does for a user).
  void Type(std::string_view bytes);
  void TypeLine(std::string_view line);
  void TypeEof();
  void TypeInterrupt();
  // Sends a signal straight to the process; false after it was reaped.
  bool Signal(int sig);

  // Whether the terminal's echo is on at this moment (the program switches
  // it off to read a password).
  bool Echo();

  // Standard output, with captureStdout.
  std::string Stdout();

  // Waits for the end (killing the process after the limit), then for the
  // terminal's remaining output. Later calls return the same Exit.
  Exit Wait(Duration limit);

 private:
  Pty() = default;
  void readLoop();
  std::string screenLocked() const;

  pid_t pid_ = -1;
  int master_ = -1;
  int stdout_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;    // the terminal's bytes as they came
  size_t cursor_ = 0;  // in Screen() coordinates
  std::string out_;
  bool masterDone_ = false, stdoutDone_ = true, stop_ = false;
  std::optional<Exit> exit_;
};

}  // namespace tolvek::e2e
