/*
 * Runs a server as a child process and takes the first line of its standard output as its base
 * address. Start hands out an object only once that line has arrived; otherwise it stops the child
 * and puts its exit and output into the error. Stop does its work once and keeps the result, which
 * later calls and the destructor rely on.
 */
#include "client/testing/server_process.h"

#include <csignal>

namespace tolvek::client {

namespace {

// Bytes of each output stream kept for Output().
constexpr size_t kOutputLimit = 8u << 20;

// The wait status that waitpid gives for e.
int waitStatus(const Exit& e) { return e.signal ? e.signal : (e.code & 0xff) << 8; }

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& binary,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            Clock::duration startLimit) {
  Command cmd{.path = binary, .args = args, .stdinPath = "/dev/null"};
  for (const auto& e : env) {
    // Splits at the first '=' only, so "A=b=c" sets A to "b=c"; an entry without '=' sets an empty
    // value.
    size_t eq = e.find('=');
    cmd.env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  cmd.killWithStarter = true;
  cmd.outputLimit = kOutputLimit;
  auto started = Process::Start(cmd);
  if (!started) return started.error();
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->process_ = std::move(*started);

  auto limit = std::chrono::duration_cast<Duration>(startLimit);
  // No line in time, an end without a line and a blank line all become "" and fail the start
  // below.
  std::string first = p->process_->WaitForLine(Pipe::kStdout, limit).value_or("");
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first.empty()) {
    // Stop comes first because it fills exit_, which the message reads; a silent process that
    // still runs gets one second to end.
    p->Stop(std::chrono::seconds(1));
    const Exit& e = p->exit_;
    std::string how = e.signal ? "ended by signal " + std::to_string(e.signal) : "exited with " + std::to_string(e.code);
    return Error::New("server " + binary + " printed no address (" + how +
                      "): " + p->process_->Stderr() + p->process_->Stdout());
  }
  p->baseURL_ = first;
  return p;
}

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::HostPort() const {
  auto p = baseURL_.find("://");
  return p == std::string::npos ? baseURL_ : baseURL_.substr(p + 3);
}

void ServerProcess::Signal(int sig) {
  if (!stopped_) process_->Signal(sig);
}

int ServerProcess::Stop(Clock::duration grace) {
  if (stopped_) return status_;
#ifdef SIGCONT
  process_->Signal(SIGCONT);  // a frozen server must be able to end
#endif
  // Without a way to ask it to end (a Windows console that it shares), it
  // is killed at once.
  if (!process_->Signal(SIGTERM)) grace = Clock::duration(0);
  exit_ = process_->Wait(std::chrono::duration_cast<Duration>(grace));
  // Exit code 3 becomes 3 << 8 = 768, while an end by signal 15 stays 15.
  status_ = waitStatus(exit_);
  stopped_ = true;
  return status_;
}

std::string ServerProcess::Output() const {
  std::string out = process_->Stdout();
  size_t nl = out.find('\n');
  // Standard error comes first, then standard output after its first newline; without a newline,
  // standard output adds nothing.
  return process_->Stderr() + (nl == std::string::npos ? "" : out.substr(nl + 1));
}

}  // namespace tolvek::client
