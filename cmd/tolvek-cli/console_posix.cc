// The console on POSIX systems: file descriptors 0, 1 and 2, termios for
// reading without echo, and SIGINT/SIGTERM for the interrupt.
//
// Signals reach the program through a self-pipe: the handler only writes one
// byte, and a watcher thread turns the first byte into the interrupt callback.
// Every read of standard input polls a second pipe as well, which becomes
// readable for good at the first interrupt, so a pending question or password
// prompt ends at once instead of holding the program's way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cmd/tolvek-cli/console.h"

namespace tolvek::cli {
namespace {

// "op: no such file or directory", in the lower-case style of our messages.
Error errnoError(const char* op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return Error::New(std::string(op) + ": " + text);
}

const Error errInterrupted = Error::New("interrupted");
const Error errEndOfInput = Error::New("end of input");

// The write end of the signal pipe. The pipe is made once and never closed,
// so a handler running on another thread while the binding is released never
// writes to a closed or reused descriptor.
std::atomic<int> gSignalWrite{-1};
int gSignalRead = -1;
std::once_flag gSignalPipeOnce;

void onSignal(int sig) {
  int saved = errno;
  int fd = gSignalWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = sig == SIGTERM ? 't' : 'i';
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);  // a full pipe drops the byte
  }
  errno = saved;
}

void makeSignalPipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe no interrupt can be delivered to the program; the
    // default handling (ending the process) stays in place.
    return;
  }
  gSignalRead = p[0];
  gSignalWrite.store(p[1]);
}

// Writes every byte, retrying after signals and short writes; gives up on
// any other failure.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

class PosixConsole final : public Console {
 public:
  PosixConsole() {
    // A closed pipe on standard output or error must fail the write, not end
    // the program.
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(interrupted_, O_CLOEXEC) != 0) interrupted_[0] = interrupted_[1] = -1;
    // A terminal may discard input between poll and read (Ctrl+C flushes
    // what was typed), and a blocking read would then wait past the
    // interrupt. Reads from a terminal therefore go through a second,
    // non-blocking open of it: its own file description, so the shell's
    // standard input is left as it was.
    if (isatty(0) == 1) {
      if (const char* name = ttyname(0)) ttyIn_ = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
  }

  ~PosixConsole() override {
    ReleaseInterrupt();
    for (int fd : {interrupted_[0], interrupted_[1], ttyIn_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool IsTerminal(Stream s) override { return isatty(fdOf(s)) == 1; }

  int Columns() override {
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    const int in = ttyIn_ >= 0 ? ttyIn_ : 0;
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {interrupted_[0], POLLIN, 0}};
      int r = poll(fds, interrupted_[0] >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errnoError("read standard input", errno);
      }
      if (interrupted_[0] >= 0 && fds[1].revents != 0) return errInterrupted;
      if (fds[0].revents == 0) continue;
      ssize_t k = read(in, buf, n);
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errnoError("read standard input", errno);
      }
      return size_t(k);
    }
  }

  void Write(Stream s, std::string_view bytes) override { writeAll(fdOf(s), bytes); }

  Result<std::string> ReadSecret(std::string_view prompt) override {
    termios saved{};
    bool tty = tcgetattr(0, &saved) == 0;
    if (tty) {
      // Echo and the terminal's own line editing go off before the prompt
      // appears, so nothing typed after the prompt is ever shown. Signals
      // stay on: Ctrl+C still interrupts.
      termios quiet = saved;
      quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON);
      quiet.c_lflag |= ISIG;
      quiet.c_iflag |= ICRNL;
      quiet.c_cc[VMIN] = 1;
      quiet.c_cc[VTIME] = 0;
      tcsetattr(0, TCSANOW, &quiet);
    }
    Write(Stream::kErr, prompt);

    std::string line;
    Error err;
    for (;;) {
      char c;
      auto n = Read(&c, 1);
      if (!n) {
        err = n.error();
        break;
      }
      bool eof = *n == 0;
      if (!eof && tty && saved.c_cc[VEOF] != _POSIX_VDISABLE && c == char(saved.c_cc[VEOF])) eof = true;
      if (eof) {
        if (line.empty()) err = errEndOfInput;
        break;
      }
      if (c == '\n' || c == '\r') break;
      bool erase = c == 0x7f || c == '\b' ||
                   (tty && saved.c_cc[VERASE] != _POSIX_VDISABLE && c == char(saved.c_cc[VERASE]));
      if (erase) {
        if (!line.empty()) line.pop_back();
        continue;
      }
      line.push_back(c);
    }

    if (tty) tcsetattr(0, TCSANOW, &saved);
    Write(Stream::kErr, "\n");
    if (!err.ok()) {
      std::fill(line.begin(), line.end(), '\0');
      return err;
    }
    return line;
  }

  std::string Getenv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  }

  void BindInterrupt(std::function<void()> first) override {
    std::lock_guard<std::mutex> lk(bindMu_);
    if (bound_) return;
    std::call_once(gSignalPipeOnce, makeSignalPipe);
    if (gSignalRead < 0) return;
    drainSignals();
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    bound_ = true;
    watcher_ = std::thread([this, first = std::move(first)] { watch(first); });

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }

  void ReleaseInterrupt() override {
    std::lock_guard<std::mutex> lk(bindMu_);
    if (!bound_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    writeAll(stop_[1], "q");
    watcher_.join();
    close(stop_[0]);
    close(stop_[1]);
    stop_[0] = stop_[1] = -1;
    bound_ = false;
  }

 private:
  static int fdOf(Stream s) {
    switch (s) {
      case Stream::kIn:
        return 0;
      case Stream::kOut:
        return 1;
      case Stream::kErr:
        return 2;
    }
    return 2;
  }

  // Throws away bytes of signals that came before this binding.
  static void drainSignals() {
    char buf[64];
    while (read(gSignalRead, buf, sizeof buf) > 0) {
    }
  }

  void watch(const std::function<void()>& first) {
    for (;;) {
      pollfd fds[2] = {{gSignalRead, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buf[64];
      ssize_t n = read(gSignalRead, buf, sizeof buf);
      if (n <= 0 || fired_) continue;  // later interrupts are absorbed
      fired_ = true;
      // The callback first: whoever sees a read fail because of the
      // interrupt must also find the context cancelled.
      if (first) first();
      if (interrupted_[1] >= 0) writeAll(interrupted_[1], "x");
    }
  }

  int interrupted_[2] = {-1, -1};
  int ttyIn_ = -1;  // the terminal on standard input, opened non-blocking
  std::mutex bindMu_;
  bool bound_ = false;
  bool fired_ = false;  // touched by the watcher thread only
  int stop_[2] = {-1, -1};
  std::thread watcher_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

std::unique_ptr<Console> Console::Default() { return std::make_unique<PosixConsole>(); }

std::vector<std::string> Console::Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace tolvek::cli
