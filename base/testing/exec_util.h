// Starting a child from a test process that may have other threads: what
// can be prepared before fork, and what the child does before exec. Shared
// by process.cc here and the pseudo-terminal runner of the end-to-end tests.
#pragma once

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

}  // namespace tolvek::detail
