// The relay against the real server: greetings, pairing, "ready", binary
// messages whole and in order, and how pairs end.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

// A server with one share of four places and one receiver joined.
class RelayTest : public ServerFixture {
 protected:
  void SetUp() override { start({}); }
  void start(std::vector<std::string> args) {
    ASSERT_NO_FATAL_FAILURE(ServerFixture::start(std::move(args)));
    auto sr = CreateShareWithReceiver(base(), base(), 4);
    ASSERT_TRUE(sr) << sr.error().Message();
    share_ = sr->share;
    receiver_ = std::move(sr->receiver);
  }

  ControlMessage senderHello(const std::string& peer) { return RelaySenderHello(share_, peer); }
  ControlMessage receiverHello() { return RelayReceiverHello(share_, receiver_.reply); }
  // Both sides of a relay pair, each answered "ready". The sender's side
  // comes first and waits; the receiver's, accepted on the next of the
  // server's threads, completes the pair and moves to the sender's thread.
  void pair(std::unique_ptr<WsClient>& s, std::unique_ptr<WsClient>& r) {
    auto p = OpenRelayPair(base(), senderHello(receiver_.reply.Peer), base(), receiverHello(),
                           [&] { WaitMetric(base(), "tolvek_relay_waiting", 1); });
    ASSERT_TRUE(p) << p.error().Message();
    s = std::move(p->sender);
    r = std::move(p->receiver);
  }

  ShareInfo share_;
  Joined receiver_;
};

TEST_F(RelayTest, ReadyIsExactlyThat) {
  std::unique_ptr<WsClient> s;
  auto ws = WsClient::Dial(base(), protocol::kRelayPath);
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Send(senderHello(receiver_.reply.Peer)).ok());
  auto r = DialRelay(base(), receiverHello(), nullptr);
  ASSERT_TRUE(r);
  auto ready = (*ws)->Read();
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->text);
  EXPECT_EQ(ready->data, R"({"t":"ready"})");
}

TEST_F(RelayTest, MessagesPassWholeAndInOrderBothWays) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  // Sizes around the buffer steps, the usual record size and the limit.
  const std::vector<size_t> sizes = {0, 1, 29, 16384, 16385, 65536, 262173, 262173, 300000, 1000000,
                                     protocol::kMaxMessageSize, 5, 262173};
  std::vector<size_t> answers;
  for (size_t i = 0; i < sizes.size(); i++) answers.push_back(i * 7 + 3);
  ExpectExchanges(*s, *r, sizes, answers);
}

// Small messages written back to back, many of them in each of the relay's
// reads, while the other client does not read yet (so the relay's buffers
// are full and it holds back): each comes out whole and in order, both ways.
TEST_F(RelayTest, SmallMessagesSentTogetherArriveWholeAndInOrder) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  // A file's data and its end, a receiver's progress and request, empty ones.
  const size_t sizes[] = {4129, 35, 35, 35, 0, 1, 70, 29};
  constexpr size_t kMessages = 3000;
  struct Way {
    const char* name;
    WsClient* from;
    WsClient* to;
  };
  for (const Way& w : {Way{"to the receiver", s.get(), r.get()}, Way{"to the sender", r.get(), s.get()}}) {
    SCOPED_TRACE(w.name);
    Error sent;
    w.from->SetWriteTimeout(10s);
    std::thread writer([&] {
      for (size_t i = 0; i < kMessages && sent.ok(); i++) {
        sent = w.from->SendBinary(RandomBytes(sizes[i % std::size(sizes)], static_cast<uint32_t>(i)));
      }
    });
    std::this_thread::sleep_for(200ms);
    size_t i = 0;
    for (; i < kMessages; i++) {
      auto got = w.to->Read(10s);
      if (!got) {
        ADD_FAILURE() << got.error().Message() << " at " << i;
        w.from->Shutdown();
        break;
      }
      if (got->text || got->data != RandomBytes(sizes[i % std::size(sizes)], static_cast<uint32_t>(i))) {
        ADD_FAILURE() << "message " << i << " differs (" << got->data.size() << " bytes)";
        w.from->Shutdown();
        break;
      }
    }
    writer.join();
    EXPECT_TRUE(sent.ok()) << sent.Message();
    EXPECT_EQ(i, kMessages);
  }
}

