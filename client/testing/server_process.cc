#include "client/testing/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvek::client {

namespace {

Error sysError(const std::string& what) {
  return Error::New(what + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& binary,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            Clock::duration startLimit) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(binary);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : env) {
      if (add.substr(0, add.find('=')) == name) replaced = true;
    }
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return sysError("pipe");
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = sysError("fork");
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return e;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->pid_ = pid;

  // Read the first line of standard output.
  std::string first;
  std::string errText;
  Clock::time_point end = Clock::now() + startLimit;
  bool gotLine = false, outOpen = true, errOpen = true;
  while (!gotLine && (outOpen || errOpen)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    if (fds[0].revents) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r <= 0) {
        outOpen = false;
      } else {
        first.append(buf, static_cast<size_t>(r));
        if (auto nl = first.find('\n'); nl != std::string::npos) {
          p->output_ = first.substr(nl + 1);
          first.resize(nl);
          gotLine = true;
        }
      }
    }
    if (fds[1].revents) {
      ssize_t r = ::read(err[0], buf, sizeof buf);
      if (r <= 0) {
        errOpen = false;
      } else {
        errText.append(buf, static_cast<size_t>(r));
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(p->mu_);
    p->output_ = errText + p->output_;
  }
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (!gotLine || first.empty()) {
    ::close(out[0]);
    ::close(err[0]);
    int status = p->Stop(std::chrono::seconds(1));
    std::string how = WIFEXITED(status)   ? "exited with " + std::to_string(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                            : "stopped";
    return Error::New("server " + binary + " printed no address (" + how + "): " + errText + first);
  }
  p->baseURL_ = first;
  if (::pipe2(p->wake_, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return sysError("pipe");
  }
  ServerProcess* raw = p.get();
  p->reader_ = std::thread([raw, o = out[0], e = err[0]] { raw->drain(o, e); });
  return p;
}

void ServerProcess::drain(int out, int err) {
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[2].revents) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (output_.size() < (8u << 20)) output_.append(buf, static_cast<size_t>(r));
    }
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
}

ServerProcess::~ServerProcess() {
  Stop();
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

std::string ServerProcess::HostPort() const {
  auto p = baseURL_.find("://");
  return p == std::string::npos ? baseURL_ : baseURL_.substr(p + 3);
}

void ServerProcess::Signal(int sig) {
  if (!stopped_ && pid_ > 0) ::kill(pid_, sig);
}

int ServerProcess::Stop(Clock::duration grace) {
  if (stopped_ || pid_ <= 0) return status_;
  ::kill(pid_, SIGCONT);  // a frozen server must be able to end
  ::kill(pid_, SIGTERM);
  Clock::time_point end = Clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      status_ = status;
      break;
    }
    if (Clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopped_ = true;
  return status_;
}

std::string ServerProcess::Output() const {
  std::lock_guard<std::mutex> lk(mu_);
  return output_;
}

}  // namespace tolvek::client
