// The shares a server knows of, and who is connected to each.
//
// All state lives behind Registry so that a shared store can take the place
// of the in-memory one when one machine is not enough. Connections take part
// through Mailbox: the registry hands every message for a connection to its
// mailbox while holding its own lock, so each connection sees messages in
// the order the registry decided them (the join reply always first).
//
// Failures are ServerError values whose code is the refusal code the client
// sees ("not-found", "auth", "exhausted", "busy", "invite", ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/redis.h"

namespace tolvek::server {

// One connection as the registry sees it. Both calls may come from any
// thread and must not block; the connection acts on them in call order.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // Queue one text message (a JSON object) for the client; it must arrive,
  // or the connection ends.
  virtual void Deliver(std::string json) = 0;
  // Queue a forwarded signal, which the connection may drop when its client
  // is not reading.
  virtual void DeliverSignal(std::string json) { Deliver(std::move(json)); }
  // The connection's purpose has ended: say "closed" with `code` where the
  // connection still speaks messages, then close it.
  virtual void End(std::string code) = 0;
  // The server can no longer serve the connection (it lost its share
  // store): close it without "closed", as a broken connection, so that the
  // client's own retries bring it back, through another node or later.
  // `reason` is for the log only.
  virtual void Drop(std::string reason) {
    (void)reason;
    End("closed");
  }
};

struct ShareLimits {
  std::chrono::milliseconds defaultTTL{std::chrono::hours(24)};
  std::chrono::milliseconds maxTTL{std::chrono::hours(24 * 7)};
  std::chrono::milliseconds senderGrace{std::chrono::minutes(5)};
  int64_t maxReceivers = 100;
  int64_t maxShares = 10000;
  // Shares without a connected sender, counted by where they were created.
  int64_t maxPendingPerAddr = INT64_MAX;
  int64_t maxPendingPerPrefix = INT64_MAX;
  std::vector<std::string> invites;  // empty: no invitation needed
};

struct CreateRequest {
  std::string auth;  // base64url of the 32-byte authentication key
  int64_t maxReceivers = 1;
  int64_t ttlSeconds = 0;
  bool password = false;
  bool requireApproval = false;
  std::string invite;
  // Where the request came from (empty: not counted by origin).
  std::string originAddr, originPrefix;
};

struct CreatedShare {
  std::string id;
  std::string senderToken;
  int64_t expiresAt = 0;  // Unix seconds
};

struct RegistryStats {
  int64_t shares = 0;
  int64_t sendersOnline = 0;
  int64_t receivers = 0;
  // With a shared store: shares and sendersOnline count the whole store,
  // receivers this node's connections.
  bool store = false;
  bool storeUp = false;
  int64_t storeCalls = 0, storeErrors = 0, storeMicros = 0;
  int64_t crossNodeMessages = 0;  // events for this node's connections sent by another node
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Checks the request and registers a new share ("bad-request", "invite",
  // "busy", "closed"). "busy" also when the request's address or prefix
  // already has as many shares without a connected sender as it may.
  virtual Result<CreatedShare> Create(const CreateRequest& req) = 0;
  // Ends the share for its sender ("not-found", "auth"); its connections get
  // "closed" "not-found".
  virtual Error Delete(std::string_view id, std::string_view token) = 0;

  // The sender's control connection. On success the join reply, then a
  // "peer-joined" for every receiver already there, go to `box`, and the
  // receivers hear "sender-online". A sender already connected is replaced.
  virtual Error JoinSender(std::string_view id, std::string_view token,
                           std::shared_ptr<Mailbox> box) = 0;
  virtual void LeaveSender(std::string_view id, const Mailbox* box) = 0;

  // A receiver's control connection ("not-found", "auth", "exhausted"). On
  // success its join reply goes to `box` and the sender (when online) hears
  // "peer-joined". Returns the receiver's peer identifier.
  virtual Result<std::string> JoinReceiver(std::string_view id, std::string_view auth,
                                           std::shared_ptr<Mailbox> box) = 0;
  // The receiver left: its place is free again.
  virtual void LeaveReceiver(std::string_view id, std::string_view peer) = 0;

  // The sender's decision on a waiting receiver; ignored unless `box` is the
  // share's current sender and the receiver is there.
  virtual void Decide(std::string_view id, const Mailbox* box, std::string_view peer,
                      bool approve) = 0;
  // An admitted receiver's signal, forwarded to the sender with "from".
  // Returns false when it was not forwarded (not admitted, sender offline).
  virtual bool Signal(std::string_view id, std::string_view peer, std::string_view data) = 0;

  // Relay connections: checked against the share and watched, so that the end
  // of the share ends them too ("not-found", "auth", "not-approved").
  virtual Error WatchRelaySender(std::string_view id, std::string_view token,
                                 std::shared_ptr<Mailbox> box) = 0;
  virtual Error WatchRelayReceiver(std::string_view id, std::string_view peer,
                                   std::string_view secret, std::shared_ptr<Mailbox> box) = 0;
  virtual void Unwatch(std::string_view id, const Mailbox* box) = 0;

  // Ends shares that expired or whose sender stayed offline past the grace
  // period. Returns how many ended.
  virtual int Sweep() = 0;
  // Refuse new shares from now on ("closed").
  virtual void StopCreating() = 0;
  // Ends every share with `code` (when the server stops).
  virtual void EndAll(const std::string& code) = 0;

  virtual RegistryStats Stats() = 0;
  // Whether the registry can serve: its store answers. An error says why.
  virtual Error Healthy() { return Error(); }
  // The shared store's client, for other parts of the server that keep
  // their own records there (keys outside "tolvek:s:", "tolvek:r:", ... of
  // the registry); nullptr with the memory registry.
  virtual RedisClient* Store() { return nullptr; }
};

// Failures of the store itself (unreachable, timed out) are plain errors,
// not ServerError: they say nothing about the share.
std::unique_ptr<Registry> NewMemoryRegistry(ShareLimits limits);
// The shares in Redis, shared by every node that uses the same store. The
// share cap counts the whole store, and so do the pending caps per address
// and prefix; connections, rates and relays are per node.
std::unique_ptr<Registry> NewRedisRegistry(ShareLimits limits, RedisOptions opts);

// Helpers shared by the server: cryptographic random identifiers and
// constant-time comparison.
std::string RandomToken(size_t bytes);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tolvek::server
