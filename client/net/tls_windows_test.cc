// Trust from the Windows certificate store: throwaway authorities made here
// are put into the current user's stores (and taken out again), and a TLS
// server on 127.0.0.1 shows a certificate they signed.
//
// Adding to the current user's "ROOT" store asks the user first on a real
// desktop; these tests are meant for wine, where it does not.

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/net/net.h"
#include "client/net/asio_util.h"
#include "client/testing/test_certs.h"

namespace tolvek::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using Key = KeyPtr;
using Cert = CertPtr;

// A name no earlier run has used, so that a leftover of a stopped run
// cannot make a case pass.
std::string uniqueName(const std::string& what) {
  unsigned char r[6];
  RAND_bytes(r, sizeof r);
  std::string s = "tolvek test " + what + " ";
  for (unsigned char c : r) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  Cert x = MakeCert(cn, key, issuer, issuerKey, authority);
  EXPECT_NE(x, nullptr) << cn;
  return x;
}

// An authority: its key and its self-signed certificate.
struct Authority {
  Key key = MakeKey();
  Cert cert;
  explicit Authority(const std::string& what) : cert(makeCert(uniqueName(what), key.get(), nullptr, nullptr, true)) {}
  // A certificate that this authority signs.
  Cert Sign(EVP_PKEY* k, bool authority, const std::string& what) const {
    return makeCert(uniqueName(what), k, cert.get(), key.get(), authority);
  }
};

