// Starting a child from a test process that may have other threads: what
// can be prepared before fork, and what the child does before exec. Shared
// by process.cc here and the pseudo-terminal runner of the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvek::detail {

// argv and envp, built before fork (the child may not allocate).
struct Exec {
  std::string path;
  std::vector<std::string> argv, envp;
  std::vector<char*> argvPtrs, envpPtrs;
};
Exec PrepareExec(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                 bool cleanEnv);

// In the child, after its descriptors are in place: default handling of
// every signal, an empty signal mask, the working directory, then exec. On
// failure the errno goes to errorFd (a close-on-exec pipe) and the child
// exits with 127.
[[noreturn]] void ExecChild(const Exec& e, const std::string& dir, int errorFd);

// In the parent: reads errorFd (then closes it); an error when the child
// could not exec.
Error ReadExecError(int errorFd, const std::string& path);

// The descriptors a start opens in the parent before fork: files and pipes
// for the child's standard streams and the pipe that reports a failed exec.
// Every descriptor the set still holds is closed when it goes, so each way
// out of a start, failed or not, leaves nothing open; Keep takes one out of
// the set for the caller to own. Every descriptor is close-on-exec.
class StartFds {
 public:
  StartFds() = default;
  ~StartFds();
  StartFds(const StartFds&) = delete;
  StartFds& operator=(const StartFds&) = delete;

  // A file the child reads as its standard input; "open <path>: <reason>"
  // when it cannot be opened.
  Result<int> OpenInput(const std::string& path);
  // A file the child writes to (created or truncated; a named pipe is
  // opened as it is).
  Result<int> OpenOutput(const std::string& path);
  // A pipe, its read end in ends[0]; "pipe: <reason>" on failure.
  Error Pipe(int ends[2]);
  // The child's exec error pipe (made with Pipe) after fork: closes the
  // write end, reads the read end, and when the child could not exec, reaps
  // it and returns why.
  Error AwaitExec(pid_t pid, int ends[2], const std::string& path);
  // Hands fd over to the caller: the set no longer closes it.
  int Keep(int fd);

 private:
  int hold(int fd);
  void closeNow(int fd);

  std::vector<int> fds_;
};

}  // namespace tolvek::detail
