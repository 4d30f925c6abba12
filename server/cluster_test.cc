// Two server processes on one shared store: what only a shared store shows.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/testing/redis_process.h"
#include "server/testing/test_client.h"

namespace tolvek::server::testing {
namespace {

struct Cluster {
  std::unique_ptr<RedisProcess> store;
  std::unique_ptr<ServerUnderTest> a, b;
};

Result<std::unique_ptr<ServerUnderTest>> node(const RedisProcess& store, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-store", store.URL(), "-threads", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ServerUnderTest::Start(args);
}

Result<Cluster> startCluster(std::vector<std::string> extra = {}) {
  Cluster c;
  auto store = RedisProcess::Start();
  if (!store) return store.error();
  c.store = std::move(*store);
  auto a = node(*c.store, extra);
  if (!a) return a.error();
  auto b = node(*c.store, extra);
  if (!b) return b.error();
  c.a = std::move(*a);
  c.b = std::move(*b);
  return c;
}

// Reads until a message of kind `t` (other kinds are skipped), or fails.
Result<ControlMessage> readKind(WsClient& ws, const std::string& t, Millis timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("no " + t + " in time");
    auto m = ws.ReadMessage(left);
    if (!m) return m.error();
    if (m->T == t) return m;
    if (m->T == "closed") return Error::New("closed " + m->Code + " while waiting for " + t);
  }
}

TEST(Cluster, SenderOnOneNodeReceiversOnTheOther) {
  auto c = startCluster();
  ASSERT_TRUE(c) << c.error().Message();
  // Created on B, joined by its sender on A.
  auto s = CreateShare(c->b->Base(), 3, true);
  ASSERT_TRUE(s) << s.error().Message();
  auto early = DialReceiver(c->b->Base(), *s);  // before the sender: waits
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(early->reply.T, "joined");
  EXPECT_EQ(early->reply.SenderOnline, std::optional<bool>(false));
  EXPECT_EQ(early->reply.Approved, std::optional<bool>(false));
  EXPECT_EQ(early->reply.Secret.size(), 43u);
  EXPECT_EQ(early->reply.ExpiresAt, s->expiresAt);

  std::string joined;
  auto sender = DialSender(c->a->Base(), *s, &joined);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_EQ(joined, R"({"t":"joined"})");
  auto first = readKind(**sender, "peer-joined");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Peer, early->reply.Peer);
  ASSERT_TRUE(readKind(*early->ws, "sender-online"));

  auto late = DialReceiver(c->b->Base(), *s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->reply.SenderOnline, std::optional<bool>(true));
  auto second = readKind(**sender, "peer-joined");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Peer, late->reply.Peer);
  EXPECT_EQ(second->Approved, std::optional<bool>(false));

  // Not admitted: its signal goes nowhere. Approved: it reaches the sender.
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = R"({"offer":"x\/y é"})";
  ASSERT_TRUE(early->ws->Send(sig).ok());
  ControlMessage approve;
  approve.T = "approve";
  approve.Peer = early->reply.Peer;
  ASSERT_TRUE((*sender)->Send(approve).ok());
  ASSERT_TRUE(readKind(*early->ws, "approved"));
  ASSERT_TRUE(early->ws->Send(sig).ok());
  auto got = readKind(**sender, "signal");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->From, early->reply.Peer);
  EXPECT_EQ(got->Data, sig.Data);
  // Rejected from the other node: the receiver hears "closed" "rejected".
  ControlMessage reject;
  reject.T = "reject";
  reject.Peer = late->reply.Peer;
  ASSERT_TRUE((*sender)->Send(reject).ok());
  auto closed = readKind(*late->ws, "closed-never");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("closed rejected"), std::string::npos) << closed.error().Message();
  // Deleted through B: the sender on A hears the end.
  auto del = Http(c->b->Base(), "DELETE", std::string(protocol::kSessionsPath) + "/" + s->id, "",
                  {{"Authorization", "Bearer " + s->token}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  auto end = readKind(**sender, "closed-never");
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().Message().find("closed not-found"), std::string::npos) << end.error().Message();
}