// One test process at a time changes the system stores. The tests run in
// parallel processes, and a committed store handle may write back all it
// held when it was opened (wine does), which would bring back a certificate
// that another test has just taken out.
class StoreLock {
 public:
  StoreLock() : m_(CreateMutexW(nullptr, FALSE, L"Local\\tolvek-test-certificate-stores")) {
    EXPECT_NE(m_, nullptr) << GetLastError();
    DWORD r = m_ ? WaitForSingleObject(m_, 120000) : WAIT_FAILED;
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    EXPECT_TRUE(held_) << "another test kept the certificate stores for two minutes";
  }
  ~StoreLock() {
    if (held_) ReleaseMutex(m_);
    if (m_) CloseHandle(m_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  HANDLE m_;
  bool held_ = false;
};

// A certificate in one of the current user's system stores for as long as
// this lives.
class Stored {
 public:
  Stored(const wchar_t* store, X509* x) {
    h_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    EXPECT_NE(h_, nullptr) << "cannot open a system store: " << GetLastError();
    if (!h_) return;
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    EXPECT_GT(n, 0);
    if (n <= 0) return;
    BOOL ok = CertAddEncodedCertificateToStore(h_, X509_ASN_ENCODING, der, DWORD(n), CERT_STORE_ADD_NEW, &cert_);
    OPENSSL_free(der);
    EXPECT_TRUE(ok) << "cannot add a certificate to a system store: " << GetLastError();
    commit();
  }
  ~Stored() {
    if (cert_) {
      EXPECT_TRUE(CertDeleteCertificateFromStore(cert_)) << GetLastError();
      commit();
    }
    if (h_) CertCloseStore(h_, 0);
  }
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
  bool ok() const { return cert_ != nullptr; }

 private:
  // Some implementations keep changes to a system store in memory until
  // they are committed; other handles on the store see them only then.
  void commit() { EXPECT_TRUE(CertControlStore(h_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) << GetLastError(); }

  StoreLock lock_;  // first in, last out
  HCERTSTORE h_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

// Whether a store filled from the system's trust alone verifies leaf (with
// the given certificates that a server would send beside it) as a server
// certificate.
bool systemVerifies(X509* leaf, X509* sentAlong = nullptr) {
  X509_STORE* store = X509_STORE_new();
  detail::addSystemTrust(store);
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (sentAlong) sk_X509_push(chain, sentAlong);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, chain);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  return ok;
}

TEST(SystemTrust, WhatTheStoresVouchFor) {
  Key leafKey = MakeKey();
  // Each case: where its authority goes, and whether a leaf it signs is
  // trusted.
  enum Where { kNowhere, kRoot, kRootButDisallowed, kIntermediatesOnly };
  struct Case {
    const char* name;
    Where where;
    bool trusted;
  } cases[] = {
      {"nowhere", kNowhere, false},
      {"a trusted root", kRoot, true},
      {"a root that is also disallowed", kRootButDisallowed, false},
      {"a self-signed authority among the intermediates", kIntermediatesOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authority ca(c.name);
    Cert leaf = ca.Sign(leafKey.get(), false, "server");
    std::unique_ptr<Stored> in, bad;
    if (c.where == kIntermediatesOnly) {
      in = std::make_unique<Stored>(L"CA", ca.cert.get());
    } else if (c.where != kNowhere) {
      in = std::make_unique<Stored>(L"ROOT", ca.cert.get());
    }
    if (in) {
      ASSERT_TRUE(in->ok());
    }
    if (c.where == kRootButDisallowed) {
      bad = std::make_unique<Stored>(L"Disallowed", ca.cert.get());
      ASSERT_TRUE(bad->ok());
    }
    EXPECT_EQ(systemVerifies(leaf.get()), c.trusted);
  }
}

TEST(SystemTrust, IntermediatesHelpBuildAChainToATrustedRoot) {
  Authority root("root");
  Key midKey = MakeKey(), leafKey = MakeKey();
  Cert mid = root.Sign(midKey.get(), true, "intermediate");
  Cert leaf = makeCert(uniqueName("server"), leafKey.get(), mid.get(), midKey.get(), false);
  Stored trusted(L"ROOT", root.cert.get());
  ASSERT_TRUE(trusted.ok());
  // The server leaves out its intermediate: the system's copy completes
  // the chain.
  EXPECT_FALSE(systemVerifies(leaf.get()));
  Stored between(L"CA", mid.get());
  ASSERT_TRUE(between.ok());
  EXPECT_TRUE(systemVerifies(leaf.get()));
  EXPECT_TRUE(systemVerifies(leaf.get(), mid.get()));
}

// What the system lets a root vouch for can be narrowed by a property of
// it in the store (shown on a store in memory: wine keeps no such property
// in its system stores).
TEST(SystemTrust, RootsNarrowedToOtherUsesAreLeftOut) {
  Key leafKey = MakeKey();
  struct Case {
    const char* name;
    std::vector<const char*> usages;  // empty: no restriction
    bool trusted;
  } cases[] = {
      {"no restriction", {}, true},
      {"server authentication", {szOID_PKIX_KP_SERVER_AUTH}, true},
      {"client authentication and server authentication", {szOID_PKIX_KP_CLIENT_AUTH, szOID_PKIX_KP_SERVER_AUTH}, true},
      {"client authentication only", {szOID_PKIX_KP_CLIENT_AUTH}, false},
      {"code signing only", {szOID_PKIX_KP_CODE_SIGNING}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Authority ca(c.name);
    Cert leaf = ca.Sign(leafKey.get(), false, "server");
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(roots, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(ca.cert.get(), &der);
    PCCERT_CONTEXT in = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der, DWORD(n), CERT_STORE_ADD_NEW, &in));
    OPENSSL_free(der);
    if (!c.usages.empty()) {
      std::vector<std::string> ids(c.usages.begin(), c.usages.end());
      std::vector<char*> ptrs;
      for (auto& id : ids) ptrs.push_back(id.data());
      CERT_ENHKEY_USAGE usage{DWORD(ptrs.size()), ptrs.data()};
      ASSERT_TRUE(CertSetEnhancedKeyUsage(in, &usage)) << GetLastError();
    }
    CertFreeCertificateContext(in);
    X509_STORE* store = X509_STORE_new();
    detail::addTrustFrom(store, roots, nullptr, nullptr);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, c.trusted);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    CertCloseStore(roots, 0);
  }
}

// A TLS server on 127.0.0.1 that answers every request with a new share
// "x", with the given certificate. Serves until it is destroyed.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    EXPECT_EQ(SSL_CTX_use_certificate(tls_.native_handle(), cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(tls_.native_handle(), key), 1);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    // Wakes the accept.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::ssl::stream<tcp::socket> tls(std::move(s), tls_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      asio::streambuf req;
      asio::read_until(tls, req, "\r\n\r\n", ec);
      if (ec) continue;
      std::string body = R"({"id":"x"})";
      std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(tls, asio::buffer(answer), ec);
      tls.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client's own settings, end to end: without SSL_CERT_FILE a server
// whose authority the system trusts is accepted, one signed by an unknown
// authority refused with the usual certificate error. Both in one test, as
// the settings are made once for the process and take the store as it is
// then.
TEST(SystemTrust, ClientTrustsWhatTheSystemTrusts) {
  ASSERT_EQ(_putenv_s("SSL_CERT_FILE", ""), 0);
  ASSERT_EQ(_putenv_s("SSL_CERT_DIR", ""), 0);
  Authority known("known"), unknown("unknown");
  Key leafKey = MakeKey();
  Cert good = known.Sign(leafKey.get(), false, "server");
  Cert stranger = unknown.Sign(leafKey.get(), false, "server");
  Stored trusted(L"ROOT", known.cert.get());
  ASSERT_TRUE(trusted.ok());

  TlsServer goodServer(good.get(), leafKey.get());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto share = CreateShare(ctx, HttpClient{}, goodServer.BaseURL(), {});
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_EQ(share->ID, "x");

  TlsServer strangeServer(stranger.get(), leafKey.get());
  share = CreateShare(ctx, HttpClient{}, strangeServer.BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(),
            "Post \"" + strangeServer.BaseURL() +
                "/api/v1/sessions\": tls: failed to verify certificate: unable to get local issuer certificate");
}

}  // namespace
}  // namespace tolvek::client
