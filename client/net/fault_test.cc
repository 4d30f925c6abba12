// Real network faults between the client and the real server: a TCP proxy
// that cuts connections after a number of bytes, resets them, or stalls
// them. Each fault gives the transport's error within the stated limits,
// never a hang.

#include <gtest/gtest.h>

#include "client/net/net.h"
#include "client/net/internal.h"
#include "client/testing/net_test_util.h"
#include "client/testing/tcp_proxy.h"

namespace tolvek::client {
namespace {

using namespace nettest;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    ASSERT_TRUE(server_);
    auto p = TcpProxy::Start(server_->HostPort());
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<TcpProxy> proxy_;
};

// The receiver's relay goes through the proxy; everything else is direct.
struct ProxiedRelay {
  std::unique_ptr<Meeting> m;
  std::shared_ptr<Transport> sender, receiver;
};

ProxiedRelay proxiedRelay(const Context& ctx, const std::string& direct, const std::string& proxied) {
  ProxiedRelay r;
  r.m = Meet(ctx, direct);
  if (!r.m) return r;
  RelayPair p = OpenRelayPair(ctx, *r.m, proxied);
  r.sender = std::move(p.sender);
  r.receiver = std::move(p.receiver);
  return r;
}

TEST_F(Faults, RelayCutInTheMiddleOfAMessage) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    proxy_->CutAfter(-1);
    Context ctx = TestContext();
    auto r = proxiedRelay(ctx, server_->BaseURL(), proxy_->URL());
    ASSERT_TRUE(r.sender && r.receiver);
    int64_t sofar = proxy_->Forwarded(TcpProxy::kToClient);
    proxy_->CutAfter(100000, TcpProxy::kToClient, reset);

    std::thread writer([&] {
      Bytes msg(kMaxMessageSize, 9);
      for (int i = 0; i < 4; i++) {
        if (!r.sender->Send(ctx, msg).ok()) break;
      }
    });
    Result<Bytes> got = Error();
    auto took = Timed([&] { got = r.receiver->Recv(ctx); });
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(ErrDeadlineExceeded)) << got.error().Message();
    EXPECT_EQ(got.error().Message().rfind("websocket: read: ", 0), 0u) << got.error().Message();
    EXPECT_LT(took, 10s);
    EXPECT_EQ(proxy_->Forwarded(TcpProxy::kToClient), sofar + 100000);
    // The server ends the other half of the pair: the sender's side fails too.
    auto back = r.sender->Recv(ctx);
    EXPECT_FALSE(back);
    EXPECT_FALSE(back.error().Is(ErrDeadlineExceeded)) << "the sender's side was never told";
    r.sender->Close();
    writer.join();
    r.receiver->Close();
  }
}

// Opens the receiver's relay through the proxy while the sender's goes
// direct; the sender's dial ends when the receiver's has. The sender's end
// stays open until `keep` goes (so that the server sends nothing more to
// the receiver meanwhile).
Result<std::shared_ptr<Transport>> proxiedRelayDial(const Context& ctx, Meeting& m,
                                                    const std::string& proxied,
                                                    std::shared_ptr<Transport>* keep = nullptr) {
  Context sctx = ctx.WithCancel();
  Result<std::shared_ptr<Transport>> s = Error();
  std::thread sender([&] { s = DialRelaySender(sctx, m.share, m.receiver.ticket.Peer); });
  auto r = DialRelayReceiver(ctx, proxied, m.share.ID, m.receiver.ticket);
  if (!r) sctx.Cancel();
  sender.join();
  if (s && keep) *keep = *s;
  return r;
}

