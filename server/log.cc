/*
 * Log text goes from the calling threads to standard error through one process-wide queue. Logf
 * formats and stamps a line, Push admits it within a byte budget or counts it as dropped, and run,
 * on the writer thread, hands lines to the sink one at a time. mu_ guards the queue, counters and
 * flags but is released around sink calls, so a slow sink does not hold up Push. The destructor
 * lets run empty the queue before it joins the thread.
 */
#include "server/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace tolvek::server {
namespace {

constexpr size_t kDefaultLogBudget = 1 << 20;

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Writes all of `s` to standard error; false on a failure (EPIPE included,
// as SIGPIPE is ignored). Only the writer thread writes there.
bool writeStderr(std::string_view s) {
  bool ok = std::fwrite(s.data(), 1, s.size(), stderr) == s.size();
  // The flush stands left of && so that it runs even after a short write.
  ok = std::fflush(stderr) == 0 && ok;
  if (!ok) std::clearerr(stderr);
  return ok;
}

// Never destroyed: lines logged while the process ends still have a queue,
// and the writer thread outlives every other thread.
LogQueue& logQueue() {
  static LogQueue* q = new LogQueue(kDefaultLogBudget, writeStderr);
  return *q;
}

}  // namespace

LogQueue::LogQueue(size_t budget, Sink sink) : budget_(budget), sink_(std::move(sink)) {
  writer_ = std::thread([this] { run(); });
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void LogQueue::Push(std::string line) {
  {
    std::lock_guard lock(mu_);
    // With a budget of 100 and 95 bytes queued, a 5-byte line still fits and a 6-byte line is
    // dropped. A line longer than the whole budget is dropped even when the queue is empty.
    if (bytes_ + line.size() > budget_) {
      dropped_++;
      droppedUnsaid_++;
      return;
    }
    // Counted before the move, which leaves the size of `line` unspecified.
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LogQueue::SetBudget(size_t bytes) {
  std::lock_guard lock(mu_);
  budget_ = bytes;
}

bool LogQueue::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A line being written has already left lines_, so an empty queue alone does not mean idle;
  // writing_ covers that gap. False means the time ran out.
  return idle_.wait_for(lock, timeout, [&] { return lines_.empty() && !writing_; });
}

int64_t LogQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, and all is written
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    writing_ = true;
    lock.unlock();
    bool ok = sink_(line);
    lock.lock();
    writing_ = false;
    if (!ok) {
      dropped_++;
      droppedUnsaid_++;
    }
    // Caught up: say how many lines were lost meanwhile.
    if (lines_.empty() && droppedUnsaid_ > 0 && ok) {
      std::string note = stamp() + " log lines dropped count=" + std::to_string(droppedUnsaid_) + "\n";
      // Reset before unlocking, so that drops during the write of the note start a new count: with
      // 5 reported and 2 more lost meanwhile, the 2 stay for the next note.
      droppedUnsaid_ = 0;
      writing_ = true;
      lock.unlock();
      bool noted = sink_(note);
      lock.lock();
      writing_ = false;
      if (!noted) {
        dropped_++;
        droppedUnsaid_++;
      }
    }
    if (lines_.empty()) idle_.notify_all();
  }
}

std::string LogText(std::string_view s) {
  constexpr size_t kMax = 64;
  bool plain = !s.empty() && s.size() <= kMax;
  for (char c : s) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_');
  }
  if (plain) return std::string(s);
  // The cut comes before quoting, so escapes can make the result longer than 64 bytes. The dots
  // stand outside the quotes, which tells a cut text from one that ends in dots.
  std::string out = Quote(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  return out;
}

void Logf(const char* format, ...) {
  // Longer text is cut to 1023 bytes; the newline is added afterwards, so a cut line still ends
  // properly.
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  logQueue().Push(stamp() + " " + buf + "\n");
}

void SetLogBudget(size_t bytes) { logQueue().SetBudget(bytes); }

void FlushLog(std::chrono::milliseconds timeout) { logQueue().Flush(timeout); }

int64_t LogLinesDropped() { return logQueue().Dropped(); }

}  // namespace tolvek::server
