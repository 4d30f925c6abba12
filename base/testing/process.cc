/*
 * Runs child programs with their standard streams on pipes or files. On POSIX systems Start opens
 * the descriptors, forks, and waits on a close-on-exec pipe to learn whether the exec worked; only
 * then does it start the thread that runs ioLoop. That thread moves the bytes between the pipes
 * and the buffers. Callers share the buffers and flags with it under mu_, wake it through wake_
 * and wait for its progress on cv_. Wait and TryWait reap the child and pass the result to finish,
 * which stores it for later calls.
 */
#include "base/testing/process.h"

// The parts that start, signal and wait for the child are POSIX calls; on
// Windows process_windows.cc has them. What works on the captured output
// is the same on both.
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/testing/exec_util.h"

extern char** environ;
#endif

namespace tolvek {

#ifndef _WIN32
namespace detail {

Exec PrepareExec(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                 bool cleanEnv) {
  Exec e;
  e.path = path;
  e.argv.push_back(path);
  e.argv.insert(e.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  if (!cleanEnv) {
    for (char** p = environ; *p; p++) {
      std::string kv = *p;
      // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c".
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Removal comes before env is applied, so a name in both unset and env ends up set.
  for (const auto& u : unset) vars.erase(u);
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) e.envp.push_back(k + "=" + v);
  // Pointers are taken only once the strings are all in place, since a growing vector may move
  // them. Returning e keeps them valid, because a moved vector hands over its storage.
  for (auto& s : e.argv) e.argvPtrs.push_back(s.data());
  e.argvPtrs.push_back(nullptr);
  for (auto& s : e.envp) e.envpPtrs.push_back(s.data());
  e.envpPtrs.push_back(nullptr);
  return e;
}

// Only async-signal-safe calls from here on: the test process may have
// other threads.
void ExecChild(const Exec& e, const std::string& dir, int errorFd) {
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal mask survives exec, so without this the child would inherit what the forking
  // thread had blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Exec resets caught signals but keeps ignored ones, such as the SIGPIPE that Start ignores, so
  // each is set back here.
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL/STOP
  int err = 0;
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    err = errno;
  } else {
    execve(e.path.c_str(), e.argvPtrs.data(), e.envpPtrs.data());
    err = errno;
  }
  if (errorFd >= 0) {
    [[maybe_unused]] ssize_t n = write(errorFd, &err, sizeof err);
  }
  // _exit skips the exit handlers and stream buffers copied from the parent, which must not run or
  // be flushed twice.
  _exit(127);
}

// A successful exec closes the child's write end, so read returns 0 and there is no error; a
// failed one delivers a whole int. The parent's own write end must be closed first, or the read
// would never see the end of the pipe.
Error ReadExecError(int errorFd, const std::string& path) {
  int err = 0;
  ssize_t n;
  do {
    n = read(errorFd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(errorFd);
  if (n == sizeof err) return Error::New("start " + path + ": " + std::strerror(err));
  return Error();
}

StartFds::~StartFds() {
  for (int fd : fds_) close(fd);
}

int StartFds::hold(int fd) {
  fds_.push_back(fd);
  return fd;
}

// Does not close fd; it only ends the set's ownership, so the destructor cannot close a number
// that someone else owns by then.
int StartFds::Keep(int fd) {
  std::erase(fds_, fd);
  return fd;
}

void StartFds::closeNow(int fd) { close(Keep(fd)); }

Result<int> StartFds::OpenInput(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  return hold(fd);
}

Result<int> StartFds::OpenOutput(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  return hold(fd);
}

Error StartFds::Pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));
  hold(ends[0]);
  hold(ends[1]);
  return Error();
}

Error StartFds::AwaitExec(pid_t pid, int ends[2], const std::string& path) {
  closeNow(ends[1]);
  // ReadExecError closes the read end itself, so the set must give it up first or it would be
  // closed twice.
  Error err = ReadExecError(Keep(ends[0]), path);
  ends[0] = ends[1] = -1;
  // A child that failed to exec is about to exit with 127; reaping it here leaves no zombie.
  if (!err.ok()) WaitForExit(pid, std::chrono::seconds(5));
  return err;
}

}  // namespace detail
#endif

std::string Describe(const Exit& e) {
  std::string s = e.signal ? "killed by signal " + std::to_string(e.signal) : "exit code " + std::to_string(e.code);
  if (e.timedOut) s += " (time limit)";
  return s;
}

#ifndef _WIN32

namespace {

enum class Reaped { kEnded, kRunning, kNotOurs };

// Reaps the child if it ends within the limit; its wait status in *status.
Reaped reapWithin(pid_t pid, Duration limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return Reaped::kEnded;
    if (r < 0 && errno != EINTR) return Reaped::kNotOurs;  // already reaped
    if (std::chrono::steady_clock::now() >= deadline) return Reaped::kRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Exit code 2 gives code 2 and signal 0; death by SIGKILL gives signal 9 and leaves code at -1.
Exit exitOf(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

Exit WaitForExit(pid_t pid, Duration limit) {
  int status = 0;
  switch (reapWithin(pid, limit, &status)) {
    case Reaped::kEnded:
      return exitOf(status);
    case Reaped::kNotOurs:
      // Nothing is known about the end of a child that cannot be waited for: code stays -1 and
      // signal 0.
      return Exit{};
    case Reaped::kRunning:
      break;
  }
  // The whole group: what the child started must not outlive it and keep
  // its pipes open.
  kill(-pid, SIGKILL);
  // Covers a child that leads no group of its own, which the call above does not reach.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Exit e = exitOf(status);
  // Set even when the child ended by itself just before the kill, so timedOut can come with an
  // ordinary exit code.
  e.timedOut = true;
  return e;
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  // Made first so that an early return cleans up: the destructor closes wake_, and fds closes the
  // rest. pid_ stays -1 until the exec has worked, so the destructor does not wait for a child
  // that AwaitExec already reaped.
  std::unique_ptr<Process> p(new Process());
  detail::StartFds fds;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, execErr[2] = {-1, -1};
  int inFile = -1, outFile = -1, errFile = -1;

  if (!cmd.stdinPath.empty()) {
    auto f = fds.OpenInput(cmd.stdinPath);
    if (!f) return f.error();
    inFile = *f;
  } else if (Error e = fds.Pipe(in); !e.ok()) {
    return e;
  }
  for (auto [path, file, ends] :
       {std::tuple{&cmd.stdoutPath, &outFile, out}, std::tuple{&cmd.stderrPath, &errFile, err}}) {
    if (!path->empty()) {
      auto f = fds.OpenOutput(*path);
      if (!f) return f.error();
      *file = *f;
    } else if (Error e = fds.Pipe(ends); !e.ok()) {
      return e;
    }
  }
  if (Error e = fds.Pipe(execErr); !e.ok()) return e;
  // Both ends are non-blocking: ioLoop can drain the pipe until it is empty, and wake never blocks
  // when it is full.
  if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));

  detail::Exec e = detail::PrepareExec(cmd.path, cmd.args, cmd.env, cmd.unset, cmd.cleanEnv);
  // Taken before the fork, so that the child can tell whether its parent is still the starter.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Error::New(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (cmd.killWithStarter) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the starter ended before prctl
    }
    setpgid(0, 0);  // its own group, so that a kill reaches what it starts
    // The copies made by dup2 do not carry close-on-exec and stay open in the new program, while
    // the pipe ends they came from close at exec.
    dup2(inFile >= 0 ? inFile : in[0], 0);
    dup2(outFile >= 0 ? outFile : out[1], 1);
    dup2(errFile >= 0 ? errFile : err[1], 2);
    detail::ExecChild(e, cmd.dir, execErr[1]);
  }
  if (Error startErr = fds.AwaitExec(pid, execErr, cmd.path); !startErr.ok()) return startErr;

