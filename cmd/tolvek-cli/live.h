// The live status line of a transfer on a terminal: a bar, the percentage,
// bytes of the total, the current speed, the time left and a tail (the file
// being received, or how many receivers are busy and done), redrawn in
// place a few times a second through App::status.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tolvek::cli {

class App;

// The text of the line, at most `width` columns wide (anything not plain
// ASCII counts as two columns, so that wide characters never wrap the
// line); the tail is cut first. speed is in bytes per second, negative
// while unknown.
std::string FormatLive(int64_t sum, int64_t total, double speed, std::string_view tail, int width);

// Fed with the running totals of one command's Progress. Safe for
// concurrent calls. Lock order: the progress lock, then this one, then the
// output lock.
class LiveLine {
 public:
  using Now = std::function<Clock::time_point()>;

  // names: the offered file names, in manifest order (shown as the tail of
  // the line while that file moves; empty for none). Draws nothing unless
  // app.live is set.
  LiveLine(App& app, std::vector<std::string> names, Now now = Clock::now);
  // Removes the line.
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // File `index` moved; sum of total bytes are done. Redraws when the last
  // drawing is older than a quarter of a second, or everything is done.
  void update(int index, int64_t sum, int64_t total);
  // Replaces the tail that follows the numbers (instead of the file name)
  // and redraws at once if a line is shown.
  void setTail(std::string tail);
  // Removes the line; a later update draws it again.
  void clear();

 private:
  // Bytes per second over the samples of the last few seconds; negative
  // until they span half a second.
  double speedLocked() const;
  // Puts the line's text in place; draws it only with draw.
  void drawLocked(Clock::time_point now, bool draw);

  App& app_;
  const std::vector<std::string> names_;
  const Now now_;
  std::mutex mu_;
  struct sample {
    Clock::time_point at;
    int64_t sum;
  };
  std::deque<sample> samples_;
  int64_t sum_ = 0, total_ = 0;
  int index_ = -1;
  std::string tail_;
  bool fixedTail_ = false;
  bool shown_ = false;
  Clock::time_point drawn_{};
};

}  // namespace tolvek::cli
