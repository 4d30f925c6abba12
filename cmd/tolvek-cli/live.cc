#include "cmd/tolvek-cli/live.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/progress.h"

namespace tolvek::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr int kDefaultColumns = 80;
constexpr auto kRedraw = std::chrono::milliseconds(250);
// The speed is measured over this much of the recent past.
constexpr auto kWindow = std::chrono::seconds(5);
constexpr auto kMinSpan = std::chrono::milliseconds(500);

// Columns that s takes: one for each ASCII character, two for anything else
// (a safe upper bound for wide characters).
int columnsOf(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    n += r.valid && r.cp < 0x80 ? 1 : 2;
    i += r.len;
  }
  return n;
}

// The longest start of s that fits into `width` columns, whole characters only.
std::string fitColumns(std::string_view s, int width) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    int w = r.valid && r.cp < 0x80 ? 1 : 2;
    if (used + w > width) break;
    out.append(s.substr(i, r.len));
    used += w;
    i += r.len;
  }
  return out;
}

}  // namespace

std::string FormatLive(int64_t sum, int64_t total, double speed, std::string_view tail, int width) {
  double frac = total > 0 ? std::clamp(double(sum) / double(total), 0.0, 1.0) : 1.0;
  int filled = int(frac * kBarWidth);
  std::string bar = "[";
  for (int i = 0; i < kBarWidth; i++) bar += i < filled ? '=' : (i == filled ? '>' : ' ');
  bar += "]";
  std::string line = Sprintf("%s %3d%%  %s of %s", bar.c_str(), int(frac * 100), formatSize(sum).c_str(),
                             formatSize(total).c_str());
  if (speed > 0) {
    line += Sprintf("  %s/s", formatSize(int64_t(speed)).c_str());
    if (sum < total) {
      double left = double(total - sum) / speed;
      line += "  " + formatDuration(std::chrono::nanoseconds(int64_t(std::min(left, 1e6) * 1e9))) + " left";
    }
  }
  // One column stays free: a line that fills the last column makes some
  // terminals move to the next row.
  int room = std::max(width, 20) - 1;
  if (!tail.empty() && columnsOf(line) + 2 < room) line += "  " + fitColumns(tail, room - columnsOf(line) - 2);
  return fitColumns(line, room);
}

LiveLine::LiveLine(App& app, std::vector<std::string> names, Now now)
    : app_(app), names_(std::move(names)), now_(std::move(now)) {}

LiveLine::~LiveLine() { clear(); }

double LiveLine::speedLocked() const {
  if (samples_.size() < 2) return -1;
  auto span = samples_.back().at - samples_.front().at;
  if (span < kMinSpan) return -1;
  return double(samples_.back().sum - samples_.front().sum) / std::chrono::duration<double>(span).count();
}

void LiveLine::update(int index, int64_t sum, int64_t total) {
  std::lock_guard<std::mutex> lk(mu_);
  Clock::time_point now = now_();
  samples_.push_back({now, sum});
  while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();
  sum_ = sum;
  total_ = total;
  if (!fixedTail_ && index != index_ && index >= 0 && size_t(index) < names_.size()) {
    index_ = index;
    tail_ = PrintableName(names_[size_t(index)]);
  }
  // Between drawings the text is still kept up to date, for the redraw
  // after a message.
  drawLocked(now, !shown_ || now - drawn_ >= kRedraw || sum >= total);
}

void LiveLine::setTail(std::string tail) {
  std::lock_guard<std::mutex> lk(mu_);
  fixedTail_ = true;
  tail_ = std::move(tail);
  if (shown_) drawLocked(now_(), true);
}

void LiveLine::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!shown_) return;
  shown_ = false;
  app_.status("");
}

void LiveLine::drawLocked(Clock::time_point now, bool draw) {
  if (!app_.live) return;
  int width = app_.console.Columns();
  if (width <= 0) width = kDefaultColumns;
  if (draw) {
    shown_ = true;
    drawn_ = now;
  }
  app_.status(FormatLive(sum_, total_, speedLocked(), tail_, width), draw);
}

}  // namespace tolvek::cli