  p->pid_ = pid;
  p->outputLimit_ = cmd.outputLimit;
  // A closed pipe on the child's side must fail our write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // What the child was given closes with `fds`; the parent keeps its ends
  // of the pipes. A stream that goes to a file has nothing to capture.
  if (in[1] >= 0) {
    p->stdin_ = fds.Keep(in[1]);
    // ioLoop writes while it holds mu_; a blocking write to a child that does not read would stop
    // every other method.
    fcntl(p->stdin_, F_SETFL, O_NONBLOCK);
  }
  for (auto [ends, fd, done] :
       {std::tuple{out, &p->stdout_, &p->outDone_}, std::tuple{err, &p->stderr_, &p->errDone_}}) {
    if (ends[0] >= 0) {
      *fd = fds.Keep(ends[0]);
    } else {
      *done = true;
    }
  }
  // The text is only queued here. An empty one still sets closeStdin_, so the child reads the end
  // of input at once.
  if (cmd.stdinText) {
    p->pending_ = *cmd.stdinText;
    p->closeStdin_ = true;
  }
  // Started last, when the fields it reads are set. The raw pointer stays valid because the
  // destructor joins the thread before the members go.
  p->io_ = std::thread([raw = p.get()] { raw->ioLoop(); });
  return p;
}

// The child is killed and reaped first, then the thread is stopped, and the descriptors close
// last, since ioLoop may be polling them until the join.
Process::~Process() {
  if (!exit_ && pid_ > 0) WaitForExit(pid_, Duration(0));
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake();
  if (io_.joinable()) io_.join();
  for (int fd : {stdin_, stdout_, stderr_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Process::wake() {
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(wake_[1], "w", 1);
  }
}

// Each round picks the descriptors under mu_, polls without the lock so that callers can get in,
// then takes the lock again to move the bytes.
void Process::ioLoop() {
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      if (!outDone_) {
        outAt = n;
        fds[n++] = {stdout_, POLLIN, 0};
      }
      if (!errDone_) {
        errAt = n;
        fds[n++] = {stderr_, POLLIN, 0};
      }
      if (stdin_ >= 0) {
        // Standard input is polled only while there is text to write; an idle pipe is nearly
        // always writable and would make the loop spin.
        if (!pending_.empty()) {
          inAt = n;
          fds[n++] = {stdin_, POLLOUT, 0};
        } else if (closeStdin_) {
          close(stdin_);
          stdin_ = -1;
        }
      }
    }
    // Added last, so it is found at n - 1 however many streams are polled. It is what ends a poll
    // that has no time limit when Write, CloseStdin or the destructor needs attention.
    fds[n++] = {wake_[0], POLLIN, 0};
    if (poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[65536];
    if (fds[n - 1].revents) {
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    for (auto [at, fd, p] : {std::tuple{outAt, stdout_, Pipe::kStdout}, std::tuple{errAt, stderr_, Pipe::kStderr}}) {
      if (at < 0 || fds[at].revents == 0) continue;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0) {
        std::string& b = buffer(p);
        // With a limit of 10, 7 bytes held and 5 read, min(5, 10 - 7) keeps 3. Past the limit keep
        // is 0, yet the reading goes on, so the child does not block on a full pipe. A limit of 0
        // keeps everything.
        size_t keep = outputLimit_ ? std::min(size_t(k), outputLimit_ - std::min(outputLimit_, b.size())) : size_t(k);
        b.append(buf, keep);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        (p == Pipe::kStdout ? outDone_ : errDone_) = true;
      }
    }
    if (inAt >= 0 && fds[inAt].revents != 0 && stdin_ >= 0) {
      ssize_t k = write(stdin_, pending_.data(), pending_.size());
      if (k > 0) {
        // A write may take only part of the text; the rest waits for the next round.
        pending_.erase(0, size_t(k));
      } else if (k < 0 && errno != EINTR && errno != EAGAIN) {
        pending_.clear();  // the child closed its end: nothing more can go in
        close(stdin_);
        stdin_ = -1;
      }
    }
    cv_.notify_all();
  }
}
#endif

// Only queues the bytes and returns, without waiting for the child to read them.
void Process::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.append(bytes);
  }
  wake();
}

