// The WebSocket and TLS layer that the control channel, the relay and the
// share service's requests open their connections through.
//
// Opening a connection step by step: a name lookup that takes long, a
// connect that never completes and a TLS handshake that never answers all
// end at their bound, the time limit or the end of the context, and no later
// step starts after one was cut short.
//
// TLS end to end: a throwaway certificate authority and server certificates
// in a temporary folder, the real server speaking https and wss with them,
// and the client trusting that authority only through SSL_CERT_FILE.

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/testing/files.h"
#include "client/net/internal.h"
#include "client/net/net.h"
#include "client/testing/net_test_util.h"
#include "client/testing/raw_peer.h"
#include "client/testing/slow_lookups.h"
#include "client/testing/test_certs.h"

namespace tolvek::client {
namespace {

using namespace nettest;
namespace fs = std::filesystem;

// ---- opening ---------------------------------------------------------------
// A server that answers nothing: each connection is held until the client
// goes away.
std::unique_ptr<RawPeer> silentPeer() {
  auto p = RawPeer::Start([](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
    }
  });
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(Opening, EndDuringASlowNameLookup) {
  auto peer = silentPeer();
  ASSERT_TRUE(peer);
  const std::string base = "http://localhost:" + std::to_string(peer->Port());
  enum class End { kLimit, kCancel };
  struct {
    const char* what;
    End end;
    std::function<Error(const Context&, const NetTimings&)> call;
    std::string want;  // the message for the limit; the context's error otherwise
  } cases[] = {
      {"request limit", End::kLimit,
       [&](const Context& ctx, const NetTimings& t) {
         HttpClient http;
         http.Timeout = 300ms;
         auto s = CreateShare(ctx, http, base, ShareOptions{}, t);
         return s ? Error() : s.error();
       },
       "Post \"" + base + "/api/v1/sessions\": no complete answer within 300ms"},
      {"request cancelled", End::kCancel,
       [&](const Context& ctx, const NetTimings& t) {
         auto s = CreateShare(ctx, HttpClient{}, base, ShareOptions{}, t);
         return s ? Error() : s.error();
       },
       ""},
      {"opening limit", End::kLimit,
       [&](const Context& ctx, NetTimings t) {
         t.open = 300ms;
         auto j = DialReceiver(ctx, base, "s", Bytes(32, 7), t);
         return j ? Error() : j.error();
       },
       "websocket: opening ws://localhost:" + std::to_string(peer->Port()) +
           "/api/v1/ws/control took longer than 300ms"},
      {"opening cancelled", End::kCancel,
       [&](const Context& ctx, const NetTimings& t) {
         auto j = DialRelayReceiver(ctx, base, "s", Ticket{"p", "x", true, true, {}}, t);
         return j ? Error() : j.error();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowLookups slow;
    NetTimings timings;
    timings.beforeLookup = slow.Hook();
    Context ctx = TestContext().WithCancel();
    Error err;
    Clock::duration took{};
    std::thread caller([&] { took = Timed([&] { err = c.call(ctx, timings); }); });
    ASSERT_TRUE(slow.WaitStarted());
    if (c.end == End::kCancel) ctx.Cancel();
    caller.join();
    ASSERT_FALSE(err.ok());
    if (c.end == End::kCancel) {
      EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // The lookup would have taken 20 seconds.
    EXPECT_LT(took, 5s);
    // When the lookup does end, nothing is connected with its answer.
    slow.Release();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer->Accepted(), 0);
  }
}

// A loopback listener that never accepts: connections complete in the
// system's queue, and nothing is ever read or answered.
struct Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::loopback(), 0};
  explicit Listener(int backlog) {
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (!ec) at = acceptor.local_endpoint(ec);
    if (ec) ADD_FAILURE() << "no listener: " << ec.message();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(at.port()); }
};

TEST(Opening, TlsHandshakeHasItsOwnBound) {
  // The server's side of the connection is up but never answers the TLS
  // hello.
  Listener lst(8);
  NetTimings timings;
  timings.tls = 300ms;
  const std::string base = "https://" + lst.hostPort();
  Error httpErr, wsErr;
  auto took = Timed([&] {
    HttpClient http;
    http.Timeout = Clock::duration::zero();  // no limit of the request itself
    auto s = CreateShare(TestContext(), http, base, ShareOptions{}, timings);
    if (!s) httpErr = s.error();
    auto j = DialReceiver(TestContext(), base, "s", Bytes(32, 7), timings);
    if (!j) wsErr = j.error();
  });
  EXPECT_EQ(httpErr.Message(), "Post \"" + base + "/api/v1/sessions\": tls: no handshake within 300ms");
  EXPECT_EQ(wsErr.Message(), "tls: no handshake within 300ms");
  EXPECT_LT(took, 10s);
}

TEST(Opening, ConnectHasItsOwnBound) {
  // A listener whose queue of finished connections is full and never
  // drained: the system then drops further connection requests, so a
  // connect never completes. With a backlog of 0 the queue holds one.
  Listener lst(0);
  boost::asio::ip::tcp::socket filler(lst.io);
  boost::system::error_code ec;
  filler.connect(lst.at, ec);
  ASSERT_FALSE(ec) << ec.message();
  NetTimings timings;
  timings.connect = 300ms;
  const std::string hostPort = lst.hostPort();
  HttpClient http;
  http.Timeout = Clock::duration::zero();
  Error err;
  auto took = Timed([&] {
    auto s = CreateShare(TestContext(), http, "http://" + hostPort, ShareOptions{}, timings);
    if (!s) err = s.error();
  });
  EXPECT_EQ(err.Message(), "Post \"http://" + hostPort + "/api/v1/sessions\": dial tcp " + hostPort +
                               ": no connection within 300ms");
  EXPECT_LT(took, 10s);
}

// ---- TLS -------------------------------------------------------------------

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
  explicit Pki(const TempDir& dir, const std::string& name) : dir_(dir), name_(name) {
    cert_ = MakeCert(name + "-ca", key_.get(), nullptr, nullptr, true);
    ok_ = cert_ && WritePem(CA(), cert_.get());
  }
  bool ok() const { return ok_; }
  std::string CA() const { return dir_ / (name_ + "-ca.pem"); }
  X509* CACert() const { return cert_.get(); }