// The two connections of a pair reach the server on different threads; the
// pair runs on one of them and still passes every message unchanged both
// ways, pair after pair.
TEST_F(RelayTest, PairsRunOnOneThread) {
  start({"-threads", "4"});
  constexpr int kPairs = 8;
  const size_t sizes[] = {1, 131072, 131073, 262173, protocol::kMaxMessageSize, 0, 29};
  std::vector<Joined> joined;
  std::vector<std::unique_ptr<WsClient>> open;
  for (int p = 0; p < kPairs; p++) {
    if (p > 0) {
      auto sh = CreateShare(base(), 1);
      ASSERT_TRUE(sh) << sh.error().Message();
      auto rc = DialReceiver(base(), *sh);
      ASSERT_TRUE(rc) << rc.error().Message();
      joined.push_back(std::move(receiver_));
      share_ = *sh;
      receiver_ = std::move(*rc);
    }
    std::unique_ptr<WsClient> s, r;
    ASSERT_NO_FATAL_FAILURE(pair(s, r));
    for (size_t i = 0; i < std::size(sizes); i++) {
      const uint32_t seed = static_cast<uint32_t>(p * 100 + i);
      std::string down = RandomBytes(sizes[i], seed), up = RandomBytes(sizes[std::size(sizes) - 1 - i], seed + 50);
      ASSERT_TRUE(s->SendBinary(down).ok());
      ASSERT_TRUE(r->SendBinary(up).ok());
      auto got = r->Read(10s);
      ASSERT_TRUE(got) << got.error().Message() << " pair " << p << " message " << i;
      EXPECT_TRUE(got->data == down) << "pair " << p << " message " << i << " to the receiver differs";
      auto back = s->Read(10s);
      ASSERT_TRUE(back) << back.error().Message() << " pair " << p << " message " << i;
      EXPECT_TRUE(back->data == up) << "pair " << p << " message " << i << " to the sender differs";
    }
    // Kept open: the pairs live side by side on the server's threads.
    open.push_back(std::move(s));
    open.push_back(std::move(r));
  }
  EXPECT_TRUE(WaitMetric(base(), "tolvek_relay_one_thread_total", kPairs))
      << Metric(base(), "tolvek_relay_one_thread_total");
  // The server takes its threads in turn, so nearly every receiver's
  // connection reached another thread than its sender's and had to move
  // (one meets its sender's thread when a multiple of four connections came
  // in between).
  EXPECT_GE(Metric(base(), "tolvek_relay_moved_total"), 1);
  EXPECT_EQ(Metric(base(), "tolvek_relay_pairs"), kPairs);
}

TEST_F(RelayTest, OversizedMessageEndsThePair) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  ASSERT_TRUE(s->SendBinary(std::string(2097153, 'x')).ok());
  EXPECT_TRUE(r->WaitGone());
  EXPECT_TRUE(s->WaitGone()) << srv_->Log();
}

TEST_F(RelayTest, TextMessageEndsThePair) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  ASSERT_TRUE(r->SendText(R"({"t":"ping"})").ok());
  EXPECT_TRUE(s->WaitGone());
  EXPECT_TRUE(r->WaitGone());
}

TEST_F(RelayTest, MessagesSentBeforeLeavingAreDelivered) {
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  std::vector<std::string> sent;
  for (int i = 0; i < 6; i++) {
    sent.push_back(RandomBytes(262173, static_cast<uint32_t>(i)));
    ASSERT_TRUE(s->SendBinary(sent.back()).ok());
  }
  s->Kill();
  for (size_t i = 0; i < sent.size(); i++) {
    auto got = r->Read(10s);
    ASSERT_TRUE(got) << got.error().Message() << " at " << i;
    EXPECT_TRUE(got->data == sent[i]);
  }
  EXPECT_TRUE(r->WaitGone());
}

