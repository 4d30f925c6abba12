// What the two registries (in memory, and in Redis) share: the sizes of
// what they hand out, the checks of a new share before either looks at its
// shares, and the control messages they hand to connections, encoded. For
// registry.cc and registry_redis.cc; the rest of the server goes through
// Registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "server/registry.h"

namespace tolvek::server {

// Random bytes behind each identifier and secret (base64url characters in
// the comments).
constexpr size_t kIdBytes = 12;      // 16 characters
constexpr size_t kTokenBytes = 32;   // 43 characters
constexpr size_t kPeerBytes = 9;     // 12 characters
constexpr size_t kSecretBytes = 32;  // 43 characters

// A create request that may go on: the raw 32-byte authentication key and
// the share's time to live (the default for 0, at most the limit).
struct ShareTerms {
  Bytes auth;
  std::chrono::milliseconds ttl{0};
};
// "bad-request" for a key that is not 32 bytes of base64url, fewer than one
// receiver or a negative time to live; "invite" when invitations are needed
// and the request has none of them.
Result<ShareTerms> CheckCreate(const CreateRequest& req, const ShareLimits& limits);

// A message that is only its kind: "joined" for the sender,
// "sender-online", "sender-offline", "approved" for receivers.
std::string KindMessage(std::string_view kind);
// "peer-joined" for the sender.
std::string PeerJoinedMessage(std::string_view peer, bool approved);
// A receiver's join reply; `expiresAt` is when the share ends, in Unix
// seconds.
std::string ReceiverJoinedMessage(std::string_view peer, std::string_view secret, bool approved,
                                  bool senderOnline, int64_t expiresAt);
// A receiver's signal as the sender gets it.
std::string SignalMessage(std::string_view from, std::string_view data);

}  // namespace tolvek::server
