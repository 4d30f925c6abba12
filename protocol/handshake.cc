/*
 * Runs a two-message key agreement on the P-256 curve and protects the records that follow with
 * AES-256-GCM. Each side makes a handshake, sends its hello with a public point, and passes the
 * peer's hello with the shared session key to Finish. Finish derives an ECDH secret, hashes both
 * hellos and expands the result into one key per direction. The resulting cipher works in place
 * and takes its nonces from two counters that are not sent, so records must be opened in the order
 * they were sealed.
 */
#include "protocol/handshake.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "protocol/handshake_internal.h"
#include "protocol/keys.h"
#include "protocol/openssl_util.h"
#include "protocol/records.h"

namespace tolvek::protocol {

// One error serves a malformed hello, a point that is not accepted and a failed ECDH step, so a
// caller cannot tell which check refused the peer.
const Error ErrInvalidHandshake = Error::New("protocol: invalid handshake message");
const Error ErrRecordAuth = Error::New("protocol: record failed authentication");

namespace internal {

namespace {

const char kCurve[] = "P-256";
// Both labels are exactly 13 bytes with the trailing space, and newAEAD copies that fixed number.
// A label of another length needs the sizes there changed as well.
const char kS2R[] = "tolvek/1 s2r ";
const char kR2S[] = "tolvek/1 r2s ";

// Ends the process where going on could repeat a nonce or send unprotected data, and where the
// caller has no result to check. The first queued OpenSSL error, if there is one, is added to the
// message.
[[noreturn]] void fatal(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "protocol: internal error: %s%s%s\n", what, code ? ": " : "", buf);
  std::fflush(stderr);
  std::abort();
}

EVP_CIPHER* fetchGCM() {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // The caller reports the failure itself; an entry left in OpenSSL's error queue could be
  // mistaken for the cause of a later one.
  if (!c) ERR_clear_error();
  return c;
}

EVP_CIPHER* gcmAlgorithm() {
  // Fetched once, on first use, and kept until the process ends, so it is not freed. The language
  // makes this initialization safe between threads. A failed fetch is kept as well: later calls
  // return null without trying again.
  static EVP_CIPHER* const c = fetchGCM();
  return c;
}

// The public key of a peer's hello as an OpenSSL key, or ErrInvalidHandshake.
// Only the 65-byte uncompressed form is taken; OpenSSL decodes the point and
// refuses one that is not on the curve, and the public-key check confirms it.
Result<Pkey> peerKey(ByteView point) {
  if (point.size() != kPointSize || point[0] != 0x04) return ErrInvalidHandshake;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // A failure here lies with the local library, not with the peer's bytes, so it gets a different
  // error from the checks around it.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return OpenSSLError("EC key import");
  // The parameters only point at the curve name and the peer's bytes, which must stay alive until
  // the import below. The length 0 tells OpenSSL to measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0 || !raw) {
    ERR_clear_error();
    return ErrInvalidHandshake;
  }
  // Takes ownership at once, so the key is freed if the check below refuses it.
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) {
    ERR_clear_error();
    return ErrInvalidHandshake;
  }
  return key;
}

// The X coordinate of priv * peer; any failure is ErrInvalidHandshake.
Result<Bytes> ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  size_t len = 0;
  // The 1 asks OpenSSL to validate the peer key again. Deriving into a null buffer only reports
  // the size, which must be the 32 bytes of a P-256 coordinate.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != 32) {
    ERR_clear_error();
    return ErrInvalidHandshake;
  }
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0 || len != 32) {
    ERR_clear_error();
    return ErrInvalidHandshake;
  }
  return secret;
}

// A key pair from a private scalar, its public point computed here (OpenSSL
// does not derive it on import).
Result<Pkey> privateKey(ByteView scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* bn = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
  uint8_t point[kPointSize];
  // The scalar must lie between 1 and the group order minus 1; zero and larger values are refused.
  // The order of the tests matters, since each one guards the pointers used after it. The
  // multiplication gives scalar times the curve's base point.
  bool ok = bn && pub && !BN_is_zero(bn) && BN_cmp(bn, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, pub, bn, nullptr, nullptr, nullptr) > 0 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                               nullptr) == sizeof point;
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  // A failed check leaves the builder null, so params stays null too and both kinds of failure
  // meet in the single error return after the cleanup.
  OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
  OSSL_PARAM* params = nullptr;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) > 0 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn) > 0 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) > 0) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  OSSL_PARAM_BLD_free(bld);
  // Wipes the private scalar as it frees it. This has to wait until the parameters are built,
  // because the builder only refers to the number until then.
  BN_clear_free(bn);
  if (!params) return OpenSSLError("EC private key import");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
       EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) > 0;
  OSSL_PARAM_free(params);
  if (!ok || !raw) return OpenSSLError("EC private key import");
  return Pkey(raw);
}

}  // namespace

