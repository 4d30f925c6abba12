// One line per event on standard error: time, event, details. Lines never
// interleave. Callers never pass a token, key, secret or auth value.
//
// Logging never waits for standard error: Logf puts the line on a bounded
// queue that a writer thread of its own empties. When the queue is full the
// line is dropped and counted, and the count is logged once the writer has
// caught up. A failing write (a reader that went away) drops the line too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.h"

namespace tolvek::server {

void Logf(const char* format, ...) TOLVEK_PRINTF(1, 2);

// Sets the queue's budget in bytes of text (before the first line is logged
// is best; a smaller budget applies to lines queued from then on).
void SetLogBudget(size_t bytes);
// Waits until every queued line is written, or the time is up. For the end
// of the process.
void FlushLog(std::chrono::milliseconds timeout);
// Lines dropped so far because the queue was full or a write failed.
int64_t LogLinesDropped();

// Text a client chose (a share identifier or peer name that is not yet
// known to be one of ours), fit for a log line: identifiers as they are,
// anything else quoted with escapes and cut to 64 bytes, so that a client
// cannot forge or flood log lines.
std::string LogText(std::string_view s);

// The queue behind Logf, with the writing done by `sink` on a thread of its
// own (sink returns false when a write failed). Thread-safe.
class LogQueue {
 public:
  using Sink = std::function<bool(std::string_view)>;
  LogQueue(size_t budget, Sink sink);
  ~LogQueue();  // writes what is queued, then stops the writer
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one whole line (with its newline); never blocks on the sink.
  void Push(std::string line);
  void SetBudget(size_t bytes);
  bool Flush(std::chrono::milliseconds timeout);
  int64_t Dropped() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  size_t budget_;
  int64_t dropped_ = 0;        // in all
  int64_t droppedUnsaid_ = 0;  // not yet reported in a line
  bool writing_ = false;
  bool stop_ = false;
  Sink sink_;
  std::thread writer_;
};

}  // namespace tolvek::server
