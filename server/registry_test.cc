/*
 * Exercises the in-memory registry from the test's own thread: a test creates a share, attaches
 * fake mailboxes to it as sender, receiver or relay watcher, and checks the messages delivered,
 * the codes that end a mailbox and the codes of refused calls. The fixture keeps the registry in
 * reg_; a test that needs other limits calls make before it creates shares. Messages are read
 * straight after the call that causes them, so delivery has to be finished when that call returns.
 * Time limits are tested with real sleeps followed by Sweep.
 */
#include "server/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "server/testing/test_client.h"

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;

// Records what the registry hands a connection.
struct FakeBox : Mailbox {
  // Needs no mutex, unlike a mailbox filled from several threads, because the tests here call the
  // registry and read the fields on one thread. Drop keeps the version that Mailbox provides.
  std::vector<std::string> got;
  std::string ended;
  void Deliver(std::string json) override { got.push_back(std::move(json)); }
  void End(std::string code) override { ended = code; }
};

std::string auth(uint8_t b) { return Base64URLEncode(Bytes(32, b)); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  // Replaces the registry that SetUp made, and the old one is destroyed with its shares, so ids
  // and tokens from before the call are of no use afterwards.
  void make(ShareLimits l) { reg_ = NewMemoryRegistry(std::move(l)); }
  // The defaults give two places, no approval and a ttl of 0. A share with ttl 0 outlives the one
  // with ttl 1 in the expiry test.
  CreatedShare create(int64_t maxReceivers = 2, bool approval = false, int64_t ttl = 0) {
    CreateRequest req;
    req.auth = auth(1);
    req.maxReceivers = maxReceivers;
    req.requireApproval = approval;
    req.ttlSeconds = ttl;
    auto c = reg_->Create(req);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, TokensAreRandomAndUnique) {
  CreatedShare a = create(), b = create();
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.senderToken, b.senderToken);
  // Unpadded base64url turns 32 bytes into 43 characters and 12 bytes into 16.
  EXPECT_EQ(a.senderToken.size(), 43u);
  EXPECT_EQ(a.id.size(), 16u);
}

TEST_F(RegistryTest, SenderJoiningLaterHearsOfReceiversInJoinOrder) {
  CreatedShare s = create(3, true);
  auto r1 = std::make_shared<FakeBox>(), r2 = std::make_shared<FakeBox>(), snd = std::make_shared<FakeBox>();
  auto p1 = reg_->JoinReceiver(s.id, auth(1), r1);
  auto p2 = reg_->JoinReceiver(s.id, auth(1), r2);
  ASSERT_TRUE(p1 && p2);
  ASSERT_TRUE(reg_->JoinSender(s.id, s.senderToken, snd).ok());
  // One message for the sender's own join, then one for each receiver already waiting, in the
  // order they joined.
  ASSERT_EQ(snd->got.size(), 3u);
  EXPECT_EQ(snd->got[0], R"({"t":"joined"})");
  EXPECT_EQ(snd->got[1], R"({"t":"peer-joined","peer":")" + *p1 + R"(","approved":false})");
  EXPECT_EQ(snd->got[2], R"({"t":"peer-joined","peer":")" + *p2 + R"(","approved":false})");
  // The first message is the answer to the receiver's own join, so the news of the sender is at
  // index 1.
  ASSERT_EQ(r1->got.size(), 2u);
  EXPECT_EQ(r1->got[1], R"({"t":"sender-online"})");
  // Approving twice says "approved" once; a decision by a stranger is ignored.
  FakeBox stranger;
  // The mailbox pointer identifies who decides: only the one joined as sender counts, so r1 still
  // has two messages after this call.
  reg_->Decide(s.id, &stranger, *p1, true);
  EXPECT_EQ(r1->got.size(), 2u);
  reg_->Decide(s.id, snd.get(), *p1, true);
  reg_->Decide(s.id, snd.get(), *p1, true);
  ASSERT_EQ(r1->got.size(), 3u);
  EXPECT_EQ(r1->got[2], R"({"t":"approved"})");
  // Signals only from the admitted receiver.
  EXPECT_TRUE(reg_->Signal(s.id, *p1, "{}"));
  // The second receiver has joined but was not approved, so its signal is refused just like that
  // of an unknown peer.
  EXPECT_FALSE(reg_->Signal(s.id, *p2, "{}"));
  EXPECT_FALSE(reg_->Signal(s.id, "nobody", "{}"));
}

