// TLS end to end: a throwaway certificate authority and server certificates
// in a temporary folder, the real server speaking https and wss with them,
// and the client trusting that authority only through SSL_CERT_FILE.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/files.h"
#include "client/net/net.h"
#include "client/testing/net_test_util.h"
#include "client/testing/raw_peer.h"
#include "client/testing/test_certs.h"

namespace tolvek::client {
namespace {

using namespace nettest;
namespace fs = std::filesystem;

// Changes the environment of the whole test process, replacing any earlier value, so whoever sets
// a variable must also remove it.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes it there
#else
  ::unsetenv(name);
#endif
}

// A certificate authority and certificates it signs, each for the given
// subject alternative names.
class Pki {
 public:
  // Makes the authority's own certificate, with no issuer passed, and writes it out for clients to
  // trust. key_ is ready by now because its member initialiser runs before this body. A
  // constructor cannot return an error, so check ok() before use.
  explicit Pki(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
    cert_ = MakeCert(name + "-ca", key_.get(), nullptr, nullptr, true);
    ok_ = cert_ && WritePem(CA(), cert_.get());
  }
  bool ok() const { return ok_; }
  std::string CA() const { return dir_ / (name_ + "-ca.pem"); }
  X509* CACert() const { return cert_.get(); }

  // Makes cert `leaf` (files leaf.pem and leaf.key); false on failure.
  bool Issue(const std::string& leaf, const std::string& san) {
    // Each leaf gets its own key, while the authority's key signs. The result is true only when
    // both files were written, since the server needs the two together.
    KeyPtr key = MakeKey();
    CertPtr cert = MakeCert(leaf, key.get(), cert_.get(), key_.get(), false, san);
    return cert && WritePem(Cert(leaf), cert.get()) && WritePem(Key(leaf), key.get());
  }
  std::string Cert(const std::string& leaf) const { return dir_ / (leaf + ".pem"); }
  std::string Key(const std::string& leaf) const { return dir_ / (leaf + ".key"); }

 private:
  // Only a reference: the folder must outlive this object.
  const TempDir& dir_;
  std::string name_;
  KeyPtr key_ = MakeKey();
  CertPtr cert_;
  bool ok_ = false;
};

// Sets up two authorities in one folder. pki_ signs both server certificates; other_ signs nothing
// and serves as the wrong one to trust.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(pki_.ok()) << "no certificate authority could be made";
    ASSERT_TRUE(other_.ok());
    ASSERT_TRUE(pki_.Issue("server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(pki_.Issue("elsewhere", "DNS:elsewhere.example,IP:10.9.8.7"));
  }
  // Removed after each test, or the next one in this process would inherit the trust.
  void TearDown() override { unsetEnv("SSL_CERT_FILE"); }

  void Trust(const Pki& pki) { setEnv("SSL_CERT_FILE", pki.CA()); }

  std::unique_ptr<ServerProcess> Serve(const std::string& leaf) {
    return StartServer({"-tls-cert", pki_.Cert(leaf), "-tls-key", pki_.Key(leaf)});
  }

  // Must come before the two authorities, whose constructors write into it, and is destroyed after
  // them.
  TempDir dir_;
  Pki pki_{dir_, "test"};
  Pki other_{dir_, "other"};
};

// The "https://127.0.0.1:PORT" base address of a server, under another host name.
std::string withHost(const std::string& base, const std::string& host) {
  auto colon = base.rfind(':');
  return "https://" + host + base.substr(colon);
}

TEST_F(Tls, TrustedServerEndToEnd) {
  auto server = Serve("server");
  ASSERT_TRUE(server);
  ASSERT_EQ(server->BaseURL().rfind("https://", 0), 0u) << server->BaseURL();
  Trust(pki_);
  // The certificate lists one of these as an address and the other as a DNS name, so both kinds of
  // match are tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string base = withHost(server->BaseURL(), host);
    Context ctx = TestContext();
    auto m = Meet(ctx, base);
    ASSERT_TRUE(m);
    // wss for the control channel and the relay.
    Result<std::shared_ptr<Transport>> s = Error();
    // Both ends dial at the same time, so neither call has to finish before the other starts. The
    // thread is joined before any assertion, because returning with a joinable thread would end
    // the process.
    std::thread t([&] { s = DialRelaySender(ctx, m->share, m->receiver.ticket.Peer); });
    auto r = DialRelayReceiver(ctx, base, m->share.ID, m->receiver.ticket);
    t.join();
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(r) << r.error().Message();
    Bytes msg(262173, 5);
    // Sending on its own thread lets this one receive meanwhile, so a Send that waits for its
    // reader cannot block the test.
    std::thread w([&] { EXPECT_TRUE((*s)->Send(ctx, msg).ok()); });
    auto got = (*r)->Recv(ctx);
    w.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == msg);
    EXPECT_TRUE(m->share.Revoke(ctx, HttpClient{}).ok());
  }
}