  // Makes cert `leaf` (files leaf.pem and leaf.key); false on failure.
  bool Issue(const std::string& leaf, const std::string& san) {
    KeyPtr key = MakeKey();
    CertPtr cert = MakeCert(leaf, key.get(), cert_.get(), key_.get(), false, san);
    return cert && WritePem(Cert(leaf), cert.get()) && WritePem(Key(leaf), key.get());
  }
  std::string Cert(const std::string& leaf) const { return dir_ / (leaf + ".pem"); }
  std::string Key(const std::string& leaf) const { return dir_ / (leaf + ".key"); }

 private:
  const TempDir& dir_;
  std::string name_;
  KeyPtr key_ = MakeKey();
  CertPtr cert_;
  bool ok_ = false;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(pki_.ok()) << "no certificate authority could be made";
    ASSERT_TRUE(other_.ok());
    ASSERT_TRUE(pki_.Issue("server", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(pki_.Issue("elsewhere", "DNS:elsewhere.example,IP:10.9.8.7"));
  }
  void TearDown() override { unsetEnv("SSL_CERT_FILE"); }

  void Trust(const Pki& pki) { setEnv("SSL_CERT_FILE", pki.CA()); }

  std::unique_ptr<ServerProcess> Serve(const std::string& leaf) {
    return StartServer({"-tls-cert", pki_.Cert(leaf), "-tls-key", pki_.Key(leaf)});
  }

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
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string base = withHost(server->BaseURL(), host);
    Context ctx = TestContext();
    auto m = Meet(ctx, base);
    ASSERT_TRUE(m);
    // wss for the control channel and the relay.
    Result<std::shared_ptr<Transport>> s = Error();
    std::thread t([&] { s = DialRelaySender(ctx, m->share, m->receiver.ticket.Peer); });
    auto r = DialRelayReceiver(ctx, base, m->share.ID, m->receiver.ticket);
    t.join();
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(r) << r.error().Message();
    Bytes msg(262173, 5);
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
  fs::copy_file(pki_.CA(), folder + "/" + HashedName(pki_.CACert()));
  setEnv("SSL_CERT_DIR", folder);
  auto share = CreateShare(TestContext(), HttpClient{}, server->BaseURL(), {});
  unsetEnv("SSL_CERT_DIR");
  EXPECT_TRUE(share) << share.error().Message();
}

TEST_F(Tls, UntrustedAuthorityIsACertificateError) {
  auto server = Serve("server");
  ASSERT_TRUE(server);
  Trust(other_);
  Context ctx = TestContext();
  auto share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(),
            "Post \"" + server->BaseURL() +
                "/api/v1/sessions\": tls: failed to verify certificate: unable to get local issuer "
                "certificate");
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
  EXPECT_NE(share.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << share.error().Message();
}

TEST_F(Tls, HostNameMustMatch) {
  auto server = Serve("elsewhere");
  ASSERT_TRUE(server);
  Trust(pki_);
  Context ctx = TestContext();
  auto share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find("tls: failed to verify certificate: IP address mismatch"),
            std::string::npos)
      << share.error().Message();
  auto c = DialReceiver(ctx, withHost(server->BaseURL(), "localhost"), "s", Bytes(32, 0));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST_F(Tls, PlainServerBehindAnHttpsAddress) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Trust(pki_);
  auto share = CreateShare(TestContext(), HttpClient{}, withHost(server->BaseURL(), "127.0.0.1"), {});
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find(": tls: "), std::string::npos) << share.error().Message();
}

