/*
 * Keeps the shares of one server in a single in-process map, where one mutex makes each public
 * call atomic. Create adds a share with no sender; control connections then join, exchange notices
 * through their mailboxes and leave, while relay connections are only recorded so that they can be
 * ended. Delete, Sweep and EndAll all finish in endLocked, which removes the share and ends its
 * mailboxes. Beside the map run pending counts per origin, which must change each time a share
 * gains or loses its sender.
 */
#include "server/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/text.h"
#include "protocol/control.h"
#include "server/registry_common.h"

namespace tolvek::server {

// Aborts when no randomness is to be had, so callers get no error to handle and no token is ever
// made from an unfilled buffer.
std::string RandomToken(size_t bytes) {
  Bytes b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("tolvek-server: the system's random source failed\n", stderr);
    std::abort();
  }
  return Base64URLEncode(b);
}

// Two empty strings do not match, so a missing secret cannot pass as equal. The early return shows
// only that the lengths differ; the contents are compared in time that does not depend on where
// they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Receiver {
  // Join order. The map holding receivers is sorted by their random identifiers and cannot give
  // it.
  uint64_t seq = 0;
  std::string secret;
  bool approved = false;
  std::shared_ptr<Mailbox> box;
};

struct Share {
  std::string auth;  // the raw 32-byte key
  std::string token;
  int64_t maxReceivers = 1;
  bool requireApproval = false;
  bool password = false;
  // Wall clock, because clients are told this moment as Unix seconds; offlineSince is steady, so a
  // change of the system's time does not stretch or cut the grace period.
  SystemTime expires;
  // Means something only while `sender` is null. Create sets it too, so a sender that never
  // connects loses the share after the same grace.
  SteadyTime offlineSince;
  std::shared_ptr<Mailbox> sender;
  std::map<std::string, Receiver, std::less<>> receivers;
  std::vector<std::shared_ptr<Mailbox>> relays;
  std::string originAddr, originPrefix;
};

class MemoryRegistry final : public Registry {
 public:
  explicit MemoryRegistry(ShareLimits limits) : limits_(std::move(limits)) {}

  Result<CreatedShare> Create(const CreateRequest& req) override {
    auto terms = CheckCreate(req, limits_);
    if (!terms) return terms.error();
    Share s;
    s.auth.assign(terms->auth.begin(), terms->auth.end());
    s.token = RandomToken(kTokenBytes);
    // A request above the server's limit is lowered, not refused: 500 with a limit of 100 gives
    // 100. CheckCreate has already refused values below 1.
    s.maxReceivers = std::min(req.maxReceivers, limits_.maxReceivers);
    s.requireApproval = req.requireApproval;
    s.password = req.password;
    s.expires = std::chrono::system_clock::now() + terms->ttl;
    s.offlineSince = std::chrono::steady_clock::now();

    s.originAddr = req.originAddr;
    s.originPrefix = req.originPrefix;

    std::lock_guard lock(mu_);
    // Read under the same lock that guards the insertion, so no share can appear once StopCreating
    // has returned.
    if (stopped_) return NewServerError("closed");
    // Per address, per prefix, and the whole server last.
    if (pendingOf(pendingByAddr_, s.originAddr) >= limits_.maxPendingPerAddr ||
        pendingOf(pendingByPrefix_, s.originPrefix) >= limits_.maxPendingPerPrefix ||
        static_cast<int64_t>(shares_.size()) >= limits_.maxShares) {
      // With a cap of 3, a third pending share is accepted at a count of 2 and a fourth is refused
      // at 3.
      return NewServerError("busy");
    }
    std::string id;
    do {
      id = RandomToken(kIdBytes);
    } while (shares_.count(id));
    CreatedShare out;
    out.id = id;
    out.senderToken = s.token;
    out.expiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(s.expires.time_since_epoch()).count();
    // Must come before the move below, since it reads the origin strings out of `s`.
    pending(s, +1);
    shares_.emplace(id, std::move(s));
    return out;
  }