TEST_F(Tls, TrustedThroughACertificateFolder) {
  auto server = Serve("server");
  ASSERT_TRUE(server);
  std::string folder = dir_ / "certs";
  fs::create_directory(folder);
  // OpenSSL looks up authorities in a folder by a file name made from the subject's hash, so a
  // copy under its original name would not be found.
  fs::copy_file(pki_.CA(), folder + "/" + HashedName(pki_.CACert()));
  setEnv("SSL_CERT_DIR", folder);
  auto share = CreateShare(TestContext(), HttpClient{}, server->BaseURL(), {});
  // Cleared before the check, since TearDown removes only SSL_CERT_FILE.
  unsetEnv("SSL_CERT_DIR");
  EXPECT_TRUE(share) << share.error().Message();
}

TEST_F(Tls, UntrustedAuthorityIsACertificateError) {
  auto server = Serve("server");
  ASSERT_TRUE(server);
  // An authority is trusted, but not the one that signed the server's certificate.
  Trust(other_);
  Context ctx = TestContext();
  auto share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(),
            "Post \"" + server->BaseURL() +
                "/api/v1/sessions\": tls: failed to verify certificate: unable to get local issuer "
                "certificate");
  // The id and the keys are placeholders; verification fails in the handshake, before any of them
  // could be sent. Unlike CreateShare, this call adds no method and URL in front of the message.
  auto c = DialReceiver(ctx, server->BaseURL(), "s", Bytes(32, 0));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  auto r = DialRelayReceiver(ctx, server->BaseURL(), "s", Ticket{"p", "s", true, true, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), c.error().Message());

  // Without SSL_CERT_FILE the system's store is used, which does not hold
  // this throwaway authority either.
  unsetEnv("SSL_CERT_FILE");
  share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  // Checks only the common part, because the reason that follows can depend on the system's store.
  EXPECT_NE(share.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << share.error().Message();
}

TEST_F(Tls, HostNameMustMatch) {
  auto server = Serve("elsewhere");
  ASSERT_TRUE(server);
  // With the signing authority trusted, the name is the only thing left to fail.
  Trust(pki_);
  Context ctx = TestContext();
  auto share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find("tls: failed to verify certificate: IP address mismatch"),
            std::string::npos)
      << share.error().Message();
  // Repeats the check by host name, which has its own message, distinct from the address mismatch
  // above.
  auto c = DialReceiver(ctx, withHost(server->BaseURL(), "localhost"), "s", Bytes(32, 0));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST_F(Tls, PlainServerBehindAnHttpsAddress) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(pki_);
  // withHost turns the server's http address into an https one on the same port, so the client
  // starts a handshake with a peer that speaks plain HTTP.
  auto share = CreateShare(TestContext(), HttpClient{}, withHost(server->BaseURL(), "127.0.0.1"), {});
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find(": tls: "), std::string::npos) << share.error().Message();
}

// The server name extension of TLS carries host names, not IP addresses. The peer records what it
// was sent on each connection, expecting "localhost" first and then nothing for the numeric
// address.
TEST_F(Tls, SendsTheHostNameButNotAnAddress) {
  Trust(pki_);
  std::mutex mu;
  std::vector<std::string> names;
  auto peer = RawPeer::Start(
      [&](RawConn& c) {
        {
          std::lock_guard<std::mutex> lk(mu);
          // Stored before the answer is sent, so both names are in place once the two calls have
          // returned.
          names.push_back(c.ServerName());
        }
        RawRequest req;
        // An id alone is enough for CreateShare to succeed, as missing members stay empty.
        if (c.ReadRequest(req)) c.Respond(201, "Created", R"({"id":"x"})");
      },
      pki_.Cert("server"), pki_.Key("server"));
  ASSERT_TRUE(peer) << peer.error().Message();
  std::string base = (*peer)->BaseURL();
  auto share = CreateShare(TestContext(), HttpClient{}, withHost(base, "localhost"), {});
  ASSERT_TRUE(share) << share.error().Message();
  share = CreateShare(TestContext(), HttpClient{}, base, {});
  ASSERT_TRUE(share) << share.error().Message();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "localhost");
  EXPECT_EQ(names[1], "");
}

}  // namespace
}  // namespace tolvek::client