// The mode is stored next to the context so that Seal and Open can refuse a key set up for the
// other direction.
struct Aead::State {
  CipherCtx ctx;
  Mode mode;
};

Aead::Aead(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here, where State is complete, as its unique_ptr needs for deletion.
Aead::~Aead() = default;

Result<std::unique_ptr<Aead>> Aead::New(ByteView key, Mode mode) {
  if (key.size() != 32) return Error::New("protocol: AES-256-GCM key must be 32 bytes");
  EVP_CIPHER* alg = gcmAlgorithm();
  if (!alg) return Error::New("protocol: AES-256-GCM is not available");
  auto s = std::make_unique<State>();
  s->mode = mode;
  s->ctx.reset(EVP_CIPHER_CTX_new());
  if (!s->ctx) return OpenSSLError("AES-256-GCM");
  int enc = mode == Mode::kSeal ? 1 : 0;
  // The default nonce length of GCM in OpenSSL is the standard 12 bytes.
  if (EVP_CipherInit_ex2(s->ctx.get(), alg, key.data(), nullptr, enc, nullptr) <= 0) {
    return OpenSSLError("AES-256-GCM");
  }
  return std::unique_ptr<Aead>(new Aead(std::move(s)));
}

namespace {

// EVP's lengths are int: long inputs go through in pieces.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  // Pieces are at most 1 GiB: 2.5 GiB goes through as 1, 1 and 0.5 GiB. A null output marks
  // additional data, which is authenticated but yields no bytes. GCM gives one byte out for each
  // byte in, so a different count is a failure. Zero length succeeds without a call.
  while (len > 0) {
    int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) <= 0) return false;
    if (out && outl != chunk) return false;
    if (out) out += chunk;
    in += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace

// Encrypts in place and writes the tag right after the data, so the buffer must have kTagSize
// spare bytes past len. The nonce must never have been used before with this key.
void Aead::Seal(const uint8_t* nonce, ByteView aad, uint8_t* data, size_t len) {
  EVP_CIPHER_CTX* ctx = s_->ctx.get();
  if (s_->mode != Mode::kSeal) fatal("seal with an opening key");
  int outl = 0;
  // The order is fixed by GCM: nonce, additional data, then text, and the tag can be read only
  // after the final call.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr) <= 0 ||
      (!aad.empty() && !update(ctx, nullptr, aad.data(), aad.size())) ||
      !update(ctx, data, data, len) || EVP_CipherFinal_ex(ctx, data + len, &outl) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), data + len) <= 0) {
    fatal("AES-256-GCM sealing failed");
  }
}

// Here len includes the tag. A record that is only a tag is valid and opens to zero bytes.
bool Aead::Open(const uint8_t* nonce, ByteView aad, uint8_t* data, size_t len) {
  EVP_CIPHER_CTX* ctx = s_->ctx.get();
  if (s_->mode != Mode::kOpen) fatal("open with a sealing key");
  if (len < kTagSize) return false;
  size_t n = len - kTagSize;
  int outl = 0;
  // The text is decrypted before it is known to be genuine. The expected tag has to be set before
  // the final call, which does the comparison.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) > 0 &&
            (aad.empty() || update(ctx, nullptr, aad.data(), aad.size())) &&
            update(ctx, data, data, n) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                data + n) > 0 &&
            EVP_CipherFinal_ex(ctx, data + n, &outl) > 0;
  if (!ok) {
    ERR_clear_error();
    // Wipes the unverified plaintext. The ciphertext was overwritten in place, so a failed record
    // cannot be tried again from this buffer.
    OPENSSL_cleanse(data, n);
  }
  return ok;
}

