// Runs the rendezvous server binary for tests: start it with arguments,
// read the base address it prints first, stop it. A Process (base/testing)
// underneath.
//
// The server is started with "-listen 127.0.0.1:0" (or whatever the caller
// passes) and prints its base address ("http://127.0.0.1:PORT") as its first
// line on standard output. Everything else it writes is collected and can be
// read with Output() when a test fails. The process is killed if the thread
// that started it ends first (a crashed test leaves no server behind), so
// start it from the thread that owns the ServerProcess.
//
// On Windows Stop asks for the end with Ctrl+Break, which reaches the
// server only through a console that both share; without one (under wine)
// Stop kills it at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/testing/process.h"

namespace tolvek::client {

class ServerProcess {
 public:
  // Starts `binary` with `args`; `env` adds or replaces "NAME=value"
  // entries of this process's environment. Waits up to `startLimit` for the
  // first line of standard output; a process that ends or stays silent
  // fails the start (with what it wrote).
  static Result<std::unique_ptr<ServerProcess>> Start(
      const std::string& binary, const std::vector<std::string>& args,
      const std::vector<std::string>& env = {},
      Clock::duration startLimit = std::chrono::seconds(10));

  ~ServerProcess();  // Stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line of standard output, e.g. "http://127.0.0.1:41234".
  const std::string& BaseURL() const { return baseURL_; }
  // "127.0.0.1:41234": the base address without its scheme.
  std::string HostPort() const;
  pid_t Pid() const { return process_->pid(); }

  // Sends SIGTERM and waits up to `grace` for the process to end, then
  // kills it. Returns the wait status (as waitpid gives it); later calls
  // return the same.
  int Stop(Clock::duration grace = std::chrono::seconds(5));
  // Sends a signal without waiting (e.g. SIGSTOP to freeze the server).
  void Signal(int sig);

  // What the server wrote to standard error, and to standard output after
  // its first line, so far.
  std::string Output() const;

 private:
  ServerProcess() = default;

  std::unique_ptr<Process> process_;
  std::string baseURL_;
  bool stopped_ = false;
  int status_ = 0;
  Exit exit_;
};

}  // namespace tolvek::client
