/*
 * Turns client addresses into the keys that limits are counted by, and keeps those counts.
 * OriginRules finds the client in a forwarding header and renders an address and its network
 * prefix as strings; ConnectionLimiter counts open slots by both strings and in total, while
 * RateLimiter keeps a token bucket per key. IPv4-mapped IPv6 addresses are unmapped first, so that
 * one client is not counted under two spellings.
 */
#include "server/limits.h"

#include <algorithm>
#include <array>

namespace tolvek::server {
namespace {

// The first `bits` bits of the address's bytes, the rest zero.
template <size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> b, int bits) {
  for (size_t i = 0; i < N; i++) {
    // For 20 bits the bytes keep 8, 8, 4 and then 0 bits; keeping 4 shifts 0xff00 to 0x0ff0, whose
    // low byte 0xf0 is the mask.
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    b[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  return b;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<IpAddress> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

}  // namespace

IpAddress Unmapped(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool Network::Contains(const IpAddress& addr) const {
  IpAddress a = Unmapped(addr);
  // Families never match each other, so even an IPv4 network of length 0 contains no IPv6 address.
  if (a.is_v4() != base.is_v4()) return false;
  // Masking both sides lets a network be written with host bits set.
  if (a.is_v4()) return masked(a.to_v4().to_bytes(), bits) == masked(base.to_v4().to_bytes(), bits);
  return masked(a.to_v6().to_bytes(), bits) == masked(base.to_v6().to_bytes(), bits);
}

Result<std::vector<Network>> ParseNetworks(std::string_view text) {
  std::vector<Network> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty items are skipped, so a trailing comma is accepted, but one bad item rejects the whole
    // list.
    if (item.empty()) continue;
    std::string_view addr = item.substr(0, item.find('/'));
    auto a = parseAddress(addr);
    if (!a) return Error::New("not an address: " + std::string(item));
    // A bare address is a network of one host. The maximum follows the unmapped form: an
    // IPv4-mapped address allows at most 32.
    Network n{*a, a->is_v4() ? 32 : 128};
    if (addr.size() < item.size()) {
      std::string_view len = item.substr(addr.size() + 1);
      int bits = 0;
      bool ok = !len.empty() && len.size() <= 3;
      for (char c : len) {
        ok = ok && c >= '0' && c <= '9';
        bits = bits * 10 + (c - '0');
      }
      if (!ok || bits > n.bits) return Error::New("not a prefix length: " + std::string(item));
      n.bits = bits;
    }
    out.push_back(n);
  }
  return out;
}

// With a v4_ of 24, two clients that differ in the last byte get different addresses but share one
// prefix.
Origin OriginRules::Of(const IpAddress& addr) const {
  IpAddress a = Unmapped(addr);
  Origin o;
  o.addr = a.to_string();
  if (a.is_v4()) {
    o.prefix = boost::asio::ip::make_address_v4(masked(a.to_v4().to_bytes(), v4_)).to_string() + "/" +
               std::to_string(v4_);
  } else {
    o.prefix = boost::asio::ip::make_address_v6(masked(a.to_v6().to_bytes(), v6_)).to_string() + "/" +
               std::to_string(v6_);
  }
  return o;
}

bool OriginRules::Trusted(const IpAddress& a) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [&](const Network& n) { return n.Contains(a); });
}

std::optional<IpAddress> OriginRules::Forwarded(std::string_view header) const {
  // Each proxy appends the address it got the request from: walk from the
  // right past our own proxies; the first other entry is the client.
  for (;;) {
    size_t comma = header.rfind(',');
    std::string_view item = trim(comma == std::string_view::npos ? header : header.substr(comma + 1));
    if (item.empty()) return std::nullopt;
    auto a = parseAddress(item);
    if (!a) return std::nullopt;
    // For "C, P1, P2" with both P entries trusted, the walk passes P2 and P1 and returns C. If all
    // entries are trusted, the leftmost is returned; an empty or unreadable entry on the way
    // yields nullopt.
    if (!Trusted(*a) || comma == std::string_view::npos) return a;
    header = header.substr(0, comma);
  }
}

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::Acquire(const Origin* o, Verdict& verdict) {
  auto slot = std::make_unique<Slot>(this);
  {
    // The lock ends with this block because attach and Open lock the same non-recursive mutex.
    std::lock_guard lock(mu_);
    open_++;
  }
  // The new slot is already counted, hence > and not >=: with a total of 100, the 100th is
  // accepted and the 101st is full.
  verdict = o ? attach(*slot, *o) : (Open() > total_ ? Verdict::kFull : Verdict::kOk);
  return slot;
}

ConnectionLimiter::Verdict ConnectionLimiter::attach(Slot& s, const Origin& o) {
  std::lock_guard lock(mu_);
  // A slot is charged to one origin once; attaching again changes no count.
  if (s.origin_) return Verdict::kOk;
  int64_t& a = byAddr_[o.addr];
  int64_t& p = byPrefix_[o.prefix];
  Verdict v = Verdict::kOk;
  // The slot itself is already in open_.
  if (a >= perAddress_) {
    v = Verdict::kTooManyFromAddress;
  } else if (p >= perPrefix_) {
    v = Verdict::kTooManyFromPrefix;
  } else if (open_ > total_) {
    v = Verdict::kFull;
  }
  // A refused slot is counted too, which lets release undo the same steps whatever the verdict
  // was.
  a++;
  p++;
  s.origin_ = o;
  return v;
}

int64_t ConnectionLimiter::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void ConnectionLimiter::release(Slot& s) {
  std::lock_guard lock(mu_);
  open_--;
  if (!s.origin_) return;
  auto drop = [](std::map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    // Erasing at zero keeps the maps from growing with clients that have left.
    if (it != m.end() && --it->second <= 0) m.erase(it);
  };
  drop(byAddr_, s.origin_->addr);
  drop(byPrefix_, s.origin_->prefix);
}

void RateLimiter::refill(Bucket& b, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  // At 30 per minute, 4 seconds add 2 tokens; the cap is one minute's worth.
  b.tokens = std::min(b.perMinute, b.tokens + elapsed * b.perMinute / 60.0);
  b.last = now;
}

bool RateLimiter::AllowAll(std::initializer_list<std::pair<std::string_view, int64_t>> keys,
                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Bucket*> found;
  bool ok = true;
  for (const auto& [key, perMinute] : keys) {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      double rate = static_cast<double>(perMinute);
      // A new key starts with a full bucket, and its rate stays as first given while the bucket
      // exists.
      it = buckets_.emplace(std::string(key), Bucket{rate, rate, now}).first;
    } else {
      refill(it->second, now);
    }
    // The pointers are used after later insertions, so buckets_ must keep its elements in place.
    found.push_back(&it->second);
    ok = ok && it->second.tokens >= 1.0;
  }
  if (!ok) return false;
  // Tokens are taken after all keys have passed, so a refused call costs none of them anything.
  for (Bucket* b : found) b->tokens -= 1.0;
  return true;
}

void RateLimiter::Prune(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    // A full bucket holds no record of recent use, and AllowAll creates a full one for an absent
    // key.
    if (it->second.tokens >= it->second.perMinute) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvek::server
