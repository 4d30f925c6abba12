// Internal to the protocol layer and its tests: the building blocks of the
// handshake and the record cipher. Other layers use handshake.h only.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/handshake.h"

namespace tolvek::protocol::internal {

constexpr size_t kNonceSize = 12;
constexpr size_t kPointSize = 65;

// AES-256-GCM under one key, for one direction. The OpenSSL context holds
// the expanded key from construction on; each record only sets its nonce.
class Aead {
 public:
  enum class Mode { kSeal, kOpen };
  // "protocol: AES-256-GCM key must be 32 bytes" for another key length;
  // an OpenSSL failure is returned as OpenSSL reports it.
  static Result<std::unique_ptr<Aead>> New(ByteView key, Mode mode);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts data[0, len) in place and writes the 16-byte tag at data[len].
  // Only for a kSeal instance. Aborts if OpenSSL fails on a set-up context.
  void Seal(const uint8_t* nonce, ByteView aad, uint8_t* data, size_t len);
  // Authenticates and decrypts data[0, len) in place, whose last 16 bytes
  // are the tag. On failure the front of the buffer is zeroed (no
  // unauthenticated plaintext is left behind) and false is returned. Only for
  // a kOpen instance.
  bool Open(const uint8_t* nonce, ByteView aad, uint8_t* data, size_t len);

 private:
  struct State;
  explicit Aead(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The 12-byte nonce of a record counter: 4 zero bytes, then the counter as
// 64-bit big-endian.
void Nonce(uint64_t counter, uint8_t* out);

// A Cipher over two 32-byte keys with the given starting counters (0 after a
// handshake; other values only to test the ends of the counter range).
Result<std::unique_ptr<Cipher>> NewCipher(ByteView sendKey, ByteView recvKey, uint64_t sendN = 0,
                                          uint64_t recvN = 0);

// The ECDH secret of a P-256 private scalar (big-endian, leading zero bytes
// allowed) and a peer point, the peer point checked exactly as Finish checks
// a hello's key: ErrInvalidHandshake unless it is a 65-byte uncompressed
// point on the curve. For known-answer tests.
Result<Bytes> SharedSecret(ByteView privateScalar, ByteView peerPoint);

// A Handshake whose key pair is the given P-256 private scalar instead of a
// fresh one: the whole key schedule can then be checked against fixed bytes.
// For known-answer tests only; real handshakes use NewHandshake.
Result<std::unique_ptr<Handshake>> NewHandshakeWithKey(Role role, ByteView privateScalar);

}  // namespace tolvek::protocol::internal
