// Running a real binary from a test: arguments, environment, standard input,
// standard output and error captured apart, the exit code, a time limit and
// signals.
//
// Two ways to use it:
//   - RunProcess(cmd, limit): start, wait for the end, return exit code and output.
//     For commands that end by themselves.
//   - Process::Start(cmd): a running process to talk to. Wait for text on
//     its output (WaitFor, WaitForLine), write to its standard input, send it
//     a signal, then Wait(limit) for its end.
//
//   auto server = Process::Start({.path = TOLVEK_SERVER_BIN, .args = {"-listen", "127.0.0.1:0"}});
//   ASSERT_TRUE(server) << server.error().Message();
//   auto line = (*server)->WaitForLine(Pipe::kStdout, 10s);   // e.g. its address
//   ...
//   (*server)->Signal(SIGTERM);
//   Exit e = (*server)->Wait(10s);
//
// Every wait has a time limit; a process still running when its limit passes
// (or when its Process is destroyed) is killed with SIGKILL, so no test can
// hang on a child. The child gets the default handling of every signal and
// an unblocked signal mask, whatever the test process uses; the test process
// itself ignores SIGPIPE from its first Start on (a child that closed its
// standard input must fail a write, not end the test).
//
// On Windows (process_windows.cc) the same calls start the child with a
// quoted command line in a job object of its own, so that what it starts
// ends with it, and every child ends when the test process does. There are
// no signals there; Signal takes the same numbers: SIGKILL ends the process
// at once (its Exit then reads as killed by SIGKILL, as on POSIX systems),
// SIGTERM, SIGINT and SIGBREAK send it Ctrl+Break, which needs a console
// that the child shares (false without one, as under wine). A stdinPath of
// "/dev/null" is the null device there too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

#if defined(_WIN32) && !defined(SIGKILL)
#define SIGKILL 9  // for Process::Signal and Exit::signal
#endif

namespace tolvek {

using Duration = std::chrono::milliseconds;

// How a process ended.
struct Exit {
  int code = -1;          // its exit code; -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // it was killed because its time limit passed
};
// "exit code 2", "killed by signal 9 (time limit)": for test messages.
std::string Describe(const Exit& e);

// Waits up to `limit` for the child `pid` to end and reaps it; after the
// limit the child and its process group are killed with SIGKILL (and
// timedOut set). Processes started here lead their own group, so whatever
// they started dies with them.
Exit WaitForExit(pid_t pid, Duration limit);

// What to start.
struct Command {
  std::string path;                    // the binary
  std::vector<std::string> args = {};  // the arguments after the program name
  // The environment is the test's own, with `env` set on top and `unset`
  // removed; with cleanEnv it starts empty instead (only `env` is set).
  std::map<std::string, std::string> env = {};
  std::vector<std::string> unset = {};
  bool cleanEnv = false;
  std::string dir = {};  // working directory; empty for the test's own
  // Standard input. By default a pipe that stays open: Process::Write and
  // CloseStdin. With stdinText set, that text is written and the pipe then
  // closed (RunProcess closes it at once when it is unset). With stdinPath set,
  // standard input reads that file instead (for instance /dev/null).
  std::optional<std::string> stdinText = {};
  std::string stdinPath = {};
  // With stdoutPath (stderrPath) set, standard output (error) goes to that
  // file (created or truncated; a named pipe is opened as it is) instead of
  // being captured.
  std::string stdoutPath = {};
  std::string stderrPath = {};
  // With killWithStarter set, the child is killed once the thread that
  // started it ends, so that a test that crashes leaves no server behind.
  // Start it from the thread that owns the Process.
  bool killWithStarter = false;
  // With outputLimit set, each captured stream keeps at most that many
  // bytes; the rest is read and dropped (for programs that log a lot).
  size_t outputLimit = 0;
};

enum class Pipe { kStdout, kStderr };

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);
  // Kills the process (SIGKILL) if it is still running and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Appends to standard input (written as the child reads it).
  void Write(std::string_view bytes);
  // Closes standard input once everything written so far has gone out.
  void CloseStdin();
  // Sends a signal; false when the process has already been reaped.
  bool Signal(int sig);

  // The output captured so far.
  std::string Stdout();
  std::string Stderr();
  // Waits until the stream holds `text` (true), or the stream ended or the
  // limit passed without it (false).
  bool WaitFor(Pipe p, std::string_view text, Duration limit);
  // The n-th complete line (0 = first) of the stream without its line
  // break, once it is there; nothing when the stream ends or the limit
  // passes first.
  std::optional<std::string> WaitForLine(Pipe p, Duration limit, size_t n = 0);

  // Waits for the end (killing the process after the limit), then for the
  // rest of its output. Later calls return the same Exit at once.
  Exit Wait(Duration limit);
  // Like Wait, but a process still running when the limit passes is left
  // running: nothing is returned then.
  std::optional<Exit> TryWait(Duration limit);

 private:
  Process() = default;
  void ioLoop();
  void wake();
  Exit finish(Exit e);
  std::string& buffer(Pipe p) { return p == Pipe::kStdout ? out_ : err_; }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  int wake_[2] = {-1, -1};
  std::thread io_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outDone_ = false, errDone_ = false;  // the stream reached its end
  std::string pending_;                     // still to write to stdin
  bool closeStdin_ = false;
  bool stop_ = false;
  size_t outputLimit_ = 0;
  std::optional<Exit> exit_;
#ifdef _WIN32
  struct Win;  // the handles and the threads that move the streams
  std::unique_ptr<Win> win_;
#endif
};

// Standard output and error of a finished process, and how it ended.
struct Output {
  Exit exit;
  std::string out, err;
};

// Starts the command, waits for its end (killing it after the limit) and
// returns everything. A failure to start is reported as exit code 127 with
// the reason on `err`.
Output RunProcess(const Command& cmd, Duration limit = std::chrono::seconds(30));

#ifndef _WIN32
// POSIX only (the tests that start Redis and the cluster's nodes).
// The path of program `name` in a folder of PATH, or "" when none has it.
std::string ProgramOnPath(const std::string& name);

// A port of 127.0.0.1 that was free a moment ago (0 when none could be
// had), for programs that cannot report a port of their own choice or must
// keep theirs across restarts. Another program may take it meanwhile: a
// caller retries with another on failure where that matters.
int FreePort();

// How many descriptors the test process has open now: for tests that no
// path leaves one behind.
size_t OpenDescriptorCount();
#endif

}  // namespace tolvek
