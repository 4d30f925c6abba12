// Whole transfers through a cluster: the real tolvek-cli against HAProxy in
// front of three tolvek-server nodes that share one Redis. The balancer
// hands out nodes in turn, one per request, so a test places the control
// channels and the relay legs of a transfer on the nodes it wants and then
// checks in the nodes' logs where each one arrived. The faults take away a
// node or the store under a waiting share or a running transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "tests/cluster/cluster.h"
#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using client::TcpProxy;

class ClusterTest : public TransferTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TransferTest::SetUp());
    // A missing program fails the test: a cluster stage that cannot run
    // must not pass by skipping.
    std::string missing = MissingClusterTools();
    ASSERT_EQ(missing, "") << "the cluster tests need " << missing
                           << " (Debian packages redis-server, haproxy: scripts/install.sh)";
  }
  void TearDown() override {
    if (cluster_) {
      for (const auto& bad : cluster_->Shutdown()) ADD_FAILURE() << bad << "\n" << cluster_->Logs();
      cluster_.reset();
    }
    TransferTest::TearDown();
  }

  // Three nodes on one Redis behind the balancer, with `extra` options for
  // every node. A receiver whose relay partner never comes (its signal went
  // to a node that died) waits -relay-timeout before it tries again, so the
  // tests keep that short.
  void StartCluster(Args extra = {}) {
    Args args = {"-relay-timeout", "3s"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = Cluster::Start(
        {.serverBin = kServerBin, .haproxyTemplate = TOLVEK_HAPROXY_TEMPLATE, .dir = Tmp() / "cluster", .nodeArgs = args});
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
  }

  std::string ServerURL() const override { return cluster_ ? cluster_->URL() : ""; }
  std::string ServerLog() const override { return cluster_ ? cluster_->Logs() : ""; }

  // The share's id in a link of the balancer.
  std::string ShareOf(const std::string& link) const {
    std::string id = link.substr(ServerURL().size() + 3);
    return id.substr(0, id.find('#'));
  }
  // The node where the sender's or the receiver's control channel of the
  // share joined; the node where its relay leg of one side was greeted.
  int ControlNode(const std::string& role, const std::string& share) const {
    return cluster_->NodeLogging("control joined role=" + role + " share=" + share + " ");
  }
  // The running node that holds the share's sender now (it joined there
  // more often than it left), or -1.
  int SenderNode(const std::string& share) const {
    for (int i = 0; i < cluster_->Nodes(); i++) {
      std::string log = cluster_->CurrentLog(i);
      if (CountMatching(log, ".*control joined role=sender share=" + share + " .*") >
          CountMatching(log, ".*control left role=sender share=" + share + "( .*)?")) {
        return i;
      }
    }
    return -1;
  }
  // The node where the first relay leg of one side arrived (the log lines
  // begin with their time, which sorts as text), or -1.
  int FirstRelayNode(const std::string& share, const std::string& side) const {
    int node = -1;
    std::string first;
    for (int i = 0; i < cluster_->Nodes(); i++) {
      for (const auto& l : Lines(cluster_->NodeLog(i))) {
        if (l.find("relay greeted share=" + share + " ") != std::string::npos &&
            l.find(" side=" + side + " ") != std::string::npos && (node < 0 || l < first)) {
          node = i;
          first = l;
        }
      }
    }
    return node;
  }
  std::set<int> RelayNodes(const std::string& share, const std::string& side) const {
    std::set<int> out;
    for (int i = 0; i < cluster_->Nodes(); i++) {
      std::string log = cluster_->NodeLog(i);
      for (const auto& l : Lines(log)) {
        if (l.find("relay greeted share=" + share + " ") != std::string::npos &&
            l.find(" side=" + side + " ") != std::string::npos) {
          out.insert(i);
        }
      }
    }
    return out;
  }
  // One value of node i's /metrics page, or -1.
  int64_t Metric(int i, const std::string& name) const {
    std::string page;
    if (Cluster::Get(cluster_->NodeHostPort(i), "/metrics", &page) != 200) return -1;
    std::smatch m;
    if (!std::regex_search(page, m, std::regex("\n" + name + " (\\d+)\n"))) return -1;
    return std::stoll(m[1].str());
  }
  int Next(int node, int step = 1) const { return (node + step) % cluster_->Nodes(); }

  std::unique_ptr<Cluster> cluster_;
};