TEST_F(Faults, OpeningCutAtEachStep) {
  Context ctx = TestContext();
  ShareOptions opts;
  opts.MaxReceivers = 50;
  auto m = Meet(ctx, server_->BaseURL(), opts);
  ASSERT_TRUE(m);
  // What a whole opening moves towards the client: the upgrade answer, then
  // the join reply or "ready".
  int64_t before = proxy_->Forwarded(TcpProxy::kToClient);
  std::shared_ptr<Transport> keep;
  auto relay = proxiedRelayDial(ctx, *m, proxy_->URL(), &keep);
  ASSERT_TRUE(relay) << relay.error().Message();
  int64_t relayAnswer = proxy_->Forwarded(TcpProxy::kToClient) - before;
  (*relay)->Close();
  ASSERT_TRUE(keep);
  keep->Close();
  // The upgrade answer is as long on both paths; "ready" is a 15-byte frame.
  int64_t upgradeAnswer = relayAnswer - 15;

  // Cut the upgrade request, the upgrade answer and the last message in
  // turn; every opening fails at once.
  struct Cut {
    const char* name;
    int64_t relayBytes, joinBytes;
    TcpProxy::Direction dir;
  };
  const Cut cuts[] = {
      {"nothing to the server", 0, 0, TcpProxy::kToServer},
      {"part of the upgrade request", 40, 40, TcpProxy::kToServer},
      {"no upgrade answer", 0, 0, TcpProxy::kToClient},
      {"part of the upgrade answer", 60, 60, TcpProxy::kToClient},
      {"part of the last message", relayAnswer - 3, upgradeAnswer + 3, TcpProxy::kToClient},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    proxy_->CutAfter(c.relayBytes, c.dir);
    Result<std::shared_ptr<Transport>> t = Error();
    auto took = Timed([&] { t = proxiedRelayDial(ctx, *m, proxy_->URL()); });
    EXPECT_FALSE(t);
    EXPECT_LT(took, 10s);
    proxy_->CutAfter(c.joinBytes, c.dir);
    Result<ReceiverJoin> j = Error();
    took = Timed([&] { j = DialReceiver(ctx, proxy_->URL(), m->share.ID, m->share.Keys.Auth); });
    EXPECT_FALSE(j);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(Faults, StalledRelayRecvEndsWithItsContext) {
  Context ctx = TestContext();
  auto r = proxiedRelay(ctx, server_->BaseURL(), proxy_->URL());
  ASSERT_TRUE(r.sender && r.receiver);
  proxy_->Stall();
  ASSERT_TRUE(r.sender->Send(ctx, Bytes(1000, 1)).ok());
  Context rctx = ctx.WithCancel();
  Result<Bytes> got = Error();
  auto start = Clock::now();
  {
    CancelAfter cancel(rctx, 300ms);
    got = r.receiver->Recv(rctx);
  }
  Clock::duration took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(r.receiver->Send(ctx, AsBytes("x")).ok());
}

TEST_F(Faults, StalledHttpRequestEndsAtTheTimeLimit) {
  proxy_->Stall();
  HttpClient client;
  client.Timeout = 300ms;
  Result<Share> share = Error();
  auto took = Timed([&] { share = CreateShare(TestContext(), client, proxy_->URL(), {}); });
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find("no complete answer within 300ms"), std::string::npos)
      << share.error().Message();
  EXPECT_LT(took, 5s);
}

TEST_F(Faults, StalledOpeningEndsAtTheOpeningLimit) {
  NetTimings timings;
  timings.open = 300ms;
  proxy_->Stall();
  Result<ReceiverJoin> j = Error();
  auto took = Timed([&] { j = DialReceiver(TestContext(), proxy_->URL(), "s", Bytes(32, 0), timings); });
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(),
            "websocket: opening " + detail::wsAddress(proxy_->URL(), "/api/v1/ws/control") +
                " took longer than 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// A control connection through the proxy, joined, then stalled.
std::unique_ptr<Control> stalledControl(const Context& ctx, ServerProcess& server, TcpProxy& proxy,
                                        const NetTimings& timings = {}) {
  auto share = CreateShare(ctx, HttpClient{}, server.BaseURL(), {});
  EXPECT_TRUE(share) << share.error().Message();
  if (!share) return nullptr;
  share->BaseURL = proxy.URL();
  auto c = DialSender(ctx, *share, timings);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  proxy.Stall();
  return std::move(*c);
}

ControlMessage huge() {
  ControlMessage m;
  m.T = "approve";
  m.Peer = std::string(24 << 20, 'p');  // more than the socket buffers hold
  return m;
}

TEST_F(Faults, StalledControlWriteEndsAtTheWriteDeadline) {
  NetTimings timings;
  timings.write = 300ms;
  auto c = stalledControl(TestContext(), *server_, *proxy_, timings);
  ASSERT_TRUE(c);
  Error e;
  ControlMessage m = huge();
  auto took = Timed([&] { e = c->Send(Context::Background(), m); });
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "websocket: write: The socket was closed due to a timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s) << "well before the default 30 seconds";
  // A write that timed out leaves the connection closed.
  ControlMessage ping;
  ping.T = "ping";
  EXPECT_TRUE(c->Send(TestContext(), ping).Is(detail::errConnClosed));
}

TEST_F(Faults, StalledControlWriteEndsAtTheContextDeadline) {
  auto c = stalledControl(TestContext(), *server_, *proxy_);
  ASSERT_TRUE(c);
  Error e;
  ControlMessage m = huge();
  auto took = Timed([&] { e = c->Send(Context::Background().WithTimeout(300ms), m); });
  ASSERT_FALSE(e.ok());
  EXPECT_LT(took, 15s);
  auto next = c->Recv(TestContext());
  EXPECT_FALSE(next) << "the connection is closed";
}

TEST_F(Faults, CutControlConnectionFailsRecv) {
  auto share = CreateShare(TestContext(), HttpClient{}, server_->BaseURL(), {});
  ASSERT_TRUE(share) << share.error().Message();
  share->BaseURL = proxy_->URL();
  auto c = DialSender(TestContext(), *share);
  ASSERT_TRUE(c) << c.error().Message();
  Result<ControlMessage> m = Error();
  std::thread reader([&] { m = (*c)->Recv(TestContext()); });
  std::this_thread::sleep_for(100ms);
  auto took = Timed([&] {
    proxy_->CutAll(true);
    reader.join();
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("websocket: read: ", 0), 0u) << m.error().Message();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace tolvek::client
