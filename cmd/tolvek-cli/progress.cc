#include "cmd/tolvek-cli/progress.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace tolvek::cli {

std::string formatSize(int64_t n) {
  if (n < 1024) {
    if (n == 1) return "1 byte";
    return Sprintf("%lld bytes", static_cast<long long>(n));
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double d = double(n) * (1.0 / 1024);
  size_t u = 0;
  while (d >= 1024 && u + 1 < std::size(kUnits)) {
    d *= 1.0 / 1024;
    u++;
  }
  if (d >= 100 || d == std::floor(d)) return Sprintf("%.0f %s", d, kUnits[u]);
  return Sprintf("%.1f %s", d, kUnits[u]);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kSecond = 1000000000;
  int64_t q = d.count() / kSecond;
  int64_t r = d.count() % kSecond;
  // Halves go away from zero.
  if (r >= kSecond / 2) q++;
  if (r <= -kSecond / 2) q--;
  long long s = q;
  if (s <= 0) return "under a second";
  if (s == 1) return "1 second";
  if (s < 60) return Sprintf("%lld seconds", s);
  if (s < 3600) return Sprintf("%lld min %lld s", s / 60, s % 60);
  return Sprintf("%lld h %lld min", s / 3600, (s % 3600) / 60);
}

Progress::Progress(std::vector<int64_t> sizes, Emit emit, Now now)
    : sizes_(std::move(sizes)), done_(sizes_.size(), 0), emit_(std::move(emit)), now_(std::move(now)) {
  for (int64_t s : sizes_) {
    // A negative size counts as nothing; the total saturates rather than
    // wrapping for absurd offers.
    if (s > 0) total_ = s > std::numeric_limits<int64_t>::max() - total_ ? std::numeric_limits<int64_t>::max() : total_ + s;
  }
}

void Progress::update(int index, int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index < 0 || size_t(index) >= sizes_.size() || total_ <= 0) return;
  int64_t v = std::min(n, sizes_[size_t(index)]);
  int64_t& done = done_[size_t(index)];
  if (done >= v) return;
  Clock::time_point now = now_();
  if (!started_) started_ = now;
  sum_ += v - done;
  done = v;
  if (tick_) tick_(index, sum_, total_);
  // The product is taken in 128 bits: sum times 10 overflows for offers
  // beyond 800 PB.
  int64_t t = int64_t((__int128(sum_) * 10) / total_);
  if (t <= step_ || t >= 10) return;
  step_ = t;
  std::string line = Sprintf("%lld%%, %s of %s", static_cast<long long>(t * 10), formatSize(sum_).c_str(),
                             formatSize(total_).c_str());
  double secs = std::chrono::duration<double>(now - *started_).count();
  if (now - *started_ >= std::chrono::seconds(1)) {
    line += Sprintf(", %s per second", formatSize(int64_t(double(sum_) / secs)).c_str());
  }
  line += ".";
  if (emit_) emit_(line);
}

std::chrono::nanoseconds Progress::elapsed() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!started_) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - *started_);
}

std::string FileCount(size_t n) { return n == 1 ? "1 file" : std::to_string(n) + " files"; }

}  // namespace tolvek::cli
