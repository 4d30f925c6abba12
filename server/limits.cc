#include "server/limits.h"

#include <algorithm>

namespace tolvek::server {

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::Acquire(const std::string& addr,
                                                                    Verdict& verdict) {
  std::lock_guard lock(mu_);
  int64_t& n = byAddr_[addr];
  if (open_ >= total_) {
    verdict = Verdict::kFull;
  } else if (n >= perAddress_) {
    verdict = Verdict::kTooManyFromAddress;
  } else {
    verdict = Verdict::kOk;
  }
  n++;
  open_++;
  return std::make_unique<Slot>(this, addr);
}

int64_t ConnectionLimiter::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ConnectionLimiter::release(const std::string& addr) {
  std::lock_guard lock(mu_);
  open_--;
  auto it = byAddr_.find(addr);
  if (it != byAddr_.end() && --it->second <= 0) byAddr_.erase(it);
}

void RateLimiter::refill(Bucket& b, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min<double>(static_cast<double>(perMinute_),
                              b.tokens + elapsed * static_cast<double>(perMinute_) / 60.0);
  b.last = now;
}

bool RateLimiter::Allow(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(addr, Bucket{static_cast<double>(perMinute_), now});
  Bucket& b = it->second;
  if (!fresh) refill(b, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void RateLimiter::Prune(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    if (it->second.tokens >= static_cast<double>(perMinute_)) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvek::server
