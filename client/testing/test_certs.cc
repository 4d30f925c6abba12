/*
 * Builds X.509 certificates in memory with OpenSSL and writes them and their keys as PEM files. A
 * self-signed authority is made first, then passed with its key as the issuer of further
 * certificates. The returned smart pointers own their objects, while raw pointers passed in remain
 * the caller's.
 */
#include "client/testing/test_certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tolvek::client {

KeyPtr MakeKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

CertPtr MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                 const std::string& san) {
  CertPtr x(X509_new());
  if (!x || !key) return nullptr;
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial positive in DER without a leading zero byte: 0x9c becomes
  // 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : x.get();
  // For a self-signed certificate this copies its own subject, so the name must be set by now.
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x.get(), nullptr, nullptr, 0);
  bool ok = true;
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ok = ok && e && X509_add_ext(x.get(), e, -1) == 1;
    X509_EXTENSION_free(e);
  };
  // The authority identifier is copied from the signer's subject identifier, so a self-signed
  // certificate needs this one in place first.
  add(NID_subject_key_identifier, "hash");
  add(NID_authority_key_identifier, "keyid:always");
  if (authority) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, san);
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signed last, because the signature covers the fields and extensions set above.
  if (!ok || X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return x;
}

namespace {

template <class Write>
bool writeFile(const std::string& path, Write write) {
  BIO* b = BIO_new_file(path.c_str(), "w");
  if (!b) return false;
  bool ok = write(b) == 1;
  // BIO_free comes first so that the file is closed even when the write failed.
  return BIO_free(b) == 1 && ok;
}

}  // namespace

bool WritePem(const std::string& path, X509* cert) {
  return writeFile(path, [cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

bool WritePem(const std::string& path, EVP_PKEY* key) {
  return writeFile(path, [key](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string HashedName(X509* cert) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return name;
}

}  // namespace tolvek::client
