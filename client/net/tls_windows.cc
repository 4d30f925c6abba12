// Trust on Windows: the certificate authorities that the system trusts, taken
// from its certificate store into the OpenSSL store of the client's TLS
// settings, beside whatever SSL_CERT_FILE and SSL_CERT_DIR name.
//
// OpenSSL treats every certificate in its store as trusted, so what goes in
// is chosen with care:
//   - "ROOT" (the current user's view, which holds the machine's roots too):
//     every certificate fit for server authentication;
//   - "CA" (intermediate authorities): only those that are not self-signed.
//     They help to build a chain, but cannot end one: without a trusted root
//     above them a chain through them still fails. (That store has been
//     known to hold old self-signed test authorities.)
//   - nothing that the "Disallowed" store holds.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "client/net/asio_util.h"

namespace tolvek::client::detail {

namespace {

struct storeHandle {
  HCERTSTORE h;
  explicit storeHandle(const wchar_t* name)
      : h(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                        name)) {}
  ~storeHandle() {
    if (h) CertCloseStore(h, 0);
  }
  storeHandle(const storeHandle&) = delete;
  storeHandle& operator=(const storeHandle&) = delete;
};

// Whether the system lets the certificate vouch for a TLS server: no usage
// restriction at all (neither in the certificate nor set on it in the
// store), or one that names server authentication.
bool forServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<unsigned char> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; i++) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

bool disallowed(HCERTSTORE bad, PCCERT_CONTEXT cert) {
  if (!bad) return false;
  PCCERT_CONTEXT found = CertFindCertificateInStore(bad, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, cert, nullptr);
  if (!found) return false;
  CertFreeCertificateContext(found);
  return true;
}

// Adds the certificates of one store; anchors says whether self-signed
// ones may go in. The count added.
int addFrom(X509_STORE* store, HCERTSTORE from, bool anchors, HCERTSTORE bad) {
  if (!from) return 0;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(from, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING && cert->dwCertEncodingType != (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) {
      continue;
    }
    if (!forServers(cert) || disallowed(bad, cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    bool selfSigned = X509_check_issued(x, x) == X509_V_OK;
    // A certificate already there (SSL_CERT_FILE may name the same one)
    // is not an error.
    if ((anchors || !selfSigned) && X509_STORE_add_cert(store, x) == 1) added++;
    X509_free(x);
  }
  ERR_clear_error();
  return added;
}

}  // namespace

int addTrustFrom(X509_STORE* store, void* roots, void* intermediates, void* disallowed) {
  return addFrom(store, roots, true, disallowed) + addFrom(store, intermediates, false, disallowed);
}

int addSystemTrust(X509_STORE* store) {
  storeHandle bad(L"Disallowed");
  storeHandle roots(L"ROOT");
  storeHandle intermediates(L"CA");
  return addTrustFrom(store, roots.h, intermediates.h, bad.h);
}

}  // namespace tolvek::client::detail
