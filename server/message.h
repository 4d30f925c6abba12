// Control and relay messages as the server reads and writes them: one JSON
// object per WebSocket text message.
//
// Written members follow a fixed order (t, role, session, token, auth, peer,
// secret, to, from, code, approved, senderOnline, expiresAt, data) and every member but
// "t" is left out when empty. Read members match without regard to letter
// case; unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvek::server {

struct Message {
  std::string t;
  std::string role;
  std::string session;
  std::string token;
  std::string auth;
  std::string peer;
  std::string secret;
  std::string to;
  std::string from;
  std::string code;
  std::optional<bool> approved;
  std::optional<bool> senderOnline;
  int64_t expiresAt = 0;  // Unix seconds; 0 for none
  std::string data;  // raw JSON text, passed on verbatim
};

std::string EncodeMessage(const Message& m);
// {"t":"closed","code":code}
std::string ClosedMessage(std::string_view code);

// Decodes one message. Fails for text that is not one JSON object, and for
// members of the wrong type.
Result<Message> DecodeMessage(std::string_view text);

// The exact source text of the top-level member `name` of a JSON object
// (any letter case, the last match wins), or nullopt when absent. `text`
// must already be known to be valid JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

}  // namespace tolvek::server