TEST_F(RelayTest, PartnerThatNeverComesTimesOut) {
  start({"-relay-timeout", "300ms"});
  ControlMessage answer;
  auto ws = DialRelay(base(), receiverHello(), &answer);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(answer.Encode(), R"({"t":"closed","code":"timeout"})");
}

TEST_F(RelayTest, SilentPairIsClosedBusyPairIsNot) {
  start({"-relay-idle", "600ms"});
  std::unique_ptr<WsClient> s, r;
  ASSERT_NO_FATAL_FAILURE(pair(s, r));
  // A second receiver whose pair keeps passing messages.
  auto r2 = DialReceiver(base(), share_);
  ASSERT_TRUE(r2);
  std::swap(receiver_, *r2);
  std::unique_ptr<WsClient> bs, br;
  ASSERT_NO_FATAL_FAILURE(pair(bs, br));
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(bs->SendBinary("tick").ok());
    auto got = br->Read();
    ASSERT_TRUE(got) << got.error().Message() << " at " << i;
    ASSERT_TRUE(br->SendBinary("tock").ok());
    ASSERT_TRUE(bs->Read()) << i;
    usleep(150000);
  }
  // The silent pair has been closed meanwhile.
  EXPECT_TRUE(s->WaitGone(1000ms));
  EXPECT_TRUE(r->WaitGone(1000ms));
}

TEST_F(RelayTest, NewerGreetingReplacesWaitingOne) {
  auto stale = WsClient::Dial(base(), protocol::kRelayPath);
  ASSERT_TRUE(stale);
  ASSERT_TRUE((*stale)->Send(receiverHello()).ok());
  ASSERT_TRUE(WaitMetric(base(), "tolvek_relay_waiting", 1));
  auto fresh = WsClient::Dial(base(), protocol::kRelayPath);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Send(receiverHello()).ok());
  auto m = (*stale)->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->T, "closed");
  EXPECT_EQ(m->Code, "replaced");
  ControlMessage answer;
  auto s = DialRelay(base(), senderHello(receiver_.reply.Peer), &answer);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(answer.T, "ready");
  auto ready = (*fresh)->ReadMessage();
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->T, "ready");
  ASSERT_TRUE((*s)->SendBinary("abc").ok());
  auto got = (*fresh)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "abc");
}