  Error Delete(std::string_view id, std::string_view token) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return NewServerError("not-found");
    if (!ConstantTimeEqual(it->second.token, token)) return NewServerError("auth");
    endLocked(it, "not-found");
    return Error();
  }

  Error JoinSender(std::string_view id, std::string_view token,
                   std::shared_ptr<Mailbox> box) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return NewServerError("not-found");
    Share& s = it->second;
    if (!ConstantTimeEqual(s.token, token)) return NewServerError("auth");
    bool wasOnline = s.sender != nullptr;
    // The receivers and relay connections stay. When the replaced connection later calls
    // LeaveSender, its mailbox is no longer the current one and the call does nothing.
    if (wasOnline) s.sender->End("replaced");
    if (!wasOnline) pending(s, -1);
    s.sender = box;
    box->Deliver(KindMessage(protocol::kKindJoined));
    // Replays receivers in join order: if "aa" has seq 9 and "zz" has seq 4, the map yields "aa"
    // first but the sender hears of "zz" first. The key pointers stay valid because the map does
    // not change under the lock.
    std::vector<std::pair<uint64_t, const std::string*>> order;
    for (const auto& [peer, r] : s.receivers) order.emplace_back(r.seq, &peer);
    std::sort(order.begin(), order.end());
    for (const auto& [seq, peer] : order) {
      box->Deliver(PeerJoinedMessage(*peer, s.receivers.find(*peer)->second.approved));
    }
    // After a replacement the receivers were never told "sender-offline", so they need no
    // "sender-online".
    if (!wasOnline) {
      std::string online = KindMessage(protocol::kKindSenderOnline);
      for (auto& [peer, r] : s.receivers) r.box->Deliver(online);
    }
    return Error();
  }

  void LeaveSender(std::string_view id, const Mailbox* box) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end() || it->second.sender.get() != box) return;
    Share& s = it->second;
    s.sender.reset();
    // No cap is checked here, so departures can push an origin's count past its limit; Create then
    // refuses until it falls below again.
    pending(s, +1);
    s.offlineSince = std::chrono::steady_clock::now();
    std::string offline = KindMessage(protocol::kKindSenderOffline);
    for (auto& [peer, r] : s.receivers) r.box->Deliver(offline);
  }

  Result<std::string> JoinReceiver(std::string_view id, std::string_view auth,
                                   std::shared_ptr<Mailbox> box) override {
    auto key = Base64URLDecode(auth);
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return NewServerError("not-found");
    Share& s = it->second;
    // A key that failed to decode is reported only now, so an unknown share gives "not-found"
    // whatever the key. The sizes must match before the comparison, which reads that many bytes
    // from both.
    if (!key || key->size() != s.auth.size() ||
        CRYPTO_memcmp(key->data(), s.auth.data(), s.auth.size()) != 0) {
      return NewServerError("auth");
    }
    // Receivers still waiting for approval take up places too.
    if (static_cast<int64_t>(s.receivers.size()) >= s.maxReceivers) {
      return NewServerError("exhausted");
    }
    std::string peer;
    do {
      peer = RandomToken(kPeerBytes);
    } while (s.receivers.count(peer));
    Receiver r;
    r.seq = ++seq_;
    r.secret = RandomToken(kSecretBytes);
    r.approved = !s.requireApproval;
    r.box = box;
    // With when the link ends, so that a receiver waiting for an absent
    // sender can say how long it may wait.
    box->Deliver(ReceiverJoinedMessage(
        peer, r.secret, r.approved, s.sender != nullptr,
        std::chrono::duration_cast<std::chrono::seconds>(s.expires.time_since_epoch()).count()));
    if (s.sender) s.sender->Deliver(PeerJoinedMessage(peer, r.approved));
    s.receivers.emplace(peer, std::move(r));
    return peer;
  }

  void LeaveReceiver(std::string_view id, std::string_view peer) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return;
    auto r = it->second.receivers.find(peer);
    if (r != it->second.receivers.end()) it->second.receivers.erase(r);
  }

  // Approving twice sends one "approved" message. Refusing also works on a receiver approved
  // earlier, and frees its place.
  void Decide(std::string_view id, const Mailbox* box, std::string_view peer,
              bool approve) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end() || it->second.sender.get() != box) return;
    auto r = it->second.receivers.find(peer);
    if (r == it->second.receivers.end()) return;
    if (approve) {
      if (!r->second.approved) {
        r->second.approved = true;
        r->second.box->Deliver(KindMessage(protocol::kKindApproved));
      }
      return;
    }
    r->second.box->End("rejected");
    it->second.receivers.erase(r);
  }

  // True means the signal was handed to the sender's mailbox, not that the client received it.
  bool Signal(std::string_view id, std::string_view peer, std::string_view data) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end() || !it->second.sender) return false;
    auto r = it->second.receivers.find(peer);
    if (r == it->second.receivers.end() || !r->second.approved) return false;
    it->second.sender->DeliverSignal(SignalMessage(peer, data));
    return true;
  }

  Error WatchRelaySender(std::string_view id, std::string_view token,
                         std::shared_ptr<Mailbox> box) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return NewServerError("not-found");
    if (!ConstantTimeEqual(it->second.token, token)) return NewServerError("auth");
    it->second.relays.push_back(std::move(box));
    return Error();
  }

  Error WatchRelayReceiver(std::string_view id, std::string_view peer, std::string_view secret,
                           std::shared_ptr<Mailbox> box) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return NewServerError("not-found");
    auto r = it->second.receivers.find(peer);
    // An unknown peer and a wrong secret look the same to the client.
    if (r == it->second.receivers.end() || !ConstantTimeEqual(r->second.secret, secret)) {
      return NewServerError("auth");
    }
    // Checked after the secret, so only the holder of the right secret learns that approval is
    // pending.
    if (!r->second.approved) return NewServerError("not-approved");
    it->second.relays.push_back(std::move(box));
    return Error();
  }

  // Matches by mailbox address, so the caller must pass the same object it registered.
  void Unwatch(std::string_view id, const Mailbox* box) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(id);
    if (it == shares_.end()) return;
    auto& v = it->second.relays;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == box; }),
            v.end());
  }

  // Expiry ends a share even with its sender connected; the grace applies only without one. With a
  // grace of 300 seconds, a share offline for 299 stays and one offline for 300 ends. The other
  // methods do not look at the expiry, so a share lasts until a sweep removes it.
  int Sweep() override {
    auto now = std::chrono::system_clock::now();
    auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    int ended = 0;
    for (auto it = shares_.begin(); it != shares_.end();) {
      const Share& s = it->second;
      bool expired = now >= s.expires;
      bool abandoned = !s.sender && steadyNow - s.offlineSince >= limits_.senderGrace;
      // Taken first because endLocked erases `it`, and `s` with it; erasing from a map leaves
      // other iterators valid.
      auto next = std::next(it);
      if (expired || abandoned) {
        endLocked(it, "not-found");
        ended++;
      }
      it = next;
    }
    return ended;
  }

  void StopCreating() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

  // Does not itself refuse new shares: call StopCreating first, or a Create may add one
  // afterwards.
  void EndAll(const std::string& code) override {
    std::lock_guard lock(mu_);
    while (!shares_.empty()) endLocked(shares_.begin(), code);
  }

  RegistryStats Stats() override {
    std::lock_guard lock(mu_);
    RegistryStats st;
    st.shares = static_cast<int64_t>(shares_.size());
    for (const auto& [id, s] : shares_) {
      st.sendersOnline += s.sender ? 1 : 0;
      st.receivers += static_cast<int64_t>(s.receivers.size());
    }
    return st;
  }

 private:
  using Map = std::map<std::string, Share, std::less<>>;

  // An unknown origin and one with no entry both count as 0.
  static int64_t pendingOf(const std::map<std::string, int64_t, std::less<>>& m, const std::string& key) {
    if (key.empty()) return 0;
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }

  // Counts a share without a connected sender in (+1) or out (-1).
  void pending(const Share& s, int delta) {
    for (auto [m, key] : {std::pair{&pendingByAddr_, &s.originAddr}, std::pair{&pendingByPrefix_, &s.originPrefix}}) {
      if (key->empty()) continue;
      // Entries that fall to 0 are erased, so the maps hold only origins with pending shares and
      // do not grow with every address seen.
      auto it = m->try_emplace(*key, 0).first;
      it->second += delta;
      if (it->second <= 0) m->erase(it);
    }
  }

  // The caller holds mu_, and `it` is invalid afterwards. The share is moved out first so that its
  // mailboxes outlive the erased entry until each has been ended. Only a share without a sender is
  // still in the pending counts, hence the condition.
  void endLocked(Map::iterator it, const std::string& code) {
    Share s = std::move(it->second);
    shares_.erase(it);
    if (!s.sender) pending(s, -1);
    if (s.sender) s.sender->End(code);
    for (auto& [peer, r] : s.receivers) r.box->End(code);
    for (auto& box : s.relays) box->End(code);
  }

  const ShareLimits limits_;
  std::mutex mu_;
  Map shares_;
  // Invariant: each count is the number of shares from that origin whose `sender` is null.
  std::map<std::string, int64_t, std::less<>> pendingByAddr_, pendingByPrefix_;
  // Shared by all shares and never reset, so numbers within one share rise but may have gaps.
  uint64_t seq_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Registry> NewMemoryRegistry(ShareLimits limits) {
  return std::make_unique<MemoryRegistry>(std::move(limits));
}

}  // namespace tolvek::server
