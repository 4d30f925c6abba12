/*
 * Forks a program onto a new pseudo-terminal, types at it for a test and keeps what it prints. One
 * reader thread polls the terminal's master end, the optional standard output pipe and a wake
 * pipe, appends what it reads under mu_ and notifies cv_; the waiting calls search or check that
 * shared state under the same lock. Input skips the thread and goes straight to the master. The
 * thread starts only once the program is running, and the destructor has to stop and join it
 * before closing the descriptors it polls.
 */
#include "tests/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/testing/exec_util.h"

namespace tolvek::e2e {

namespace {

// "\r\n" as "\n"; a lone "\r" stays.
std::string normalize(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // A "\r" at the very end stays until its "\n" arrives and then gives way to it: "a\r" and
    // "a\r\n" both come out two characters long, so a cursor_ taken in between still points to the
    // right place.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

// Replays the bytes with a write position in the last row. "abc\rX" followed by ESC [ K goes
// "abc", then "Xbc" with col 1, then "X". An escape sequence cut off by the end of the input is
// kept as plain characters.
std::string render(std::string_view raw) {
  std::vector<std::string> rows(1);
  size_t col = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    std::string& row = rows.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (raw.substr(i, 3) == "\x1b[K") {
      if (col < row.size()) row.resize(col);
      // Two here and one from the loop step over the three bytes.
      i += 2;
    } else {
      if (col < row.size()) {
        row[col] = c;
      } else {
        row.resize(col, ' ');
        row += c;
      }
      col++;
    }
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the bytes; the loop offers the rest.
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

Result<std::unique_ptr<Pty>> Pty::Start(const PtyCommand& cmd) {
  std::unique_ptr<Pty> p(new Pty());
  detail::StartFds fds;
  int inFile = -1, outFile = -1, capture[2] = {-1, -1}, execErr[2] = {-1, -1};
  if (!cmd.stdinPath.empty()) {
    auto f = fds.OpenInput(cmd.stdinPath);
    if (!f) return f.error();
    inFile = *f;
  }
  if (!cmd.stdoutPath.empty()) {
    auto f = fds.OpenOutput(cmd.stdoutPath);
    if (!f) return f.error();
    outFile = *f;
  } else if (cmd.captureStdout) {
    if (Error e = fds.Pipe(capture); !e.ok()) return e;
  }
  if (Error e = fds.Pipe(execErr); !e.ok()) return e;
  // Non-blocking, because readLoop drains the wake pipe until a read fails; a blocking read would
  // hang there.
  if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::New(std::string("pipe: ") + std::strerror(errno));

  // Built before the fork: the test may have other threads, and a child forked from such a process
  // may call only async-signal-safe functions until it execs.
  detail::Exec e = detail::PrepareExec(cmd.path, cmd.args, cmd.env, cmd.unset, false);
  winsize ws{};
  ws.ws_row = cmd.rows;
  ws.ws_col = cmd.cols;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return Error::New(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    // forkpty has already put the terminal on 0, 1 and 2; these replace it where asked. With a
    // stdoutPath no capture pipe is made, so at most one of the two takes descriptor 1.
    if (inFile >= 0) dup2(inFile, 0);
    if (outFile >= 0) dup2(outFile, 1);
    if (capture[1] >= 0) dup2(capture[1], 1);
    detail::ExecChild(e, cmd.dir, execErr[1]);
  }
  // Otherwise programs started later would inherit the master and could hold this terminal open.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  p->master_ = master;  // closed by ~Pty from here on, whatever follows
  if (Error startErr = fds.AwaitExec(pid, execErr, cmd.path); !startErr.ok()) return startErr;

  // Set only after a successful exec, so after a failed start ~Pty finds -1 and waits for no
  // process.
  p->pid_ = pid;
  if (capture[0] >= 0) {
    p->stdout_ = fds.Keep(capture[0]);
    // It starts out true, so without a pipe Wait has only the terminal to wait for.
    p->stdoutDone_ = false;
  }
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

Pty::~Pty() {
  if (!exit_ && pid_ > 0) WaitForExit(pid_, Duration(0));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before the wake byte is written: a loop that has already passed its stop_ check still
    // finds the byte in poll, comes round and returns.
    stop_ = true;
  }
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(wake_[1], "w", 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {master_, stdout_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Pty::readLoop() {
  for (;;) {
    pollfd fds[3];
    int n = 0, masterAt = -1, outAt = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      // A finished stream is left out, since its hang-up would make every later poll return at
      // once.
      if (!masterDone_) {
        masterAt = n;
        fds[n++] = {master_, POLLIN, 0};
      }
      if (!stdoutDone_) {
        outAt = n;
        fds[n++] = {stdout_, POLLIN, 0};
      }
    }
    // Always the last entry, so it is found at n - 1 whichever streams are left.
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
    if (masterAt >= 0 && fds[masterAt].revents) {
      ssize_t k = read(master_, buf, sizeof buf);
      if (k > 0) {
        raw_.append(buf, size_t(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        masterDone_ = true;  // EIO: every descriptor of the terminal is closed
      }
    }
    if (outAt >= 0 && fds[outAt].revents) {
      ssize_t k = read(stdout_, buf, sizeof buf);
      if (k > 0) {
        out_.append(buf, size_t(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        stdoutDone_ = true;
      }
    }
    // Also after a stream has ended, so that Expect and Wait need not sit out their limits.
    cv_.notify_all();
  }
}

// The caller holds mu_.
std::string Pty::screenLocked() const { return normalize(raw_); }

bool Pty::Expect(std::string_view text, Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  size_t at = std::string::npos;
  auto found = [&] {
    at = screenLocked().find(text, cursor_);
    return at != std::string::npos;
  };
  cv_.wait_for(lk, limit, [&] { return found() || masterDone_; });
  // The wait also ends when the terminal closes, so the search decides the result. A failure
  // leaves cursor_ where it was.
  if (!found()) return false;
  cursor_ = at + text.size();
  return true;
}

std::string Pty::Screen() {
  std::lock_guard<std::mutex> lk(mu_);
  return screenLocked();
}

std::string Pty::Shown() {
  std::lock_guard<std::mutex> lk(mu_);
  return render(raw_);
}

std::string Pty::Unread() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string s = screenLocked();
  return cursor_ < s.size() ? s.substr(cursor_) : std::string();
}

// Takes no lock: if the write blocks, the reader can still get mu_ and drain the terminal.
void Pty::Type(std::string_view bytes) { writeAll(master_, bytes); }

void Pty::TypeLine(std::string_view line) {
  std::string s(line);
  s += '\r';
  Type(s);
}

void Pty::TypeEof() {
  termios t{};
  char c = 0x04;
  // Control-D stands in when the settings can't be read or the character is disabled. It means end
  // of input only at the start of a line; after partial text it just hands that text over.
  if (tcgetattr(master_, &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) c = char(t.c_cc[VEOF]);
  Type(std::string_view(&c, 1));
}

void Pty::TypeInterrupt() {
  termios t{};
  char c = 0x03;
  if (tcgetattr(master_, &t) == 0 && t.c_cc[VINTR] != _POSIX_VDISABLE) c = char(t.c_cc[VINTR]);
  Type(std::string_view(&c, 1));
}

bool Pty::Signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  // A reaped process's number may be given to another process, so kill is not reached then.
  if (exit_ || pid_ <= 0) return false;
  return kill(pid_, sig) == 0;
}

bool Pty::Echo() {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

std::string Pty::Stdout() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

Exit Pty::Wait(Duration limit) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exit_) return *exit_;
  }
  // Waits without mu_, so the reader keeps collecting output meanwhile.
  Exit e = WaitForExit(pid_, limit);
  std::unique_lock<std::mutex> lk(mu_);
  // Bounded, because a background process left by the program can hold the terminal or pipe open
  // after the program itself has ended.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return masterDone_ && stdoutDone_; });
  exit_ = e;
  return e;
}

}  // namespace tolvek::e2e