// A sender that answers the receiver's last record and deletes the share at
// once: the answer must still arrive, in every one of many transfers at a
// time, whether the sender's connection stays or goes right away.
TEST(RelayShareEnd, RecordsReadBeforeTheEndAreDelivered) {
  auto srv = ServerUnderTest::Start({"-creates-per-minute", "100000", "-max-conns-per-addr", "100000"});
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string base = (*srv)->Base();
  constexpr int kAtOnce = 12, kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::string> faults(kAtOnce);
    std::vector<std::thread> transfers;
    for (int t = 0; t < kAtOnce; t++) {
      transfers.emplace_back([&, t] {
        auto& fault = faults[t];
        auto sh = CreateShare(base, 1);
        if (!sh) return void(fault = "create: " + sh.error().Message());
        auto rc = DialReceiver(base, *sh);
        if (!rc) return void(fault = "receiver: " + rc.error().Message());
        ControlMessage shello = Hello("sender", sh->id);
        shello.Token = sh->token;
        shello.Peer = rc->reply.Peer;
        ControlMessage rhello = Hello("receiver", sh->id);
        rhello.Peer = rc->reply.Peer;
        rhello.Secret = rc->reply.Secret;
        auto [s, r, sa, ra] = DialRelayLegs(base, shello, base, rhello);
        if (!s || !r) return void(fault = "relay: " + (!s ? s.error() : r.error()).Message());
        // A few data records, the receiver's last word, the sender's answer.
        for (size_t n : {262173, 4096, 29}) {
          std::string rec = RandomBytes(n + static_cast<size_t>(t), static_cast<uint32_t>(round * 100 + t) + n);
          if (!(*s)->SendBinary(rec).ok()) return void(fault = "send");
          auto got = (*r)->Read(10s);
          if (!got || got->data != rec) return void(fault = "data record lost");
        }
        if (!(*r)->SendBinary("done").ok()) return void(fault = "send done");
        auto done = (*s)->Read(10s);
        if (!done || done->data != "done") return void(fault = "the receiver's record did not arrive");
        std::string answer = RandomBytes(100 + static_cast<size_t>(t), static_cast<uint32_t>(round));
        if (!(*s)->SendBinary(answer).ok()) return void(fault = "send answer");
        auto del = Http(base, "DELETE", protocol::SessionPath(sh->id), "", {{"Authorization", "Bearer " + sh->token}});
        if (!del || del->status != 204) return void(fault = "delete failed");
        if (t % 2 == 0) (*s)->Kill();
        auto got = (*r)->Read(10s);
        if (!got) return void(fault = "answer: " + got.error().Message());
        if (got->data != answer) return void(fault = "answer differs");
        if (!(*r)->WaitGone(5s)) fault = "the receiver's connection stayed open";
      });
    }
    for (auto& th : transfers) th.join();
    for (int t = 0; t < kAtOnce; t++) EXPECT_EQ(faults[t], "") << "round " << round << " transfer " << t;
  }
}

struct BadRelay {
  const char* name;
  std::function<ControlMessage(const ShareInfo&, const ControlMessage& ticket)> greeting;
  std::string code;
};

class RelayRefusal : public RelayTest, public ::testing::WithParamInterface<BadRelay> {};

TEST_P(RelayRefusal, ClosedWithCode) {
  ControlMessage answer;
  auto ws = DialRelay(base(), GetParam().greeting(share_, receiver_.reply), &answer);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(answer.Encode(), R"({"t":"closed","code":")" + GetParam().code + R"("})");
  EXPECT_TRUE((*ws)->WaitGone());
}

INSTANTIATE_TEST_SUITE_P(
    Greetings, RelayRefusal,
    ::testing::Values(
        BadRelay{"WrongToken",
                 [](const ShareInfo& s, const ControlMessage& t) {
                   ControlMessage m = Hello("sender", s.id);
                   m.Token = "wrong";
                   m.Peer = t.Peer;
                   return m;
                 },
                 "auth"},
        BadRelay{"WrongSecret",
                 [](const ShareInfo& s, const ControlMessage& t) {
                   ControlMessage m = Hello("receiver", s.id);
                   m.Peer = t.Peer;
                   m.Secret = t.Secret.substr(1) + "A";
                   return m;
                 },
                 "auth"},
        BadRelay{"UnknownPeer",
                 [](const ShareInfo& s, const ControlMessage& t) {
                   ControlMessage m = Hello("receiver", s.id);
                   m.Peer = "nobody";
                   m.Secret = t.Secret;
                   return m;
                 },
                 "auth"},
        BadRelay{"UnknownShare",
                 [](const ShareInfo&, const ControlMessage& t) {
                   ControlMessage m = Hello("receiver", "nope");
                   m.Peer = t.Peer;
                   m.Secret = t.Secret;
                   return m;
                 },
                 "not-found"},
        BadRelay{"NoPeer",
                 [](const ShareInfo& s, const ControlMessage&) {
                   ControlMessage m = Hello("sender", s.id);
                   m.Token = s.token;
                   return m;
                 },
                 "bad-request"},
        BadRelay{"NotHello",
                 [](const ShareInfo& s, const ControlMessage& t) {
                   ControlMessage m = Hello("sender", s.id);
                   m.T = "ready";
                   m.Token = s.token;
                   m.Peer = t.Peer;
                   return m;
                 },
                 "bad-request"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek::server::testing
