// The Windows side of the process runner: the child starts from a quoted
// command line with pipes for its streams, in a job object of its own (what
// it starts is killed with it, and the job ends with the test process); a
// thread per captured stream reads it, one more writes standard input.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/testing/process.h"

namespace tolvek {

struct Process::Win {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // this side of the pipes
  std::thread outReader, errReader, writer;
  bool killed = false;  // ended by Signal(SIGKILL) or a time limit (mu_)
};

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, int(len), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(len), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemMessage(DWORD code) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

Error lastError(const std::string& what) { return Error::New(what + ": " + systemMessage(GetLastError())); }

// One argument as the C runtime and CommandLineToArgvW split it again:
// quoted when it holds blanks or quotes, with the backslashes before a
// quote (and before the closing quote) doubled.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    line.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += *it;
  }
  line += L'"';
}

// Names of environment variables are compared without letter case, and the
// block is sorted that way.
struct FoldLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
      return up(x) < up(y);
    });
  }
};

std::wstring environmentBlock(const Command& cmd) {
  std::map<std::string, std::string, FoldLess> vars;
  if (!cmd.cleanEnv) {
    if (wchar_t* env = GetEnvironmentStringsW()) {
      for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
        std::string kv = narrow(p, wcslen(p));
        size_t eq = kv.find('=', 1);  // "=C:=C:\dir": the folder of a drive
        if (eq == std::string::npos) continue;
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      FreeEnvironmentStringsW(env);
    }
  }
  for (const auto& u : cmd.unset) vars.erase(u);
  for (const auto& [k, v] : cmd.env) vars[k] = v;
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += wide(k + "=" + v);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Handles become inheritable only while the child is created, one child at
// a time, so that no other child started at the same moment keeps a pipe of
// this one open.
std::mutex& startMutex() {
  static std::mutex mu;
  return mu;
}

void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Waits for the process to end; after the limit it is killed (with its job,
// when it has one). Nothing when the wait itself failed.
std::optional<Exit> waitHandle(HANDLE process, HANDLE job, Duration limit, bool killed) {
  Exit e;
  DWORD ms = DWORD(std::clamp<int64_t>(limit.count(), 0, INFINITE - 1));
  DWORD r = WaitForSingleObject(process, ms);
  if (r == WAIT_FAILED) return std::nullopt;
  if (r == WAIT_TIMEOUT) {
    if (!job || !TerminateJobObject(job, 1)) TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    e.timedOut = true;
    killed = true;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (killed) {
    e.signal = SIGKILL;
  } else {
    e.code = int(code);
  }
  return e;
}

}  // namespace

Exit WaitForExit(pid_t pid, Duration limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h) return Exit{};
  std::optional<Exit> e = waitHandle(h, nullptr, limit, false);
  CloseHandle(h);
  return e.value_or(Exit{});
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  std::unique_ptr<Process> p(new Process());
  p->win_ = std::make_unique<Win>();
  Win& w = *p->win_;
  // The child's ends of its streams.
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  auto closeChildEnds = [&] {
    closeHandle(childIn);
    closeHandle(childOut);
    closeHandle(childErr);
  };
  auto fail = [&](const std::string& what) {
    Error e = lastError(what);
    closeChildEnds();
    return e;
  };
  auto openFile = [](const std::string& path, bool write) {
    std::wstring name = path == "/dev/null" ? L"NUL" : wide(path);
    return CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  if (!cmd.stdinPath.empty()) {
    childIn = openFile(cmd.stdinPath, false);
    if (childIn == INVALID_HANDLE_VALUE) return fail("open " + cmd.stdinPath);
  } else if (!CreatePipe(&childIn, &w.in, nullptr, 0)) {
    return fail("pipe");
  }
  if (!cmd.stdoutPath.empty()) {
    childOut = openFile(cmd.stdoutPath, true);
    if (childOut == INVALID_HANDLE_VALUE) return fail("open " + cmd.stdoutPath);
  } else if (!CreatePipe(&w.out, &childOut, nullptr, 0)) {
    return fail("pipe");
  }
  if (!cmd.stderrPath.empty()) {
    childErr = openFile(cmd.stderrPath, true);
    if (childErr == INVALID_HANDLE_VALUE) return fail("open " + cmd.stderrPath);
  } else if (!CreatePipe(&w.err, &childErr, nullptr, 0)) {
    return fail("pipe");
  }

  w.job = CreateJobObjectW(nullptr, nullptr);
  if (!w.job) return fail("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(w.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring line;
  appendArgument(line, wide(cmd.path));
  for (const auto& a : cmd.args) appendArgument(line, wide(a));
  std::wstring env = environmentBlock(cmd);
  std::wstring app = wide(cmd.path), dir = wide(cmd.dir);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lk(startMutex());
    for (HANDLE h : {childIn, childOut, childErr}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Suspended until it is in its job, so that nothing it starts escapes.
    BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, env.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (!ok) return fail("start " + cmd.path);
  }
  closeChildEnds();
  if (!AssignProcessToJobObject(w.job, pi.hProcess)) closeHandle(w.job);  // no job: kill the process alone
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  w.process = pi.hProcess;
  p->pid_ = pid_t(pi.dwProcessId);
  p->outputLimit_ = cmd.outputLimit;
  if (!w.out) p->outDone_ = true;
  if (!w.err) p->errDone_ = true;
  if (cmd.stdinText) {
    p->pending_ = *cmd.stdinText;
    p->closeStdin_ = true;
  }

  auto reader = [raw = p.get()](HANDLE h, Pipe which) {
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      bool ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
      std::lock_guard<std::mutex> lk(raw->mu_);
      if (!ok || n == 0) {
        (which == Pipe::kStdout ? raw->outDone_ : raw->errDone_) = true;
        raw->cv_.notify_all();
        return;
      }
      std::string& b = raw->buffer(which);
      size_t lim = raw->outputLimit_;
      b.append(buf, lim ? std::min<size_t>(n, lim - std::min(lim, b.size())) : n);
      raw->cv_.notify_all();
    }
  };
  if (w.out) w.outReader = std::thread(reader, w.out, Pipe::kStdout);
  if (w.err) w.errReader = std::thread(reader, w.err, Pipe::kStderr);
  if (w.in) {
    w.writer = std::thread([raw = p.get()] {
      std::unique_lock<std::mutex> lk(raw->mu_);
      for (;;) {
        raw->cv_.wait(lk, [&] { return raw->stop_ || !raw->pending_.empty() || raw->closeStdin_; });
        if (raw->stop_) return;
        if (raw->pending_.empty()) break;  // closeStdin_, and all written
        std::string chunk = raw->pending_.substr(0, 65536);
        HANDLE in = raw->win_->in;
        lk.unlock();
        DWORD n = 0;
        bool ok = WriteFile(in, chunk.data(), DWORD(chunk.size()), &n, nullptr);
        lk.lock();
        if (!ok) {
          raw->pending_.clear();  // the child closed its end: nothing more can go in
          break;
        }
        raw->pending_.erase(0, n);
      }
      closeHandle(raw->win_->in);
    });
  }
  return p;
}

Process::~Process() {
  if (!win_) return;
  Win& w = *win_;
  if (!exit_ && w.process) {
    if (!w.job || !TerminateJobObject(w.job, 1)) TerminateProcess(w.process, 1);
    WaitForSingleObject(w.process, 10000);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread* t : {&w.outReader, &w.errReader, &w.writer}) {
    if (t->joinable()) t->join();
  }
  for (HANDLE* h : {&w.in, &w.out, &w.err, &w.process, &w.job}) closeHandle(*h);
}

void Process::wake() { cv_.notify_all(); }

bool Process::Signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (exit_ || !win_ || !win_->process) return false;
  if (WaitForSingleObject(win_->process, 0) == WAIT_OBJECT_0) return false;
  if (sig == SIGKILL) {
    bool ok = (win_->job && TerminateJobObject(win_->job, 1)) || TerminateProcess(win_->process, 1);
    if (ok) win_->killed = true;
    return ok;
  }
  if (sig == SIGTERM || sig == SIGINT || sig == SIGBREAK) {
    // The child leads its own process group, which Ctrl+Break reaches (not
    // Ctrl+C); it must share this process's console.
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(pid_));
  }
  return false;
}

Exit Process::Wait(Duration limit) {
  bool killed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exit_) return *exit_;
    killed = win_->killed;
  }
  Exit e = waitHandle(win_->process, win_->job, limit, killed).value_or(Exit{});
  std::unique_lock<std::mutex> lk(mu_);
  if (win_->killed) {  // by a Signal while this waited
    e.code = -1;
    e.signal = SIGKILL;
  }
  // The rest of the output, unless something the child started still holds
  // the pipes open.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return outDone_ && errDone_; });
  exit_ = e;
  return e;
}

std::optional<Exit> Process::TryWait(Duration limit) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (exit_) return *exit_;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (WaitForSingleObject(win_->process, DWORD(ms < 0 ? 0 : ms)) != WAIT_OBJECT_0) return std::nullopt;
  return Wait(limit);
}

}  // namespace tolvek