TEST_F(RegistryTest, RelayChecks) {
  CreatedShare s = create(2, true);
  auto r = std::make_shared<FakeBox>(), snd = std::make_shared<FakeBox>();
  auto peer = reg_->JoinReceiver(s.id, auth(1), r);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(reg_->JoinSender(s.id, s.senderToken, snd).ok());
  std::string secret = r->got[0].substr(r->got[0].find("\"secret\":\"") + 10, 43);
  auto box = std::make_shared<FakeBox>();
  // The secret is correct here and the same call succeeds further down, so the missing approval is
  // the only reason for this refusal.
  EXPECT_EQ(testing::RefusalCode(reg_->WatchRelayReceiver(s.id, *peer, secret, box)), "not-approved");
  reg_->Decide(s.id, snd.get(), *peer, true);
  // A string that merely begins with the right secret is refused. An unknown peer gives the same
  // code, while an unknown share gives "not-found".
  EXPECT_EQ(testing::RefusalCode(reg_->WatchRelayReceiver(s.id, *peer, secret + "x", box)), "auth");
  EXPECT_EQ(testing::RefusalCode(reg_->WatchRelayReceiver(s.id, "other", secret, box)), "auth");
  EXPECT_EQ(testing::RefusalCode(reg_->WatchRelayReceiver("nope", *peer, secret, box)), "not-found");
  EXPECT_TRUE(reg_->WatchRelayReceiver(s.id, *peer, secret, box).ok());
  EXPECT_EQ(testing::RefusalCode(reg_->WatchRelaySender(s.id, "", box)), "auth");
  auto sbox = std::make_shared<FakeBox>();
  EXPECT_TRUE(reg_->WatchRelaySender(s.id, s.senderToken, sbox).ok());
  // Unwatched before the share is deleted, so sbox must hear nothing of the end, while box, still
  // watching, gets "not-found".
  reg_->Unwatch(s.id, sbox.get());
  ASSERT_TRUE(reg_->Delete(s.id, s.senderToken).ok());
  EXPECT_EQ(box->ended, "not-found");
  EXPECT_EQ(sbox->ended, "");
  EXPECT_EQ(r->ended, "not-found");
  EXPECT_EQ(snd->ended, "not-found");
}

TEST_F(RegistryTest, ReceiversAtTheSameTime) {
  CreatedShare s = create(2);
  auto a = std::make_shared<FakeBox>(), b = std::make_shared<FakeBox>(), c = std::make_shared<FakeBox>();
  auto pa = reg_->JoinReceiver(s.id, auth(1), a);
  ASSERT_TRUE(pa);
  ASSERT_TRUE(reg_->JoinReceiver(s.id, auth(1), b));
  EXPECT_EQ(testing::RefusalCode(reg_->JoinReceiver(s.id, auth(1), c).error()), "exhausted");
  // The share is full at this point, yet a wrong key is answered with "auth", so the key is
  // checked before the places.
  EXPECT_EQ(testing::RefusalCode(reg_->JoinReceiver(s.id, auth(2), c).error()), "auth");
  reg_->LeaveReceiver(s.id, *pa);
  EXPECT_TRUE(reg_->JoinReceiver(s.id, auth(1), c));
  // The share needs no approval, so the receiver is approved on joining, and no sender has joined
  // yet. The two refused joins left nothing in c, so its first message is this one.
  EXPECT_TRUE(c->got[0].find(R"("approved":true,"senderOnline":false)") != std::string::npos) << c->got[0];
}

TEST_F(RegistryTest, ExpiryAndSenderGrace) {
  ShareLimits l;
  l.senderGrace = 200ms;
  make(l);
  // With a grace of 200 ms, abandoned goes first because no sender joins it, expiring goes after
  // its 1 s although its sender is connected, and kept stays while its sender does.
  CreatedShare kept = create(), abandoned = create(), expiring = create(2, false, 1);
  auto snd = std::make_shared<FakeBox>(), snd2 = std::make_shared<FakeBox>();
  ASSERT_TRUE(reg_->JoinSender(kept.id, kept.senderToken, snd).ok());
  ASSERT_TRUE(reg_->JoinSender(expiring.id, expiring.senderToken, snd2).ok());
  auto r = std::make_shared<FakeBox>();
  ASSERT_TRUE(reg_->JoinReceiver(abandoned.id, auth(1), r));
  // Sweep returns how many shares it ended; nothing is due yet.
  EXPECT_EQ(reg_->Sweep(), 0);
  std::this_thread::sleep_for(300ms);
  // About 300 ms have passed, so abandoned is over its grace period. Its connected receiver does
  // not keep it alive.
  EXPECT_EQ(reg_->Sweep(), 1);
  EXPECT_EQ(r->ended, "not-found");
  EXPECT_EQ(reg_->Stats().shares, 2);
  std::this_thread::sleep_for(900ms);
  // About 1.2 s after creation the ttl of 1 s has run out for expiring.
  EXPECT_EQ(reg_->Sweep(), 1);
  EXPECT_EQ(snd2->ended, "not-found");
  EXPECT_EQ(snd->ended, "");
  // The sender leaving starts its grace period.
  reg_->LeaveSender(kept.id, snd.get());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reg_->Sweep(), 1);
  EXPECT_EQ(reg_->Stats().shares, 0);
}