void Process::CloseStdin() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closeStdin_ = true;
  }
  wake();
}

#ifndef _WIN32
bool Process::Signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (exit_ || pid_ <= 0) return false;
  // Goes to the child alone, not to its group as the kill in WaitForExit does.
  return kill(pid_, sig) == 0;
}
#endif

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

bool Process::WaitFor(Pipe p, std::string_view text, Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  auto found = [&] { return buffer(p).find(text) != std::string::npos; };
  cv_.wait_for(lk, limit, [&] { return found() || (p == Pipe::kStdout ? outDone_ : errDone_); });
  // Looks again because the wait also ends when the stream does or the limit passes; text that
  // came with the last bytes still counts.
  return found();
}

std::optional<std::string> Process::WaitForLine(Pipe p, Duration limit, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<std::string> line;
  auto found = [&] {
    const std::string& b = buffer(p);
    size_t start = 0;
    for (size_t i = 0;; i++) {
      size_t nl = b.find('\n', start);
      // Text without a line break does not count yet. In "a\nbc\nd", n = 1 gives "bc", while n = 2
      // finds nothing, even after the stream has ended.
      if (nl == std::string::npos) return false;
      if (i == n) {
        line = b.substr(start, nl - start);
        return true;
      }
      start = nl + 1;
    }
  };
  auto ended = [&] { return p == Pipe::kStdout ? outDone_ : errDone_; };
  cv_.wait_for(lk, limit, [&] { return found() || ended(); });
  if (!line) found();
  return line;
}

