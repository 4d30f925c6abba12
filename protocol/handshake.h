// The peers' handshake and the record cipher it yields.
//
// Each side sends a 69-byte hello ("TK", version 1, its role, an ephemeral
// uncompressed P-256 public key) and reads the other's. Finish derives one
// AES-256-GCM key per direction from the ECDH secret, salted with the link's
// session key and bound to both hellos, and returns the Cipher that seals
// every later record with a per-direction counter as the nonce.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvek::protocol {

using Role = uint8_t;
constexpr Role RoleSender = 1;
constexpr Role RoleReceiver = 2;

constexpr size_t kHelloSize = 69;
constexpr size_t kTagSize = 16;

// "protocol: invalid handshake message"
extern const Error ErrInvalidHandshake;
// "protocol: record failed authentication"
extern const Error ErrRecordAuth;

// The record protection of one peer connection. No locking: Seal calls are
// serialised by the caller and each record is sent before the next Seal;
// Open has one caller at a time; one Seal and one Open may run together.
class Cipher {
 public:
  virtual ~Cipher() = default;

  // Seals data[0, len) in place and writes the 16-byte tag at data[len]:
  // the caller owns 16 spare bytes behind the plaintext. Returns len + 16.
  virtual size_t Seal(uint8_t* data, size_t len) = 0;
  // Seals a whole buffer in place; it grows by 16 bytes (without
  // reallocating when the caller reserved the room).
  void Seal(Bytes& record) {
    size_t n = record.size();
    record.resize(n + kTagSize);
    Seal(record.data(), n);
  }

  // Opens data[0, len) in place. Returns the plaintext length (len - 16),
  // or ErrRecordAuth with the receive counter unchanged.
  virtual Result<size_t> Open(uint8_t* data, size_t len) = 0;
  // Opens a whole buffer in place; on success it is cut to the plaintext.
  Error Open(Bytes& record) {
    auto n = Open(record.data(), record.size());
    if (!n) return n.error();
    record.resize(*n);
    return Error();
  }

  // Records sealed and opened so far: the nonces of the next ones.
  virtual uint64_t SendCount() const = 0;
  virtual uint64_t RecvCount() const = 0;
};

// One side of one handshake; made per connection and used for one Finish.
class Handshake {
 public:
  virtual ~Handshake() = default;
  // This side's 69-byte hello, to be sent unchanged.
  virtual const Bytes& Hello() const = 0;
  // Checks the peer's hello and derives the Cipher. A session key that is not
  // 32 bytes gives "protocol: session key must be 32 bytes" before the hello
  // is looked at; a refused hello gives ErrInvalidHandshake.
  virtual Result<std::unique_ptr<Cipher>> Finish(ByteView session, ByteView peerHello) = 0;
};

// A new key pair and hello for `role`; "protocol: unknown role" for a role
// other than RoleSender or RoleReceiver.
Result<std::unique_ptr<Handshake>> NewHandshake(Role role);

}  // namespace tolvek::protocol
