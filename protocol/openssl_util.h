// Internal to the protocol layer: OpenSSL ownership helpers and errors.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace tolvek::protocol {

// "protocol: <what>: <OpenSSL's message>" from the thread's OpenSSL error
// queue, which it empties.
Error OpenSSLError(std::string_view what);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace tolvek::protocol