#ifndef _WIN32
Exit Process::Wait(Duration limit) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exit_) return *exit_;
  }
  // Waits without mu_, so that ioLoop can go on emptying the pipes; a child blocked on a full one
  // would not end.
  return finish(WaitForExit(pid_, limit));
}

std::optional<Exit> Process::TryWait(Duration limit) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exit_) return *exit_;
  }
  int status = 0;
  switch (reapWithin(pid_, limit, &status)) {
    case Reaped::kRunning:
      // exit_ stays unset, so a later Wait or TryWait can still reap the child.
      return std::nullopt;
    case Reaped::kNotOurs:
      return finish(Exit{});
    case Reaped::kEnded:
      break;
  }
  return finish(exitOf(status));
}

Exit Process::finish(Exit e) {
  std::unique_lock<std::mutex> lk(mu_);
  // The rest of the output, unless something the child started still holds
  // the pipes open.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return outDone_ && errDone_; });
  exit_ = e;
  return e;
}
#endif

Output RunProcess(const Command& cmd, Duration limit) {
  Command c = cmd;
  // Nobody can write to this child later, so without any input given its pipe is closed; a program
  // that reads to the end of input would otherwise run until the limit.
  if (!c.stdinText && c.stdinPath.empty()) c.stdinText = "";
  auto p = Process::Start(c);
  if (!p) return Output{Exit{127, 0, false}, "", p.error().Message()};
  Output o;
  o.exit = (*p)->Wait(limit);
  o.out = (*p)->Stdout();
  o.err = (*p)->Stderr();
  return o;
}

#ifndef _WIN32
std::string ProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    // The first match in PATH order wins. Empty entries are skipped: "/a::/b" tries only /a and
    // /b.
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  }
  return "";
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The zeroed address has port 0, which asks the system to choose a free port; getsockname then
  // tells which one it took.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  // The iterator's own descriptor is listed too and cancels out when two counts are compared. An
  // error ends the loop with the count so far.
  for (fs::directory_iterator it("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}
#endif

}  // namespace tolvek
