// The registry in Redis with two registries on one store: two nodes in one
// process, so that the race detector sees both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "server/registry.h"
#include "server/testing/redis_process.h"
#include "server/testing/test_client.h"

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;

// Records what a registry hands a connection, from any thread.
struct Box : Mailbox {
  // Guards got and ended, which a registry may write from its own threads. Tests that read the
  // fields directly lock it first; the two wait methods lock it themselves.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string ended;
  void Deliver(std::string json) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(json));
    cv.notify_all();
  }
  void End(std::string code) override {
    std::lock_guard lock(mu);
    ended = code;
    cv.notify_all();
  }
  // A drop sets ended as well, so WaitEnded returns for it too; the text in parentheses tells it
  // apart from a code given to End.
  void Drop(std::string) override { End("(dropped)"); }
  // Waits for a message containing `part`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu);
    // The scan starts at the first message each time and removes nothing, so a message that came
    // before the call counts, and later waits for the same part succeed at once. On timeout the
    // result is false.
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& m : got) {
        if (m.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return !ended.empty(); });
  }
};

// Gives a key of 32 equal bytes. The fixture's create registers authOf(1), so authOf(2) has the
// right form but is wrong for these shares.
std::string authOf(uint8_t b) { return Base64URLEncode(Bytes(32, b)); }

class RedisRegistryTest : public ::testing::Test {
 protected:
  // Runs before each test. If an ASSERT fails here, gtest skips the test body, so the tests can
  // use opts_ without checking it.
  void SetUp() override {
    auto s = testing::RedisProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    auto o = ParseRedisURL(store_->URL());
    ASSERT_TRUE(o);
    opts_ = *o;
  }
  // Each call builds a separate registry on the same opts_, so calling it twice gives two nodes
  // that meet in one store.
  std::unique_ptr<Registry> node(ShareLimits l = {}) { return NewRedisRegistry(std::move(l), opts_); }
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. After a
  // refusal the test goes on with an empty CreatedShare.
  CreatedShare create(Registry& reg, int64_t maxReceivers, bool approval = false) {
    CreateRequest req;
    req.auth = authOf(1);
    req.maxReceivers = maxReceivers;
    req.requireApproval = approval;
    auto c = reg.Create(req);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : CreatedShare{};
  }
  std::unique_ptr<testing::RedisProcess> store_;
  RedisOptions opts_;
};