// Four zero bytes, then the counter with its highest byte first: 258 is 0x0102, so out[10] is 1,
// out[11] is 2 and the rest is zero.
void Nonce(uint64_t counter, uint8_t* out) {
  out[0] = out[1] = out[2] = out[3] = 0;
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

namespace {

// Each direction has its own key and counter, so equal counter values in the two directions do not
// repeat a nonce under one key.
class GcmCipher final : public Cipher {
 public:
  GcmCipher(std::unique_ptr<Aead> send, std::unique_ptr<Aead> recv, uint64_t sendN, uint64_t recvN)
      : send_(std::move(send)), recv_(std::move(recv)), sendN_(sendN), recvN_(recvN) {}

  size_t Seal(uint8_t* data, size_t len) override {
    // A counter at its last value would wrap and repeat a nonce: stop instead.
    if (sendN_ == UINT64_MAX) fatal("send record counter exhausted");
    uint8_t nonce[kNonceSize];
    Nonce(sendN_, nonce);
    send_->Seal(nonce, {}, data, len);
    sendN_++;
    return len + kTagSize;
  }

  // The counter moves only after a record has passed, so a forged or short one does not shift the
  // number expected next. A lost, repeated or reordered record fails, because it was sealed under
  // another nonce.
  Result<size_t> Open(uint8_t* data, size_t len) override {
    if (len < kTagSize) return ErrRecordAuth;
    if (recvN_ == UINT64_MAX) fatal("receive record counter exhausted");
    uint8_t nonce[kNonceSize];
    Nonce(recvN_, nonce);
    if (!recv_->Open(nonce, {}, data, len)) return ErrRecordAuth;
    recvN_++;
    return len - kTagSize;
  }

  uint64_t SendCount() const override { return sendN_; }
  uint64_t RecvCount() const override { return recvN_; }

 private:
  std::unique_ptr<Aead> send_;
  std::unique_ptr<Aead> recv_;
  uint64_t sendN_;
  uint64_t recvN_;
};

}  // namespace

// Continues from given keys and counters. sendN must be beyond every number already used with
// sendKey, and the peer needs the two keys and counters the other way round.
Result<std::unique_ptr<Cipher>> NewCipher(ByteView sendKey, ByteView recvKey, uint64_t sendN,
                                          uint64_t recvN) {
  auto send = Aead::New(sendKey, Aead::Mode::kSeal);
  if (!send) return send.error();
  auto recv = Aead::New(recvKey, Aead::Mode::kOpen);
  if (!recv) return recv.error();
  return std::unique_ptr<Cipher>(
      std::make_unique<GcmCipher>(std::move(*send), std::move(*recv), sendN, recvN));
}

// Returns the raw secret without wiping it; that is left to the caller. A bad scalar gives an
// OpenSSL error, a bad peer point ErrInvalidHandshake.
Result<Bytes> SharedSecret(ByteView privateScalar, ByteView peerPoint) {
  auto priv = privateKey(privateScalar);
  if (!priv) return priv.error();
  auto peer = peerKey(peerPoint);
  if (!peer) return peer.error();
  return ecdh(priv->get(), peer->get());
}

namespace {

// One key per direction from the ECDH secret, salted with the session key
// and bound to both hellos through the transcript hash.
Result<std::unique_ptr<Aead>> newAEAD(ByteView ikm, ByteView salt, const char* label,
                                      const Digest& transcript, Aead::Mode mode) {
  // 13 bytes of label without its closing zero, then the 32-byte hash. The label alone makes the
  // two directions' keys differ, as the other inputs are the same.
  uint8_t info[13 + 32];
  std::memcpy(info, label, 13);
  std::memcpy(info + 13, transcript.data(), transcript.size());
  auto key = HKDF(ikm, salt, ByteView(info, sizeof info), kKeySize);
  if (!key) return key.error();
  auto aead = Aead::New(*key, mode);
  // The cipher context has been given the key by now, so this copy is wiped whether or not New
  // succeeded.
  OPENSSL_cleanse(key->data(), key->size());
  return aead;
}

class EcdhHandshake final : public Handshake {
 public:
  EcdhHandshake(Role role, Pkey priv, Bytes hello)
      : role_(role), priv_(std::move(priv)), hello_(std::move(hello)) {}

  const Bytes& Hello() const override { return hello_; }

  Result<std::unique_ptr<Cipher>> Finish(ByteView session, ByteView peerHello) override {
    if (session.size() != kKeySize) return Error::New("protocol: session key must be 32 bytes");
    // The hello starts with T, K, the byte 1 and the role. The two roles add up to 3, so role 1
    // accepts only 2 and role 2 only 1; a side's own hello sent back to it is refused.
    if (peerHello.size() != kHelloSize || peerHello[0] != 'T' || peerHello[1] != 'K' ||
        peerHello[2] != 1 || peerHello[3] != static_cast<uint8_t>(3 - role_)) {
      return ErrInvalidHandshake;
    }
    auto peer = peerKey(peerHello.subspan(4));
    if (!peer) return peer.error();
    auto secret = ecdh(priv_.get(), peer->get());
    if (!secret) return secret.error();

    uint8_t transcript[2 * kHelloSize];
    const bool sender = role_ == RoleSender;
    // The sender's hello comes first on both sides. If each side put its own first, the hashes and
    // therefore the keys would differ.
    std::memcpy(transcript, sender ? hello_.data() : peerHello.data(), kHelloSize);
    std::memcpy(transcript + kHelloSize, sender ? peerHello.data() : hello_.data(), kHelloSize);
    Digest t = SHA256(ByteView(transcript, sizeof transcript));

    // One side's sending label is the other's receiving label, which makes the keys match
    // crosswise.
    auto sendDir = sender ? kS2R : kR2S;
    auto recvDir = sender ? kR2S : kS2R;
    auto send = newAEAD(*secret, session, sendDir, t, Aead::Mode::kSeal);
    if (!send) {
      // This return leaves before the wipe below, so the secret is cleared here as well.
      OPENSSL_cleanse(secret->data(), secret->size());
      return send.error();
    }
    auto recv = newAEAD(*secret, session, recvDir, t, Aead::Mode::kOpen);
    // Both keys exist or have failed by now; wiping before the check covers either outcome.
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!recv) return recv.error();
    // Both directions start at record zero, which requires keys that no earlier cipher has used.
    return std::unique_ptr<Cipher>(
        std::make_unique<GcmCipher>(std::move(*send), std::move(*recv), 0, 0));
  }

 private:
  Role role_;
  Pkey priv_;
  Bytes hello_;
};

}  // namespace

}  // namespace internal

