// Per-address limits: open connections and share creations per minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvek::server {

// Counts open connections, per address and in all. Thread-safe.
class ConnectionLimiter {
 public:
  ConnectionLimiter(int64_t perAddress, int64_t total) : perAddress_(perAddress), total_(total) {}

  // Holds one connection's place until destroyed.
  class Slot {
   public:
    Slot(ConnectionLimiter* owner, std::string addr) : owner_(owner), addr_(std::move(addr)) {}
    ~Slot() { owner_->release(addr_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    ConnectionLimiter* owner_;
    std::string addr_;
  };

  enum class Verdict { kOk, kTooManyFromAddress, kFull };
  // Always counts the connection (so that the refusal itself is bounded by
  // the slot's life) and says whether it is within the limits.
  std::unique_ptr<Slot> Acquire(const std::string& addr, Verdict& verdict);
  int64_t Open() const;

 private:
  void release(const std::string& addr);
  const int64_t perAddress_, total_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> byAddr_;
  int64_t open_ = 0;
};

// A token bucket per address: `perMinute` creations, refilled evenly.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(int64_t perMinute) : perMinute_(perMinute) {}
  bool Allow(const std::string& addr, Clock::time_point now = Clock::now());
  // Forgets addresses whose bucket is full again.
  void Prune(Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  void refill(Bucket& b, Clock::time_point now) const;
  const int64_t perMinute_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace tolvek::server
