// The link secret and the two keys derived from it.
//
// The secret travels only in the link's fragment. From it (and an optional
// password) both sides derive Auth, the only key the server is shown, and
// Session, which salts the peers' handshake and never leaves either device.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvek::protocol {

constexpr size_t kSecretSize = 32;
constexpr size_t kKeySize = 32;
constexpr int kPasswordIterations = 600000;

struct Keys {
  Bytes Auth;     // 32 bytes, shown to the server
  Bytes Session;  // 32 bytes, salts the handshake
};

// 32 bytes from the system's cryptographic random source. If the source
// fails, the program stops at once with
// "protocol: system random source failed: " and the source's message.
Bytes NewLinkSecret();

// Fills `out` from the system's random source; the same stop on failure.
void MustRandom(uint8_t* out, size_t n);

// With a non-empty password the input keying material is
// PBKDF2-HMAC-SHA-256(password, salt = secret, 600,000 iterations, 32 bytes);
// with an empty one it is the secret itself. Auth and Session are
// HKDF-SHA-256 of it with no salt and the infos "tolvek/1 auth" and
// "tolvek/1 session". A secret that is not 32 bytes gives
// "protocol: link secret must be 32 bytes".
Result<Keys> DeriveKeys(ByteView secret, std::string_view password);

// Building blocks, also used by the handshake.
Result<Bytes> HKDF(ByteView ikm, ByteView salt, ByteView info, size_t length);
Result<Bytes> PBKDF2(std::string_view password, ByteView salt, int iterations, size_t length);

}  // namespace tolvek::protocol
