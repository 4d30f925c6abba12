// Control and relay messages: one JSON object in one WebSocket text message,
// written and read the same way by both peers and by the server.
//
// Writing: members in the order of the fields below; every member but "t" is
// left out when empty (empty string, unset boolean, zero "expiresAt", empty
// data). Strings use the program's fixed JSON escaping (base/json.h).
//
// Reading is lenient and gives a fresh message: member names match the
// fields in any ASCII letter case, members that name no field are ignored,
// of two members that match one field the later wins, and null counts as
// absent, both for a member and for the whole message (the text null reads
// as a message with every field empty). Text that is not one JSON value, a
// value that is neither an object nor null, and a member of the wrong type
// fail with an error that begins with "json: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvek::protocol {

struct ControlMessage {
  std::string T;        // "t": the kind, always written
  std::string Role;     // "role": kRoleSender or kRoleReceiver, in a greeting
  std::string Session;  // "session": the share identifier, in a greeting
  std::string Token;    // "token": the sender's bearer token
  std::string Auth;     // "auth": the receiver's authentication key, base64url
  std::string Peer;     // "peer": the server's identifier of one receiver
  std::string Secret;   // "secret": a receiver's relay secret from the server
  std::string To;       // "to"
  std::string From;     // "from": the receiver a forwarded message came from
  std::string Code;     // "code": the refusal or closing code
  std::optional<bool> Approved;      // "approved"; unset: not stated
  std::optional<bool> SenderOnline;  // "senderOnline"; unset: not stated
  int64_t ExpiresAt = 0;  // "expiresAt" of a join reply: Unix seconds; 0 for none
  std::string Data;       // "data": a raw JSON value, carried verbatim

  // Data is written as it is: it must already be JSON.
  std::string Encode() const;
  static Result<ControlMessage> Decode(std::string_view json);

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// Message kinds, the value of "t".
inline constexpr std::string_view kKindHello = "hello";  // first message on every connection
inline constexpr std::string_view kKindJoined = "joined";  // this server's join reply
inline constexpr std::string_view kKindPing = "ping";
inline constexpr std::string_view kKindPeerJoined = "peer-joined";
inline constexpr std::string_view kKindApprove = "approve";
inline constexpr std::string_view kKindReject = "reject";
inline constexpr std::string_view kKindApproved = "approved";
inline constexpr std::string_view kKindSenderOnline = "sender-online";
inline constexpr std::string_view kKindSenderOffline = "sender-offline";
inline constexpr std::string_view kKindSignal = "signal";
inline constexpr std::string_view kKindReady = "ready";    // the relay is joined
inline constexpr std::string_view kKindClosed = "closed";  // with a code: the server ends it

// The two values of "role".
inline constexpr std::string_view kRoleSender = "sender";
inline constexpr std::string_view kRoleReceiver = "receiver";

// The "data" of a receiver's "signal" that asks the sender to meet on the
// relay, exactly as it is written.
inline constexpr std::string_view kRelaySignal = R"({"kind":"relay"})";
// Whether the "data" of a "signal" is a JSON object whose member "kind"
// (any letter case, the later wins) is the string "relay".
bool IsRelaySignal(std::string_view data);

// The encoded form of {"t":"closed","code":code}.
std::string ClosedMessage(std::string_view code);

}  // namespace tolvek::protocol
