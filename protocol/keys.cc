/*
 * Derives two separate 32-byte keys from a link secret and an optional password, using OpenSSL's
 * KDF interface. DeriveKeys chooses the input keying material, stretched by PBKDF2 when there is a
 * password, and runs HKDF over it twice with different info strings. Both KDF functions only build
 * a parameter list; derive() owns the OpenSSL context, runs it and turns a failure into an Error.
 * A failing random source is handled differently: it ends the process, so callers get no result to
 * check.
 */
#include "protocol/keys.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "protocol/openssl_util.h"

namespace tolvek::protocol {

namespace {

// The info string is all that separates the two keys. Changing a byte of either gives a different
// key, and both ends of a link must use the same strings.
const char kAuthInfo[] = "tolvek/1 auth";
const char kSessionInfo[] = "tolvek/1 session";

// The KDF implementations are fetched once; fetched algorithms are immutable
// and may be shared by every thread.
EVP_KDF* fetchKDF(const char* name) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  // The failure is reported later through the null pointer, so its queue entries are dropped here;
  // otherwise the next OpenSSLError could name them as its cause.
  if (!kdf) ERR_clear_error();
  return kdf;
}

EVP_KDF* hkdfAlgorithm() {
  // Initialised once, even with several threads calling. A null result is kept too, so a failed
  // fetch is not retried.
  static EVP_KDF* const kdf = fetchKDF(OSSL_KDF_NAME_HKDF);
  return kdf;
}

EVP_KDF* pbkdf2Algorithm() {
  static EVP_KDF* const kdf = fetchKDF(OSSL_KDF_NAME_PBKDF2);
  return kdf;
}

// Runs one KDF with the given parameters into `length` bytes.
Result<Bytes> derive(EVP_KDF* kdf, const char* what, const OSSL_PARAM* params, size_t length) {
  if (!kdf) return Error::New(std::string("protocol: ") + what + " is not available");
  if (length == 0) return Error::New(std::string("protocol: ") + what + ": output length must not be 0");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return OpenSSLError(what);
  Bytes out(length);
  // The parameters hold pointers to the caller's key, salt and number variables, which must
  // therefore stay alive until this call returns.
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok <= 0) {
    // A failed run may have written part of the output, so it is wiped before the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return OpenSSLError(what);
  }
  return out;
}

// OpenSSL takes octet strings as non-const void*; it never writes to them.
void* mutableData(const void* p) { return const_cast<void*>(p); }

// A zero-length octet parameter still needs a valid address.
const uint8_t kEmpty[1] = {0};

const void* dataOrEmpty(ByteView b) { return b.empty() ? kEmpty : b.data(); }

}  // namespace

Error OpenSSLError(std::string_view what) {
  // Takes the oldest queued error, and the rest are cleared below so they cannot turn up in a
  // later message. With an empty queue, "HKDF" gives "protocol: HKDF failed".
  unsigned long code = ERR_get_error();
  std::string msg = "protocol: ";
  msg += what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  } else {
    msg += " failed";
  }
  ERR_clear_error();
  return Error::New(std::move(msg));
}

void MustRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so a larger request is filled in pieces; n = 0 does nothing.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      std::fprintf(stderr, "protocol: system random source failed: %s\n", buf);
      std::fflush(stderr);
      std::abort();
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

Bytes NewLinkSecret() {
  Bytes secret(kSecretSize);
  MustRandom(secret.data(), secret.size());
  return secret;
}

Result<Bytes> HKDF(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  // Room for digest, key, salt, info and the end marker; with both optional entries present the
  // array is exactly full.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  mutableData(dataOrEmpty(ikm)), ikm.size());
  // No salt means the hash length of zero bytes, which is what HMAC makes of
  // an empty key anyway; OpenSSL is simply not given one.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    mutableData(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    mutableData(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return derive(hkdfAlgorithm(), "HKDF", params, length);
}

Result<Bytes> PBKDF2(std::string_view password, ByteView salt, int iterations, size_t length) {
  // Checked before the conversion to unsigned, where -1 would become 2^64 - 1 iterations.
  if (iterations < 1) return Error::New("protocol: PBKDF2: iteration count must be at least 1");
  uint64_t iter = static_cast<uint64_t>(iterations);
  // Without the strict lower bounds of SP 800-132: the salt is a 32-byte
  // random secret and the iteration count is fixed by the caller.
  int pkcs5 = 1;
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_PASSWORD, mutableData(dataOrEmpty(AsBytes(password))), password.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                  mutableData(dataOrEmpty(salt)), salt.size());
  // Stores the address of iter, not its value, as the next line does for pkcs5; both locals have
  // to outlive the derive call.
  params[n++] = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5);
  params[n] = OSSL_PARAM_construct_end();
  return derive(pbkdf2Algorithm(), "PBKDF2", params, length);
}

Result<Keys> DeriveKeys(ByteView secret, std::string_view password) {
  if (secret.size() != kSecretSize) return Error::New("protocol: link secret must be 32 bytes");
  // Owns the bytes that ikm refers to when a password is given, so it may be wiped only after both
  // HKDF calls.
  Bytes stretched;
  ByteView ikm = secret;
  if (!password.empty()) {
    // The secret serves as the salt, so the same password on two links gives unrelated keys.
    auto p = PBKDF2(password, secret, kPasswordIterations, kKeySize);
    if (!p) return p.error();
    stretched = std::move(*p);
    ikm = stretched;
  }
  auto auth = HKDF(ikm, {}, AsBytes(kAuthInfo), kKeySize);
  // If the first derivation failed, its error is copied and the second is skipped. Neither case
  // returns yet, so the wipe below is reached either way.
  auto session = auth ? HKDF(ikm, {}, AsBytes(kSessionInfo), kKeySize) : auth;
  if (!stretched.empty()) OPENSSL_cleanse(stretched.data(), stretched.size());
  if (!auth) return auth.error();
  if (!session) return session.error();
  return Keys{std::move(*auth), std::move(*session)};
}

}  // namespace tolvek::protocol