TEST_F(RegistryTest, CreateRefusals) {
  ShareLimits l;
  l.maxShares = 1;
  // Once invite codes are configured, a request without one is refused with "invite".
  l.invites = {"code-1"};
  make(l);
  CreateRequest req;
  req.auth = auth(1);
  EXPECT_EQ(testing::RefusalCode(reg_->Create(req).error()), "invite");
  req.invite = "code-1";
  ASSERT_TRUE(reg_->Create(req));
  // The invite is still right, but the single share allowed exists already.
  EXPECT_EQ(testing::RefusalCode(reg_->Create(req).error()), "busy");
  reg_->EndAll("closed");
  reg_->StopCreating();
  EXPECT_EQ(testing::RefusalCode(reg_->Create(req).error()), "closed");
  // The registry is already closed, yet a malformed key gives "bad-request", so the form of the
  // request is checked first.
  req.auth = "short";
  EXPECT_EQ(testing::RefusalCode(reg_->Create(req).error()), "bad-request");
}

TEST_F(RegistryTest, SharesWithoutSenderCountedByOrigin) {
  ShareLimits l;
  l.maxShares = 6;
  l.maxPendingPerAddr = 2;
  l.maxPendingPerPrefix = 3;
  make(l);
  // Address and prefix are passed as separate strings, so each call must name a prefix that fits
  // its address.
  auto from = [&](const char* addr, const char* prefix) {
    CreateRequest req;
    req.auth = auth(1);
    req.originAddr = addr;
    req.originPrefix = prefix;
    return reg_->Create(req);
  };
  auto a1 = from("10.0.0.1", "10.0.0.0/24");
  auto a2 = from("10.0.0.1", "10.0.0.0/24");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(testing::RefusalCode(from("10.0.0.1", "10.0.0.0/24").error()), "busy");  // the address
  ASSERT_TRUE(from("10.0.0.2", "10.0.0.0/24"));
  EXPECT_EQ(testing::RefusalCode(from("10.0.0.3", "10.0.0.0/24").error()), "busy");  // the prefix
  ASSERT_TRUE(from("10.0.1.1", "10.0.1.0/24"));                        // another prefix
  // A connected sender frees its share's place; leaving takes it again.
  auto snd = std::make_shared<FakeBox>();
  // This lowers the count from 2 to 1 for the address and from 3 to 2 for the prefix, which lets
  // a3 in and fills both again.
  ASSERT_TRUE(reg_->JoinSender(a1->id, a1->senderToken, snd).ok());
  auto a3 = from("10.0.0.1", "10.0.0.0/24");
  ASSERT_TRUE(a3);
  EXPECT_EQ(testing::RefusalCode(from("10.0.0.4", "10.0.0.0/24").error()), "busy");
  // A replaced sender keeps the share out of the count.
  auto snd2 = std::make_shared<FakeBox>();
  ASSERT_TRUE(reg_->JoinSender(a1->id, a1->senderToken, snd2).ok());
  reg_->LeaveSender(a1->id, snd.get());
  // The prefix count must still be 3. Had the replacement freed a1's place a second time, it would
  // be 2 and this request would pass.
  EXPECT_EQ(testing::RefusalCode(from("10.0.0.4", "10.0.0.0/24").error()), "busy");
  reg_->LeaveSender(a1->id, snd2.get());
  // Now a1 is without sender again: 4 of the prefix. Ending shares frees them.
  ASSERT_TRUE(reg_->Delete(a1->id, a1->senderToken).ok());
  // The two deletions bring the prefix from 4 down to 2, so one more share fits.
  ASSERT_TRUE(reg_->Delete(a2->id, a2->senderToken).ok());
  EXPECT_TRUE(from("10.0.0.5", "10.0.0.0/24"));
  // The global cap still comes last: 4 shares now, two places left.
  EXPECT_TRUE(from("10.0.2.1", "10.0.2.0/24"));
  EXPECT_TRUE(from("10.0.3.1", "10.0.3.0/24"));
  // This address and prefix are new, so only the cap of 6 shares can refuse it.
  EXPECT_EQ(testing::RefusalCode(from("10.0.4.1", "10.0.4.0/24").error()), "busy");
  EXPECT_EQ(reg_->Stats().shares, 6);
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // Unlike with ==, two empty strings are not equal, so an empty token never matches an empty one.
  EXPECT_FALSE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace tolvek::server