// Many receivers join one share at once through both nodes: never more than
// its maximum get in, and exactly that many do.
TEST(Cluster, JoinsThroughBothNodesNeverAdmitMoreThanAllowed) {
  auto c = startCluster();
  ASSERT_TRUE(c) << c.error().Message();
  for (int round = 0; round < 3; round++) {
    const int64_t max = 3 + round * 4;  // 3, 7, 11
    auto s = CreateShare(c->a->Base(), max);
    ASSERT_TRUE(s) << s.error().Message();
    constexpr int kJoiners = 32;
    std::atomic<int> joined{0}, exhausted{0}, other{0};
    std::vector<std::unique_ptr<WsClient>> kept(kJoiners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoiners; i++) {
      threads.emplace_back([&, i] {
        SourceAddress from("127.0.3." + std::to_string(i + 1));
        auto r = DialReceiver(i % 2 ? c->a->Base() : c->b->Base(), *s);
        if (r) {
          joined++;
          kept[static_cast<size_t>(i)] = std::move(r->ws);
        } else if (const auto* se = r.error().As<ServerError>(); se && se->Code == "exhausted") {
          exhausted++;
        } else {
          other++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(joined.load(), max) << "round " << round;
    EXPECT_EQ(exhausted.load(), kJoiners - max) << "round " << round;
    EXPECT_EQ(other.load(), 0) << "round " << round;
  }
}

// The node holding the sender dies: the receivers on the other node hear
// "sender-offline" once its lease lapses, and the share ends after the grace.
TEST(Cluster, SenderNodeKilledLeaseLapsesThenGraceEnds) {
  auto c = startCluster({"-sender-grace", "2s"});
  ASSERT_TRUE(c) << c.error().Message();
  auto s = CreateShare(c->b->Base(), 2);
  ASSERT_TRUE(s);
  auto sender = DialSender(c->a->Base(), *s);
  ASSERT_TRUE(sender);
  auto r = DialReceiver(c->b->Base(), *s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply.SenderOnline, std::optional<bool>(true));
  ASSERT_TRUE(readKind(**sender, "peer-joined"));
  c->a->Signal(SIGKILL);
  EXPECT_EQ(c->a->Wait(5000ms), 128 + SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  auto off = readKind(*r->ws, "sender-offline", 10000ms);
  ASSERT_TRUE(off) << off.error().Message();
  auto end = readKind(*r->ws, "closed-never", 10000ms);
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().Message().find("closed not-found"), std::string::npos) << end.error().Message();
  // The lease is 3 seconds and the grace 2: the end cannot come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 4s);
}

// The sender comes back through the other node before the grace ends: the
// share lives on, and its waiting receiver hears "sender-online".
TEST(Cluster, SenderRejoinsThroughTheOtherNode) {
  auto c = startCluster();
  ASSERT_TRUE(c) << c.error().Message();
  auto s = CreateShare(c->a->Base(), 1);
  ASSERT_TRUE(s);
  auto sender = DialSender(c->a->Base(), *s);
  ASSERT_TRUE(sender);
  auto r = DialReceiver(c->b->Base(), *s);
  ASSERT_TRUE(r);
  (*sender)->Kill();
  ASSERT_TRUE(readKind(*r->ws, "sender-offline"));
  auto again = DialSender(c->b->Base(), *s);
  ASSERT_TRUE(again) << again.error().Message();
  auto pj = readKind(**again, "peer-joined");
  ASSERT_TRUE(pj);
  EXPECT_EQ(pj->Peer, r->reply.Peer);
  ASSERT_TRUE(readKind(*r->ws, "sender-online"));
}

// The store goes away: the nodes say so, close their connections without
// "closed" (so that clients retry rather than give up), and come back.
TEST(Cluster, StoreStoppedAndRestarted) {
  auto c = startCluster();
  ASSERT_TRUE(c) << c.error().Message();
  auto s = CreateShare(c->a->Base());
  ASSERT_TRUE(s);
  auto sender = DialSender(c->a->Base(), *s);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(c->store->Stop().ok());

  for (auto* n : {c->a.get(), c->b.get()}) {
    bool down = false;
    for (int i = 0; i < 100 && !down; i++) {
      auto h = Http(n->Base(), "GET", "/healthz");
      down = h && h->status == 503 && h->body.find(R"("code":"store-unavailable")") != std::string::npos;
      if (!down) usleep(50000);
    }
    EXPECT_TRUE(down);
    EXPECT_TRUE(WaitMetric(n->Base(), "tolvek_store_up", 0));
  }
  // The sender's connection breaks without a "closed" message.
  std::string raw;
  auto m = (*sender)->ReadMessage(5000ms, &raw);
  EXPECT_FALSE(m) << "got " << raw;
  auto refused = Http(c->b->Base(), "POST", protocol::kSessionsPath,
                      "{\"auth\":\"" + AuthFor(1) + "\",\"maxReceivers\":1}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"code":"busy"})");

  ASSERT_TRUE(c->store->Restart().ok());
  for (auto* n : {c->a.get(), c->b.get()}) {
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      auto h = Http(n->Base(), "GET", "/healthz");
      up = h && h->status == 200;
      if (!up) usleep(50000);
    }
    EXPECT_TRUE(up);
  }
  // A new share works across the nodes.
  auto s2 = CreateShare(c->b->Base());
  ASSERT_TRUE(s2) << s2.error().Message();
  auto sender2 = DialSender(c->a->Base(), *s2);
  ASSERT_TRUE(sender2) << sender2.error().Message();
  auto r2 = DialReceiver(c->b->Base(), *s2);
  ASSERT_TRUE(r2) << r2.error().Message();
  ASSERT_TRUE(readKind(**sender2, "peer-joined"));
  EXPECT_GT(Metric(c->a->Base(), "tolvek_store_cross_node_messages_total"), 0);
}

}  // namespace
}  // namespace tolvek::server::testing
