// The console on Windows: the standard handles, the console modes for
// reading without echo, UTF-16 text to and from a console, and Ctrl+C and
// Ctrl+Break for the interrupt.
//
// A handle is a console when the console-mode query on it succeeds. Text
// to a console goes out as UTF-16 (WriteConsoleW), so that names in any
// script show as they are; to files and pipes it goes as UTF-8 bytes.
//
// The system runs the control handler on a thread of its own; the handler
// only sets an event, and a watcher thread turns the first one into the
// interrupt callback. A read blocked on standard input is then cancelled
// (CancelSynchronousIo), so a pending question or password prompt ends at
// once instead of holding the program's way out.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shellapi.h>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/tolvek-cli/console.h"
#include "cmd/tolvek-cli/console_text.h"

namespace tolvek::cli {
namespace {

const Error errInterrupted = Error::New("interrupted");
const Error errEndOfInput = Error::New("end of input");

// "read standard input: the handle is invalid", in the lower-case style of
// our messages.
Error winError(const char* op, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (n > 0 && text) {
    msg = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
    LocalFree(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  } else {
    msg = "error " + std::to_string(code);
  }
  if (!msg.empty()) msg[0] = LowerASCII(msg[0]);
  return Error::New(std::string(op) + ": " + msg);
}

std::wstring wide(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, size_t n) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

HANDLE handleOf(Stream s) {
  switch (s) {
    case Stream::kIn:
      return GetStdHandle(STD_INPUT_HANDLE);
    case Stream::kOut:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::kErr:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return GetStdHandle(STD_ERROR_HANDLE);
}

bool isConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// The event the control handler sets; made once and never closed, so a
// handler running while the binding is released never sees a closed handle.
HANDLE gSignal = nullptr;
std::once_flag gSignalOnce;

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, logoff: the default
  SetEvent(gSignal);
  return TRUE;
}

class WindowsConsole final : public Console {
 public:
  WindowsConsole() { interrupted_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

  ~WindowsConsole() override {
    ReleaseInterrupt();
    if (interrupted_) CloseHandle(interrupted_);
  }

  bool IsTerminal(Stream s) override { return isConsole(handleOf(s)); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::lock_guard<std::mutex> lk(readMu_);
    if (pending_.empty()) {
      if (Error err = fill(); !err.ok()) return err;
      if (pending_.empty()) return size_t{0};
    }
    size_t k = std::min(n, pending_.size());
    std::copy_n(pending_.begin(), k, buf);
    pending_.erase(0, k);
    return k;
  }

  void Write(Stream s, std::string_view bytes) override {
    HANDLE h = handleOf(s);
    if (!isConsole(h)) {
      writeAll(h, bytes);
      return;
    }
    // A character split across two writes is held back until it is whole.
    std::lock_guard<std::mutex> lk(writeMu_);
    std::string& carry = s == Stream::kOut ? carryOut_ : carryErr_;
    carry.append(bytes);
    size_t whole = CompleteUtf8Prefix(carry);
    std::wstring text = wide(std::string_view(carry).substr(0, whole));
    carry.erase(0, whole);
    const wchar_t* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD chunk = DWORD(std::min<size_t>(left, 8192)), done = 0;
      if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
  }

  Result<std::string> ReadSecret(std::string_view prompt) override {
    HANDLE in = handleOf(Stream::kIn);
    DWORD saved = 0;
    bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &saved) != 0;
    if (console) {
      // Echo and the console's own line editing go off before the prompt
      // appears, so nothing typed after it is ever shown. Processed input
      // stays on: Ctrl+C still interrupts.
      DWORD quiet = (saved & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
      SetConsoleMode(in, quiet);
    }
    Write(Stream::kErr, prompt);

    SecretLine line;
    SecretLine::State state = SecretLine::State::kMore;
    Error err;
    while (state == SecretLine::State::kMore) {
      if (console) {
        wchar_t c;
        auto n = readConsole(in, &c, 1);
        if (!n) {
          err = n.error();
          break;
        }
        state = *n == 0 ? line.End() : line.Feed(char16_t(c));
      } else {
        // From a file or pipe: bytes of UTF-8; a CR before the LF is dropped.
        char c;
        auto n = Read(&c, 1);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) {
          state = line.End();
        } else if (c == '\n') {
          state = SecretLine::State::kDone;
        } else if (c != '\r') {
          bytes_.push_back(c);
        }
      }
    }
    if (console) SetConsoleMode(in, saved);
    Write(Stream::kErr, "\n");

    std::string text = console ? line.Text() : bytes_;
    std::fill(bytes_.begin(), bytes_.end(), '\0');
    bytes_.clear();
    if (err.ok() && state == SecretLine::State::kEndOfInput && text.empty()) err = errEndOfInput;
    if (!err.ok()) {
      std::fill(text.begin(), text.end(), '\0');
      return err;
    }
    return text;
  }

  std::string Getenv(const std::string& name) override {
    std::wstring w = wide(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::string();
    std::vector<wchar_t> buf(n);
    DWORD k = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    if (k == 0 || k >= n) return std::string();
    return narrow(buf.data(), k);
  }

  void BindInterrupt(std::function<void()> first) override {
    std::lock_guard<std::mutex> lk(bindMu_);
    if (bound_) return;
    std::call_once(gSignalOnce, [] { gSignal = CreateEventW(nullptr, FALSE, FALSE, nullptr); });
    if (!gSignal || !interrupted_) return;
    ResetEvent(gSignal);  // interrupts that came before this binding
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return;
    bound_ = true;
    watcher_ = std::thread([this, first = std::move(first)] { watch(first); });
    SetConsoleCtrlHandler(onControl, TRUE);
  }

  void ReleaseInterrupt() override {
    std::lock_guard<std::mutex> lk(bindMu_);
    if (!bound_) return;
    SetConsoleCtrlHandler(onControl, FALSE);
    SetEvent(stop_);
    watcher_.join();
    CloseHandle(stop_);
    stop_ = nullptr;
    bound_ = false;
  }

 private:
  static void writeAll(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD chunk = DWORD(std::min<size_t>(bytes.size(), 1 << 20)), done = 0;
      if (!WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return;
      bytes.remove_prefix(done);
    }
  }

  bool interrupted() const { return WaitForSingleObject(interrupted_, 0) == WAIT_OBJECT_0; }

  // One blocking read on the console or handle, registered so that the
  // interrupt can cancel it.
  template <typename F>
  Result<DWORD> cancellable(F read) {
    {
      std::lock_guard<std::mutex> lk(readerMu_);
      if (interrupted()) return errInterrupted;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &reader_, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    }
    DWORD done = 0;
    bool ok = read(&done);
    DWORD code = ok ? 0 : GetLastError();
    {
      std::lock_guard<std::mutex> lk(readerMu_);
      CloseHandle(reader_);
      reader_ = nullptr;
    }
    if (interrupted()) return errInterrupted;
    if (!ok) {
      // A pipe whose writer has gone is the end of the input.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return DWORD{0};
      return winError("read standard input", code);
    }
    return done;
  }

  Result<DWORD> readConsole(HANDLE in, wchar_t* buf, DWORD n) {
    for (;;) {
      auto r = cancellable([&](DWORD* done) { return ReadConsoleW(in, buf, n, done, nullptr) != 0; });
      // Ctrl+C ends a console read with nothing read; the interrupt itself
      // arrives through the handler, so wait for it briefly and read on if
      // it was something else.
      if (r && *r == 0 && WaitForSingleObject(interrupted_, 100) == WAIT_OBJECT_0) return errInterrupted;
      if (r && *r == 0) {
        DWORD mode;
        if (GetConsoleMode(in, &mode) && (mode & ENABLE_LINE_INPUT) == 0) continue;
      }
      return r;
    }
  }

  // Reads more of standard input into pending_ (nothing at the end of input).
  Error fill() {
    HANDLE in = handleOf(Stream::kIn);
    if (isConsole(in)) {
      wchar_t buf[1024];
      auto n = readConsole(in, buf, DWORD(std::size(buf)));
      if (!n) return n.error();
      std::u16string units = highSurrogate_;
      units.append(reinterpret_cast<const char16_t*>(buf), *n);
      highSurrogate_.clear();
      // A character split across two reads is kept for the next one.
      if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
        highSurrogate_ = units.substr(units.size() - 1);
        units.pop_back();
      }
      std::string text = Utf16ToUtf8(units);
      // Ctrl+Z at the start of a line is the console's end of input.
      if (text.size() >= 1 && text[0] == 0x1A) return Error();
      pending_ = std::move(text);
      return Error();
    }
    char buf[4096];
    auto n = cancellable([&](DWORD* done) { return ReadFile(in, buf, sizeof buf, done, nullptr) != 0; });
    if (!n) return n.error();
    pending_.assign(buf, *n);
    return Error();
  }

  void watch(const std::function<void()>& first) {
    HANDLE events[2] = {gSignal, stop_};
    for (;;) {
      DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) return;  // stopped, or the wait failed
      if (fired_) continue;           // later interrupts are absorbed
      fired_ = true;
      // The callback first: whoever sees a read fail because of the
      // interrupt must also find the context cancelled.
      if (first) first();
      SetEvent(interrupted_);
      // A read may be about to start; cancel until none is registered, for
      // a bounded time.
      for (int i = 0; i < 100; i++) {
        {
          std::lock_guard<std::mutex> lk(readerMu_);
          if (!reader_) break;
          CancelSynchronousIo(reader_);
        }
        if (WaitForSingleObject(stop_, 10) == WAIT_OBJECT_0) return;
      }
    }
  }

  HANDLE interrupted_ = nullptr;  // set for good at the first interrupt
  std::mutex readMu_;             // one reader of standard input at a time
  std::string pending_;           // read but not yet handed out
  std::u16string highSurrogate_;
  std::string bytes_;  // a secret read from a pipe, wiped after use
  std::mutex readerMu_;
  HANDLE reader_ = nullptr;  // the thread blocked in a read, if any
  std::mutex writeMu_;
  std::string carryOut_, carryErr_;
  std::mutex bindMu_;
  bool bound_ = false;
  bool fired_ = false;  // touched by the watcher thread only
  HANDLE stop_ = nullptr;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<Console> Console::Default() { return std::make_unique<WindowsConsole>(); }

std::vector<std::string> Console::Arguments(int, char**) {
  // The system keeps the command line as UTF-16; argv holds it in the
  // current code page, which cannot hold every name.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return args;
  for (int i = 1; i < n; i++) args.push_back(narrow(w[i], wcslen(w[i])));
  LocalFree(w);
  return args;
}

}  // namespace tolvek::cli
