// OpenSSL ownership helpers and errors, for the protocol layer and for the
// test support that makes keys and certificates.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace tolvek::protocol {

// "protocol: <what>: <OpenSSL's message>" from the thread's OpenSSL error
// queue, which it empties.
Error OpenSSLError(std::string_view what);

// Owns an OpenSSL object and frees it with its own function:
// OpenSSLPtr<X509, X509_free>.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, FreeWith<Free>>;

using Pkey = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

}  // namespace tolvek::protocol
