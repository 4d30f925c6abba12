// Limits by source: open connections and share creations, counted per
// address and per network prefix, with a global cap as the last line.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace tolvek::server {

using IpAddress = boost::asio::ip::address;

// Where a client comes from, as the limits count it.
struct Origin {
  std::string addr;    // the address as text: 192.0.2.7, 2001:db8::1
  std::string prefix;  // its network: 192.0.2.0/24, 2001:db8::/64
};

// An address with a prefix length: one address when the length is full.
struct Network {
  IpAddress base;
  int bits = 0;
  bool Contains(const IpAddress& a) const;
};

// Parses "10.0.0.1, 10.1.0.0/16, ::1" (empty text: no networks).
Result<std::vector<Network>> ParseNetworks(std::string_view text);

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is counted as IPv4.
IpAddress Unmapped(const IpAddress& a);

// Turns addresses into origins, and finds the client behind a trusted proxy.
class OriginRules {
 public:
  OriginRules(int ipv4Prefix, int ipv6Prefix, std::vector<Network> trusted)
      : v4_(ipv4Prefix), v6_(ipv6Prefix), trusted_(std::move(trusted)) {}
  Origin Of(const IpAddress& a) const;
  bool Trusted(const IpAddress& a) const;
  // The client's address from an X-Forwarded-For value on a connection from
  // a trusted proxy: the last entry that is not itself a trusted proxy.
  // nullopt when the header is missing or its entry does not parse.
  std::optional<IpAddress> Forwarded(std::string_view header) const;

 private:
  int v4_, v6_;
  std::vector<Network> trusted_;
};

// Counts open connections per address, per prefix and in all. Thread-safe.
class ConnectionLimiter {
 public:
  ConnectionLimiter(int64_t perAddress, int64_t perPrefix, int64_t total)
      : perAddress_(perAddress), perPrefix_(perPrefix), total_(total) {}
  ConnectionLimiter(int64_t perAddress, int64_t total) : ConnectionLimiter(perAddress, total, total) {}

  enum class Verdict { kOk, kTooManyFromAddress, kTooManyFromPrefix, kFull };

  // Holds one connection's place until destroyed.
  class Slot {
   public:
    explicit Slot(ConnectionLimiter* owner) : owner_(owner) {}
    ~Slot() { owner_->release(*this); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Counts the connection for `o` too, when it was counted in the total
    // only (a connection from a trusted proxy, once its client is known).
    Verdict Attach(const Origin& o) { return owner_->attach(*this, o); }

   private:
    friend class ConnectionLimiter;
    ConnectionLimiter* owner_;
    std::optional<Origin> origin_;
  };

  // Always counts the connection (so that the refusal itself is bounded by
  // the slot's life) and says whether it is within the limits. Without an
  // origin it counts in the total only.
  std::unique_ptr<Slot> Acquire(const Origin* o, Verdict& verdict);
  std::unique_ptr<Slot> Acquire(const std::string& addr, Verdict& verdict) {
    Origin o{addr, addr};
    return Acquire(&o, verdict);
  }
  int64_t Open() const;

 private:
  Verdict attach(Slot& s, const Origin& o);
  void release(Slot& s);
  const int64_t perAddress_, perPrefix_, total_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> byAddr_, byPrefix_;
  int64_t open_ = 0;
};

// Token buckets by key, each refilled evenly at its own rate per minute.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(int64_t perMinute = 0) : perMinute_(perMinute) {}
  bool Allow(const std::string& key, Clock::time_point now = Clock::now()) {
    return AllowAll({{key, perMinute_}}, now);
  }
  // Takes one token from the bucket of every key (with that key's rate per
  // minute), or none at all when any bucket is empty.
  bool AllowAll(std::initializer_list<std::pair<std::string_view, int64_t>> keys,
                Clock::time_point now = Clock::now());
  // Forgets keys whose bucket is full again.
  void Prune(Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    double perMinute;
    Clock::time_point last;
  };
  static void refill(Bucket& b, Clock::time_point now);
  const int64_t perMinute_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace tolvek::server
