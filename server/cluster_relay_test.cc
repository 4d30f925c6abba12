// Relay pairs whose two legs reach different nodes of a cluster: messages
// pass through the link between the nodes unchanged and with the same
// back-pressure, either end ends the other, and a node that cannot prove
// the cluster secret gets no leg.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/testing/cluster.h"
#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

constexpr std::string_view kLinkPath = "/internal/v1/ws/leg";

// Two nodes; one share with one receiver, whose control connection is on
// the second node.
class ClusterRelay : public ::testing::Test {
 protected:
  void SetUp() override { start({kTestClusterSecret, kTestClusterSecret}, {}); }
  void start(std::vector<std::string> secrets, std::vector<std::string> args) {
    cluster_.reset();
    auto c = TestCluster::Start(std::move(secrets), std::move(args));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto sr = CreateShareWithReceiver(base(0), base(1), 4);
    ASSERT_TRUE(sr) << sr.error().Message();
    share_ = sr->share;
    receiver_ = std::move(sr->receiver);
  }
  const std::string& base(size_t node) { return cluster_->Base(node); }

  ControlMessage senderHello() { return RelaySenderHello(share_, receiver_.reply.Peer); }
  ControlMessage receiverHello() { return RelayReceiverHello(share_, receiver_.reply); }
  // The receiver's leg comes once the sender's waits on node `sn`, so that
  // the receiver's node is the one that links.
  std::function<void()> senderWaitsOn(size_t sn) {
    return [this, sn] { WaitMetric(base(sn), "tolvek_relay_waiting", 1); };
  }
  // The sender's leg on node `sn` and the receiver's on node `rn`, with the
  // answers each got.
  RelayLegs dialBoth(size_t sn, size_t rn) {
    return DialRelayLegs(base(sn), senderHello(), base(rn), receiverHello(), senderWaitsOn(sn));
  }
  void pair(size_t sn, size_t rn, std::unique_ptr<WsClient>& s, std::unique_ptr<WsClient>& r) {
    auto p = OpenRelayPair(base(sn), senderHello(), base(rn), receiverHello(), senderWaitsOn(sn));
    ASSERT_TRUE(p) << p.error().Message();
    s = std::move(p->sender);
    r = std::move(p->receiver);
  }

  std::unique_ptr<TestCluster> cluster_;
  ShareInfo share_;
  Joined receiver_;
};

TEST_F(ClusterRelay, LegsOnTwoNodesPassMessagesBothWays) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(0, 1, s, r));
  const std::vector<size_t> sizes = {0, 1, 16385, 131072, 131073, 262173, 1000000, protocol::kMaxMessageSize, 5};
  // The answers are the same sizes the other way round, so that both
  // directions carry the same bytes.
  ExpectExchanges(*s, *r, sizes, std::vector<size_t>(sizes.rbegin(), sizes.rend()));
  int64_t bytes = 0;
  for (size_t n : sizes) bytes += static_cast<int64_t>(n);
  for (size_t node : {0, 1}) {
    EXPECT_EQ(Metric(base(node), "tolvek_relay_cross_node_total"), 1) << "node " << node;
    // Each node passes one direction to the other.
    EXPECT_EQ(Metric(base(node), "tolvek_relay_cross_node_bytes_total"), bytes) << "node " << node;
  }
}

TEST_F(ClusterRelay, LegsOnOneNodeMeetThere) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(1, 1, s, r));
  ASSERT_TRUE(s->SendBinary("abc").ok());
  auto got = r->Read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, "abc");
  EXPECT_EQ(Metric(base(1), "tolvek_relay_cross_node_total"), 0);
  EXPECT_EQ(Metric(base(1), "tolvek_relay_pairs"), 1);
}

// Whatever ends one leg of a linked pair ends the other; what was sent
// before is delivered first.
TEST_F(ClusterRelay, EndOfOneSideOrOfTheShareEndsTheOther) {
  enum End { kSenderGoes, kReceiverGoes, kShareDeleted };
  for (End end : {kSenderGoes, kReceiverGoes, kShareDeleted}) {
    SCOPED_TRACE(end);
    ASSERT_NO_FATAL_FAILURE(start({kTestClusterSecret, kTestClusterSecret}, {}));
    std::unique_ptr<WsClient> s, r;
    ASSERT_NO_FATAL_FAILURE(pair(0, 1, s, r));
    WsClient* from = end == kReceiverGoes ? r.get() : s.get();
    WsClient* to = end == kReceiverGoes ? s.get() : r.get();
    std::vector<std::string> sent;
    for (int i = 0; i < 4; i++) {
      sent.push_back(RandomBytes(262173, static_cast<uint32_t>(i)));
      ASSERT_TRUE(from->SendBinary(sent.back()).ok());
    }
    if (end == kShareDeleted) {
      // The last message must be through before the share ends.
      for (size_t i = 0; i < sent.size(); i++) {
        auto got = to->Read(10s);
        ASSERT_TRUE(got) << got.error().Message() << " at " << i;
        EXPECT_TRUE(got->data == sent[i]) << i;
      }
      sent.clear();
      auto del = Http(base(1), "DELETE", std::string(protocol::kSessionsPath) + "/" + share_.id, "",
                      {{"Authorization", "Bearer " + share_.token}});
      ASSERT_TRUE(del) << del.error().Message();
      ASSERT_EQ(del->status, 204);
      EXPECT_TRUE(from->WaitGone(10s));
    } else {
      from->Kill();
    }
    for (size_t i = 0; i < sent.size(); i++) {
      auto got = to->Read(10s);
      ASSERT_TRUE(got) << got.error().Message() << " at " << i;
      EXPECT_TRUE(got->data == sent[i]) << i;
    }
    EXPECT_TRUE(to->WaitGone(10s));
    for (size_t node : {0, 1}) EXPECT_TRUE(WaitMetric(base(node), "tolvek_relay_pairs", 0)) << "node " << node;
  }
}