TEST_F(RedisRegistryTest, JoinsFromTwoNodesAtOnceNeverExceedTheMaximum) {
  auto a = node(), b = node();
  for (int round = 0; round < 4; round++) {
    // The rounds allow 1, 4, 7 and 10 receivers, so of 24 joiners 23, 20, 17 and 14 must be
    // refused.
    const int64_t max = 1 + round * 3;
    CreatedShare s = create(*a, max);
    constexpr int kJoiners = 24;
    std::atomic<int> in{0}, out{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each thread writes only its own element and needs no
    // lock.
    std::vector<std::shared_ptr<Box>> boxes(kJoiners);
    std::vector<std::string> peers(kJoiners);
    for (int i = 0; i < kJoiners; i++) {
      threads.emplace_back([&, i] {
        // Odd joiners use a and even ones b. The leaving loop below repeats this rule, so a peer
        // leaves through the node that admitted it.
        Registry& reg = i % 2 ? *a : *b;
        boxes[static_cast<size_t>(i)] = std::make_shared<Box>();
        auto p = reg.JoinReceiver(s.id, authOf(1), boxes[static_cast<size_t>(i)]);
        if (p) {
          in++;
          peers[static_cast<size_t>(i)] = *p;
        } else if (testing::RefusalCode(p.error()) == "exhausted") {
          out++;
        }
      });
    }
    for (auto& t : threads) t.join();
    // A join that fails with another code raises neither counter, so the two checks together also
    // catch unexpected errors.
    ASSERT_EQ(in.load(), max) << "round " << round;
    ASSERT_EQ(out.load(), kJoiners - max) << "round " << round;
    // A receiver that leaves frees its place for one more, on either node.
    for (int i = 0; i < kJoiners; i++) {
      // An empty peer id marks a joiner that was refused and so holds no place to give back.
      if (peers[static_cast<size_t>(i)].empty()) continue;
      (i % 2 ? *a : *b).LeaveReceiver(s.id, peers[static_cast<size_t>(i)]);
      break;
    }
    // Takes the one freed place through b, so the next join, through a, must find the share full
    // again.
    auto again = b->JoinReceiver(s.id, authOf(1), std::make_shared<Box>());
    EXPECT_TRUE(again) << again.error().Message();
    auto full = a->JoinReceiver(s.id, authOf(1), std::make_shared<Box>());
    EXPECT_EQ(testing::RefusalCode(full.error()), "exhausted");
  }
}

TEST_F(RedisRegistryTest, RefusalsAsInMemory) {
  ShareLimits l;
  l.maxShares = 2;
  auto a = node(l), b = node(l);
  CreatedShare s = create(*a, 1);
  struct Case {
    const char* name;
    std::string id, auth, code;
  } cases[] = {
      {"unknown share", "nope", authOf(1), "not-found"},
      {"wrong key", s.id, authOf(2), "auth"},
      {"not a key", s.id, "%%%", "auth"},
  };
  // The share was made through a and these joins go through b, so b has to learn of the share and
  // its key from the store.
  for (const auto& c : cases) {
    auto r = b->JoinReceiver(c.id, c.auth, std::make_shared<Box>());
    EXPECT_EQ(testing::RefusalCode(r.error()), c.code) << c.name;
  }
  EXPECT_EQ(testing::RefusalCode(b->JoinSender(s.id, "wrong", std::make_shared<Box>())), "auth");
  EXPECT_EQ(testing::RefusalCode(b->Delete(s.id, "wrong")), "auth");
  // The share cap counts the whole store.
  create(*b, 1);
  CreateRequest req;
  req.auth = authOf(1);
  // Each node has made one share, which reaches the cap of 2. Deleting the first one through b
  // then makes room for a to create again.
  auto third = a->Create(req);
  EXPECT_EQ(testing::RefusalCode(third.error()), "busy");
  EXPECT_TRUE(b->Delete(s.id, s.senderToken).ok());
  EXPECT_TRUE(a->Create(req));
}

TEST_F(RedisRegistryTest, SecretsAreNotInTheStore) {
  auto a = node();
  CreatedShare s = create(*a, 2);
  auto box = std::make_shared<Box>();
  auto peer = a->JoinReceiver(s.id, authOf(1), box);
  ASSERT_TRUE(peer);
  std::string secret;
  {
    std::lock_guard lock(box->mu);
    ASSERT_EQ(box->got.size(), 1u);
    auto pos = box->got[0].find("\"secret\":\"");
    ASSERT_NE(pos, std::string::npos);
    // The marker "secret":" is 10 characters long, so the secret starts at pos + 10; the next 43
    // characters are taken.
    secret = box->got[0].substr(pos + 10, 43);
  }
  RedisClient c(opts_);
  auto keys = c.Command({"KEYS", "*"});
  ASSERT_TRUE(keys);
  std::string all;
  for (const auto& k : keys->elements) {
    auto type = c.Command({"TYPE", k.str});
    ASSERT_TRUE(type);
    // Key names are collected along with the contents, so a secret used as part of a key name is
    // found too.
    all += k.str + "\n";
    Result<RedisValue> v = RedisValue();
    if (type->str == "hash") v = c.Command({"HGETALL", k.str});
    if (type->str == "set") v = c.Command({"SMEMBERS", k.str});
    if (type->str == "zset") v = c.Command({"ZRANGE", k.str, "0", "-1"});
    ASSERT_TRUE(v) << k.str;
    for (const auto& e : v->elements) all += e.str + "\n";
  }
  ASSERT_NE(all.find(*peer), std::string::npos);  // the scan saw the receiver
  // The search is for substrings, so a secret embedded in a longer value also fails the test.
  for (const std::string& x : {s.senderToken, secret, authOf(1)}) EXPECT_EQ(all.find(x), std::string::npos) << x;
}

TEST_F(RedisRegistryTest, ANodeThatStopsRenewingLeavesItsShares) {
  ShareLimits l;
  l.senderGrace = 1500ms;
  auto a = node(l), b = node(l);
  CreatedShare s = create(*b, 2);
  auto sender = std::make_shared<Box>(), receiver = std::make_shared<Box>(), gone = std::make_shared<Box>();
  ASSERT_TRUE(a->JoinSender(s.id, s.senderToken, sender).ok());
  // Together with the receiver on b this fills both places, so the later join on b can succeed
  // only once this one's place is freed.
  ASSERT_TRUE(a->JoinReceiver(s.id, authOf(1), gone));
  ASSERT_TRUE(b->JoinReceiver(s.id, authOf(1), receiver));
  ASSERT_TRUE(sender->WaitFor("peer-joined"));
  a.reset();  // as a crash: no goodbye, the lease lapses
  auto t0 = std::chrono::steady_clock::now();
  bool offline = false;
  // Each pass sweeps through b and then waits up to 100 ms for the message, giving up after 10 s.
  while (!offline && std::chrono::steady_clock::now() - t0 < 10s) {
    b->Sweep();
    offline = receiver->WaitFor("sender-offline", 100ms);
  }
  ASSERT_TRUE(offline);
  // The dead node's receiver no longer holds a place.
  EXPECT_TRUE(b->JoinReceiver(s.id, authOf(1), std::make_shared<Box>()));
  while (!receiver->WaitEnded(100ms) && std::chrono::steady_clock::now() - t0 < 15s) b->Sweep();
  std::lock_guard lock(receiver->mu);
  // No sender came back within the grace period, so the share itself ends. If the 15 s, counted
  // from t0, run out first, ended is still empty and this check fails.
  EXPECT_EQ(receiver->ended, "not-found");
}

}  // namespace
}  // namespace tolvek::server