// One transfer with the sender's control channel, the receiver's control
// channel and the two relay legs spread over the nodes: the receiver's
// control channel on the node after the sender's, so that its two relay
// legs (the next two requests) fall on the two other nodes, one each.
TEST_F(ClusterTest, TransferAcrossNodes) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  const int64_t size = 6 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "photos.tar", size, 41));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "photos.tar"}, {}, &s));
  const std::string share = ShareOf(s.link);
  const int senderNode = ControlNode("sender", share);
  ASSERT_GE(senderNode, 0) << ServerLog();
  ASSERT_TRUE(cluster_->NextIs(Next(senderNode)));

  Output r = Receive(s.link, Dst());
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err << "\n" << ServerLog();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();

  const int receiverNode = ControlNode("receiver", share);
  EXPECT_EQ(receiverNode, Next(senderNode)) << ServerLog();
  // The first attempt's legs, on the two nodes after the receiver's
  // control channel (the receiver's own retries would go on in turn).
  const int senderLeg = FirstRelayNode(share, "sender"), receiverLeg = FirstRelayNode(share, "receiver");
  ASSERT_GE(senderLeg, 0) << ServerLog();
  ASSERT_GE(receiverLeg, 0) << ServerLog();
  EXPECT_NE(senderLeg, receiverLeg) << "both relay legs on one node\n" << ServerLog();
  EXPECT_EQ(std::set<int>({senderLeg, receiverLeg}), std::set<int>({Next(senderNode, 2), senderNode})) << ServerLog();
  // And one attempt was enough.
  EXPECT_EQ(RelayNodes(share, "sender").size(), 1u) << ServerLog();
  // Each of the two nodes counts the pair as joined across nodes, once; the
  // third counts nothing.
  for (int i = 0; i < cluster_->Nodes(); i++) {
    const bool leg = i == senderLeg || i == receiverLeg;
    EXPECT_EQ(Metric(i, "tolvek_relay_cross_node_total"), leg ? 1 : 0) << "node " << i;
  }
}

// The node that holds the sender's control channel dies; a receiver comes
// meanwhile and waits. The sender joins again through the balancer (on a
// node that lives), and the receiver is served.
TEST_F(ClusterTest, SenderNodeKilledWhileReceiverWaits) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "notes.txt", 300000, 42));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "notes.txt"}, {}, &s));
  const std::string share = ShareOf(s.link);
  const int senderNode = ControlNode("sender", share);
  ASSERT_GE(senderNode, 0) << ServerLog();
  // The node logs the join before its answer reaches the sender; a node
  // killed in between fails the sender's first join, which is not this case.
  ASSERT_TRUE(s.proc->WaitFor(Pipe::kStderr, "Waiting for the receiver", 10s)) << s.proc->Stderr();

  cluster_->KillNode(senderNode);
  auto r = StartReceive(s.link, Dst());
  ASSERT_NE(r, nullptr);
  Exit re = r->Wait(60s);
  EXPECT_EQ(re.code, 0) << Describe(re) << r->Stderr() << "\nsender: " << s.proc->Stderr() << "\n" << ServerLog();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  Exit se = s.proc->Wait(20s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
  // The sender came back on another node.
  std::vector<int> joined = cluster_->NodesLogging("control joined role=sender share=" + share + " ");
  EXPECT_GE(joined.size(), 2u) << ServerLog();
}

// The node that carries one relay leg (and neither control channel) dies in
// the middle of the file. The receiver connects again through the
// balancer, the transfer goes on from where it broke off and the file
// arrives byte for byte. A proxy in front of the balancer holds the
// receiver's relay connection after its first 8 MiB, so that the node dies
// with most of the file still to come.
TEST_F(ClusterTest, RelayNodeKilledMidFile) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  const int64_t size = 32 << 20, held = 8 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "disk.img", size, 43));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "disk.img"}, {}, &s));
  const std::string share = ShareOf(s.link);
  const int senderNode = ControlNode("sender", share);
  ASSERT_GE(senderNode, 0) << ServerLog();
  auto proxy = TcpProxy::Start(cluster_->HostPort());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  (*proxy)->StallAfter(held, TcpProxy::kToClient);
  std::string link = (*proxy)->URL() + s.link.substr(ServerURL().size());

  ASSERT_TRUE(cluster_->NextIs(Next(senderNode)));
  auto r = StartReceive(link, Dst());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return (*proxy)->Forwarded(TcpProxy::kToClient) >= held; }, 30s))
      << r->Stderr() << "\n" << ServerLog();
  // The legs are on the node after the receiver's control channel and on
  // the sender's; the first of them has no control channel.
  const int victim = Next(senderNode, 2);
  ASSERT_EQ(ControlNode("receiver", share), Next(senderNode)) << ServerLog();
  std::set<int> legs = RelayNodes(share, "sender");
  for (int n : RelayNodes(share, "receiver")) legs.insert(n);
  ASSERT_TRUE(legs.count(victim)) << ServerLog();
  cluster_->KillNode(victim);
  (*proxy)->StallAfter(-1);

  Exit re = r->Wait(60s);
  EXPECT_EQ(re.code, 0) << Describe(re) << r->Stderr() << "\nsender: " << s.proc->Stderr() << "\n" << ServerLog();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  // Resumed, not begun again: the proxy carried the file about once (the
  // 8 MiB before the kill, the rest after it, and the records' overhead).
  EXPECT_LT((*proxy)->Forwarded(TcpProxy::kToClient), size + (4 << 20));
  Exit se = s.proc->Wait(20s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
  EXPECT_EQ(CountMatching(s.proc->Stderr(), kInterruptedPattern), 1u) << s.proc->Stderr();
}