TEST_F(ClusterRelay, SlowReaderHoldsTheSenderBackAcrossNodes) {
  ASSERT_NO_FATAL_FAILURE(start({kTestClusterSecret, kTestClusterSecret}, {"-tcp-buffer", "65536"}));
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(0, 1, s, r));
  constexpr int kMessages = 96;
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> sent{0};
  s->SetWriteTimeout(60s);
  std::thread pusher([&] {
    for (int i = 0; i < kMessages; i++) {
      if (!s->SendBinary(RandomBytes(kSize, static_cast<uint32_t>(i))).ok()) return;
      sent++;
    }
  });
  // Let the sender push as far as it can while the receiver reads nothing.
  int before = -1;
  for (int i = 0; i < 50 && before != sent; i++) {
    before = sent;
    usleep(200000);
  }
  // Two nodes hold at most four relay connections' buffers of 520 KiB; the rest are the
  // sockets' buffers.
  EXPECT_LT(before, kMessages / 2) << "the nodes took everything from a sender whose receiver reads nothing";
  for (int i = 0; i < kMessages; i++) {
    auto got = r->Read(20s);
    ASSERT_TRUE(got) << got.error().Message() << " at " << i;
    ASSERT_TRUE(got->data == RandomBytes(kSize, static_cast<uint32_t>(i))) << "message " << i;
  }
  pusher.join();
  EXPECT_EQ(sent, kMessages);
}

TEST_F(ClusterRelay, NodesWithDifferentSecretsDoNotLink) {
  ASSERT_NO_FATAL_FAILURE(start({kTestClusterSecret, std::string(kTestClusterSecret) + "-other"},
                                {"-relay-timeout", "1s"}));
  auto [s, r, sa, ra] = dialBoth(0, 1);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sa.Encode(), R"({"t":"closed","code":"timeout"})");
  EXPECT_EQ(ra.Encode(), R"({"t":"closed","code":"timeout"})");
  EXPECT_EQ(Metric(base(0), "tolvek_relay_cross_node_total"), 0);
  EXPECT_GE(Metric(base(0), "tolvek_refusals_total{code=\"auth\"}"), 1);
}

// Claims that do not prove the secret, or do not parse, are refused before
// any leg is looked at: the waiting leg still pairs afterwards.
TEST_F(ClusterRelay, ForgedClaimsAreRefused) {
  std::thread waiter;
  Result<std::unique_ptr<WsClient>> s = Error::New("not run");
  ControlMessage sa;
  waiter = std::thread([&] { s = DialRelay(base(0), senderHello(), &sa); });
  ASSERT_TRUE(WaitMetric(base(0), "tolvek_relay_waiting", 1));
  const char* claims[] = {"", "claim", "claim 0", "claim 2 leg a2V5 mac", "claim 0 leg a2V5 mac",
                          "claim 0 leg !!! mac", "hello", "claim 0 leg a2V5 mac extra"};
  for (const char* claim : claims) {
    SCOPED_TRACE(claim);
    auto ws = WsClient::Dial(base(0), kLinkPath);
    ASSERT_TRUE(ws) << ws.error().Message();
    auto challenge = (*ws)->Read();
    ASSERT_TRUE(challenge) << challenge.error().Message();
    EXPECT_TRUE(challenge->text);
    EXPECT_EQ(challenge->data.rfind("challenge ", 0), 0u) << challenge->data;
    ASSERT_TRUE((*ws)->SendText(claim).ok());
    auto answer = (*ws)->Read();
    EXPECT_FALSE(answer) << "answered " << answer->data;
  }
  ControlMessage ra;
  auto r = DialRelay(base(1), receiverHello(), &ra);
  waiter.join();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(sa.T, "ready");
  EXPECT_EQ(ra.T, "ready");
  ASSERT_TRUE((*r)->SendBinary("after").ok());
  auto got = (*s)->Read();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, "after");
}

TEST(ClusterLink, NodeWithoutSecretRefusesTheLinkPath) {
  auto srv = ServerUnderTest::Start({});
  ASSERT_TRUE(srv) << srv.error().Message();
  HttpReply refusal;
  auto ws = WsClient::Dial((*srv)->Base(), kLinkPath, &refusal);
  ASSERT_FALSE(ws);
  EXPECT_EQ(refusal.status, 404);
  EXPECT_EQ(refusal.body, R"({"code":"not-found"})");
}

}  // namespace
}  // namespace tolvek::server::testing
