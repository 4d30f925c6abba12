// How far the offered files of one command have got, and byte counts and
// time spans in words.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace tolvek::cli {

// "0 bytes", "1 byte", "1023 bytes", "1 KB", "1.5 KB", "977 KB", "1024 PB".
std::string formatSize(int64_t n);
// "1 file" for exactly one, otherwise "%d files".
std::string FileCount(size_t n);
// "under a second", "1 second", "59 seconds", "1 min 0 s", "2 h 2 min".
std::string formatDuration(std::chrono::nanoseconds d);

// Counts the bytes done of each offered file and emits a line at each
// further tenth of the total ("10%, 977 KB of 9.5 MB."), never for 0% or
// 100%. One per command, shared by every transfer of that command: every
// method may be called from several tasks at once. The line is emitted
// while the progress lock is held, so emit may take the output lock (the
// progress lock always comes first) but must not call back into Progress.
class Progress {
 public:
  using Emit = std::function<void(const std::string& line)>;
  using Now = std::function<Clock::time_point()>;

  // sizes: each offered file's size in bytes, in manifest order. now: the
  // clock (tests give a fake one).
  Progress(std::vector<int64_t> sizes, Emit emit, Now now = Clock::now);

  // The engine's progress callback: file `index` has `n` bytes done. Counts
  // never go back and never exceed the file's size; bad indexes are ignored.
  void update(int index, int64_t n);

  // Zero until the first counted increase, then the time since it.
  std::chrono::nanoseconds elapsed();

  // Called after every counted increase, under the progress lock, with the
  // file's index, the bytes done of all files and the total (for a live
  // line). Set before the first update.
  using Tick = std::function<void(int index, int64_t sum, int64_t total)>;
  void setTick(Tick tick) { tick_ = std::move(tick); }

 private:
  std::mutex mu_;
  const std::vector<int64_t> sizes_;
  std::vector<int64_t> done_;
  int64_t total_ = 0;
  int64_t sum_ = 0;
  int64_t step_ = 0;
  std::optional<Clock::time_point> started_;
  const Emit emit_;
  const Now now_;
  Tick tick_;
};

}  // namespace tolvek::cli