// Every node restarted, one after the other, while a share waits for its
// receiver: as a hoster's rolling restart does it (SIGTERM, the node drains
// and ends) and as crashes do (SIGKILL). The share lives in the store, the
// sender follows through the balancer, and the receiver is served at the
// end.
TEST_F(ClusterTest, EveryNodeRestartedWhileShareWaits) {
  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"SIGKILL", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartCluster());
    fs::path src = Src() / c.name, dst = Dst(c.name);
    ASSERT_NO_FATAL_FAILURE(WriteRandomFile(src / "thesis.pdf", 2 << 20, 44));
    Sender s;
    ASSERT_NO_FATAL_FAILURE(StartSender({src / "thesis.pdf"}, {}, &s));
    const std::string share = ShareOf(s.link);
    for (int i = 0; i < cluster_->Nodes(); i++) {
      if (c.kill) {
        cluster_->KillNode(i);
      } else {
        cluster_->StopNode(i);
      }
      Error err = cluster_->StartNode(i);
      ASSERT_TRUE(err.ok()) << err.Message();
      // The sender is back on some node before the next one goes.
      EXPECT_TRUE(Eventually([&] { return SenderNode(share) >= 0; }, 30s))
          << "no sender after the restart of node " << i << "\nsender: " << s.proc->Stderr() << "\n" << ServerLog();
    }
    Output r = Receive(s.link, dst);
    EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err << "\nsender: " << s.proc->Stderr() << "\n" << ServerLog();
    EXPECT_EQ(FileDigests(dst), FileDigests(src));
    Exit se = s.proc->Wait(20s);
    EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
    for (const auto& bad : cluster_->Shutdown()) ADD_FAILURE() << bad << "\n" << ServerLog();
    cluster_.reset();
  }
}

// Redis goes away and comes back: every node says so on /healthz while it
// is gone, is healthy again once it is back, and a new share works.
TEST_F(ClusterTest, RedisRestarted) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  cluster_->StopRedis();
  for (int i = 0; i < cluster_->Nodes(); i++) {
    std::string body;
    EXPECT_TRUE(Eventually([&] { return Cluster::Get(cluster_->NodeHostPort(i), "/healthz", &body) == 503; }, 15s))
        << "node " << i << " /healthz: " << body;
    // /healthz asks the store itself; the gauge follows once the node's
    // watch of the store has seen it go, which may come a moment later.
    EXPECT_TRUE(Eventually([&] { return Metric(i, "tolvek_store_up") == 0; }, 15s))
        << "node " << i << " tolvek_store_up: " << Metric(i, "tolvek_store_up");
  }
  Error err = cluster_->StartRedis();
  ASSERT_TRUE(err.ok()) << err.Message();
  for (int i = 0; i < cluster_->Nodes(); i++) {
    std::string body;
    EXPECT_TRUE(Eventually([&] { return Cluster::Get(cluster_->NodeHostPort(i), "/healthz", &body) == 200; }, 20s))
        << "node " << i << " /healthz: " << body << "\n" << ServerLog();
    // The balancer took the nodes out while they were unhealthy; its checks
    // bring them back.
    Error back = cluster_->BalancerUses(i);
    EXPECT_TRUE(back.ok()) << back.Message();
  }

  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "after.bin", 1 << 20, 45));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "after.bin"}, {}, &s));
  Output r = Receive(s.link, Dst());
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err << "\n" << ServerLog();
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  Exit se = s.proc->Wait(15s);
  EXPECT_EQ(se.code, 0) << Describe(se) << s.proc->Stderr();
}

}  // namespace
}  // namespace tolvek::e2e
