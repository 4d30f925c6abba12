// Throwaway certificates for the TLS tests, made with the OpenSSL library
// rather than a command, so that every system can make them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "protocol/openssl_util.h"

namespace tolvek::client {

using KeyPtr = protocol::Pkey;
using CertPtr = protocol::OpenSSLPtr<X509, X509_free>;

// A new P-256 key; null on failure.
KeyPtr MakeKey();

// A certificate for `key` named `cn`, signed by `issuer` with `issuerKey`
// (by itself when issuer is null), valid from an hour ago for two days. An
// authority may sign certificates; anything else is a server certificate
// for the names in `san` ("DNS:localhost,IP:127.0.0.1"). Null on failure.
CertPtr MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                 const std::string& san = "IP:127.0.0.1");

// Writes a PEM file; false on failure.
bool WritePem(const std::string& path, X509* cert);
bool WritePem(const std::string& path, EVP_PKEY* key);

// The file name under which a certificate folder (SSL_CERT_DIR) holds
// `cert`: the hash of its subject, then ".0".
std::string HashedName(X509* cert);

}  // namespace tolvek::client