namespace internal {
namespace {

Result<std::unique_ptr<Handshake>> handshakeWith(Role role, Pkey priv) {
  Bytes hello(kHelloSize);
  hello[0] = 'T';
  hello[1] = 'K';
  hello[2] = 1;
  hello[3] = role;
  size_t len = 0;
  // Writes the public point straight into the hello, behind its four header bytes.
  if (EVP_PKEY_get_octet_string_param(priv.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      hello.data() + 4, kPointSize, &len) <= 0) {
    return OpenSSLError("P-256 public key export");
  }
  // The peer takes only the uncompressed form, which starts with 0x04, so another export format is
  // caught here instead of being sent.
  if (len != kPointSize || hello[4] != 0x04) {
    return Error::New("protocol: P-256 public key export gave an unexpected encoding");
  }
  return std::unique_ptr<Handshake>(
      std::make_unique<EcdhHandshake>(role, std::move(priv), std::move(hello)));
}

}  // namespace

// Builds the handshake from a given scalar instead of a random one, so the same scalar and role
// give the same hello.
Result<std::unique_ptr<Handshake>> NewHandshakeWithKey(Role role, ByteView privateScalar) {
  if (role != RoleSender && role != RoleReceiver) return Error::New("protocol: unknown role");
  auto priv = privateKey(privateScalar);
  if (!priv) return priv.error();
  return handshakeWith(role, std::move(*priv));
}

}  // namespace internal

Result<std::unique_ptr<Handshake>> NewHandshake(Role role) {
  // Checked before a key is made, since the role goes into the hello and Finish computes the
  // peer's role from it.
  if (role != RoleSender && role != RoleReceiver) return Error::New("protocol: unknown role");
  // A new random key pair for each handshake, so the derived keys differ even when the session key
  // is the same.
  Pkey priv(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", internal::kCurve));
  if (!priv) return OpenSSLError("P-256 key generation");
  return internal::handshakeWith(role, std::move(priv));
}

}  // namespace tolvek::protocol