TEST_F(Tls, SendsTheHostNameButNotAnAddress) {
  Trust(pki_);
  std::mutex mu;
  std::vector<std::string> names;
  auto peer = RawPeer::Start(
      [&](RawConn& c) {
        {
          std::lock_guard<std::mutex> lk(mu);
          names.push_back(c.ServerName());
        }
        RawRequest req;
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

// The number of messages the read-ahead holds once there are at least
// `least` (or 10 s have passed) and the count has stayed put for a moment.
size_t settledWaiting(detail::WsConn& ws, size_t least) {
  for (int i = 0; i < 1000 && ws.Waiting() < least; i++) std::this_thread::sleep_for(10ms);
  size_t held = ws.Waiting();
  int still = 0;
  for (int i = 0; i < 200 && still < 6; i++) {
    std::this_thread::sleep_for(50ms);
    size_t now = ws.Waiting();
    still = now == held ? still + 1 : 0;
    held = now;
  }
  return held;
}

// A peer that sends a flood of empty messages while the user takes none
// (as during a receiver's question) must not make the read-ahead hold them
// all: each message counts for a fixed cost on top of its length. Once
// they are taken, reading goes on and every one arrives, in order.
TEST(Streaming, AFloodOfEmptyMessagesIsReadAheadOnlySoFar) {
  constexpr size_t kFlood = 20000;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WsPeer peer([&](WsPeer&, RawConn& c) {
    if (!c.AcceptWebSocket()) return;
    std::string frames;
    for (size_t i = 0; i < kFlood; i++) frames.append("\x82\x00", 2);  // an empty binary message
    if (!c.WriteRaw(frames) || !c.WriteMessage("end", false)) return;
    released.wait_for(30s);
    c.Close();
  });
  Context ctx = TestContext();
  auto ws = detail::dial(ctx, peer.BaseURL(), "/flood", {}, true);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->StartStreaming();
  (*ws)->SetBulk(true);
  // The helper reads ahead on its own.
  size_t held = settledWaiting(**ws, detail::WsConn::kReadAhead + 1);
  EXPECT_GT(held, detail::WsConn::kReadAhead);
  EXPECT_LE(held, detail::WsConn::kSmallAhead / detail::WsConn::kMessageCost + detail::WsConn::kReadAhead);
  for (size_t i = 0; i < kFlood; i++) {
    auto m = (*ws)->TakeUntil(ctx, Clock::now() + 10s);
    ASSERT_TRUE(m && *m) << i << (m ? "" : ": " + m.error().Message());
    ASSERT_TRUE((*m)->data.empty()) << i;
  }
  auto end = (*ws)->TakeUntil(ctx, Clock::now() + 10s);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(std::string((*end)->data.begin(), (*end)->data.end()), "end");
  release.set_value();
  (*ws)->Close();
}

// Keep-alives that follow a large message (the last fragment of a big
// manifest, taken and given back) are read on past kReadAhead, although
// the first of them lands in that message's large buffer.
TEST(Streaming, SmallMessagesAfterALargeOneAreReadOn) {
  constexpr size_t kSmall = 10;
  std::promise<void> taken;
  std::shared_future<void> first = taken.get_future().share();
  WsPeer peer([&](WsPeer& p, RawConn& c) {
    if (!c.AcceptWebSocket() || !c.WriteMessage(std::string(200000, 'm'), false)) return;
    if (first.wait_for(30s) != std::future_status::ready) return;
    for (size_t i = 0; i < kSmall; i++) {
      if (!c.WriteMessage(std::string(17, static_cast<char>('a' + i)), false)) return;
    }
    p.ReadAll(c);
  });
  Context ctx = TestContext();
  auto ws = detail::dial(ctx, peer.BaseURL(), "/small", {}, true);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->StartStreaming();
  (*ws)->SetBulk(true);
  auto big = (*ws)->TakeUntil(ctx, Clock::now() + 10s);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->data.size(), 200000u);
  (*ws)->Recycle(std::move((*big)->data));
  taken.set_value();
  EXPECT_EQ(settledWaiting(**ws, kSmall), kSmall);
  for (size_t i = 0; i < kSmall; i++) {
    auto m = (*ws)->TakeUntil(ctx, Clock::now() + 10s);
    ASSERT_TRUE(m && *m) << i;
    EXPECT_EQ(std::string((*m)->data.begin(), (*m)->data.end()), std::string(17, static_cast<char>('a' + i)));
  }
  (*ws)->Close();
}

}  // namespace
}  // namespace tolvek::client
