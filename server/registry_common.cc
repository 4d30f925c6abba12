/*
 * Validates create requests and encodes control messages. Each message builder starts from kind,
 * which sets the type, then fills in its own fields and encodes the result.
 */
#include "server/registry_common.h"

#include "base/text.h"
#include "protocol/control.h"

namespace tolvek::server {

using protocol::ControlMessage;

// The format checks come first, so a malformed request gets "bad-request" even when its invitation
// is wrong too.
Result<ShareTerms> CheckCreate(const CreateRequest& req, const ShareLimits& limits) {
  auto auth = Base64URLDecode(req.auth);
  if (!auth || auth->size() != 32) return NewServerError("bad-request");
  if (req.maxReceivers < 1 || req.ttlSeconds < 0) return NewServerError("bad-request");
  if (!limits.invites.empty()) {
    bool ok = false;
    // Compares against every code without stopping at a match, so the time taken does not show
    // which one matched. An empty invitation never matches.
    for (const auto& code : limits.invites) ok |= ConstantTimeEqual(code, req.invite);
    if (!ok) return NewServerError("invite");
  }
  ShareTerms t;
  t.auth = std::move(*auth);
  t.ttl = limits.defaultTTL;
  if (req.ttlSeconds > 0) {
    int64_t maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(limits.maxTTL).count();
    // Compared in seconds before any conversion, because a huge request could overflow when turned
    // into milliseconds. With a limit of 604800 seconds, 3600 is kept and 700000 becomes the
    // limit.
    t.ttl = req.ttlSeconds >= maxSeconds ? limits.maxTTL : std::chrono::seconds(req.ttlSeconds);
  }
  return t;
}

namespace {

ControlMessage kind(std::string_view t) {
  ControlMessage m;
  m.T = std::string(t);
  return m;
}

}  // namespace

std::string KindMessage(std::string_view t) { return kind(t).Encode(); }

std::string PeerJoinedMessage(std::string_view peer, bool approved) {
  ControlMessage m = kind(protocol::kKindPeerJoined);
  m.Peer = std::string(peer);
  m.Approved = approved;
  return m.Encode();
}

std::string ReceiverJoinedMessage(std::string_view peer, std::string_view secret, bool approved,
                                  bool senderOnline, int64_t expiresAt) {
  ControlMessage m = kind(protocol::kKindJoined);
  m.Peer = std::string(peer);
  m.Secret = std::string(secret);
  m.Approved = approved;
  m.SenderOnline = senderOnline;
  m.ExpiresAt = expiresAt;
  return m.Encode();
}

std::string SignalMessage(std::string_view from, std::string_view data) {
  ControlMessage m = kind(protocol::kKindSignal);
  m.From = std::string(from);
  m.Data = std::string(data);
  return m.Encode();
}

}  // namespace tolvek::server
