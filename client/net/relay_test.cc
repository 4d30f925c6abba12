#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/net/net.h"
#include "client/net/internal.h"
#include "client/testing/net_test_util.h"
#include "client/engine/receiver.h"
#include "client/engine/sender.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/raw_peer.h"
#include "client/testing/transport_checks.h"

namespace tolvek::client {
namespace {

using namespace nettest;

Ticket ticket() { return Ticket{"p1", "sec-1", true, true, {}}; }

// A relay peer: accepts, records the greeting, answers `answer` and then
// runs `after`.
std::unique_ptr<WsPeer> relayPeer(std::string answer,
                                  std::function<void(WsPeer&, RawConn&)> after = nullptr) {
  return std::make_unique<WsPeer>([answer, after](WsPeer& p, RawConn& c) {
    if (!c.AcceptWebSocket() || !p.Read(c)) return;
    if (!c.WriteMessage(answer, true)) return;
    if (after) {
      after(p, c);
    } else {
      p.ReadAll(c);
    }
  });
}

TEST(Relay, Greetings) {
  {
    auto peer = relayPeer(R"({"t":"ready"})");
    Share share{peer->BaseURL(), "s1", "tok", {}, {}, {}};
    auto t = DialRelaySender(TestContext(), share, "r-7");
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->Close();
    ASSERT_TRUE(peer->WaitGot(1));
    EXPECT_EQ(peer->Got()[0].data,
              R"({"t":"hello","role":"sender","session":"s1","token":"tok","peer":"r-7"})");
    EXPECT_EQ(peer->Upgrade().target, "/api/v1/ws/relay");
  }
  {
    auto peer = relayPeer(R"({"t":"ready"})");
    auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->Close();
    ASSERT_TRUE(peer->WaitGot(1));
    EXPECT_EQ(peer->Got()[0].data,
              R"({"t":"hello","role":"receiver","session":"s1","peer":"p1","secret":"sec-1"})");
  }
}

TEST(Relay, AnswersOtherThanReady) {
  struct Case {
    std::string answer;
    std::string code;     // ServerError with this code, or
    std::string message;  // this message (a prefix when ending with "*")
  };
  const Case cases[] = {
      {R"({"t":"closed","code":"timeout"})", "timeout", ""},
      {R"({"t":"hello"})", "", "client: unexpected relay reply hello"},
      {R"({"t":"Ready"})", "", "client: unexpected relay reply Ready"},
      {R"({"code":"x"})", "", "client: unexpected relay reply "},
      {"ready", "", "json: *"},
      // The size limit holds for the answer too.
      {R"({"t":"ready","x":")" + std::string(kMaxMessageSize, 'x') + R"("})", "", "websocket: read: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    auto peer = relayPeer(c.answer);
    auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
    ASSERT_FALSE(t);
    const Error& e = t.error();
    if (!c.code.empty()) {
      ASSERT_NE(e.As<ServerError>(), nullptr) << e.Message();
      EXPECT_EQ(e.As<ServerError>()->Code, c.code);
    } else if (c.message.back() == '*') {
      EXPECT_EQ(e.Message().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_TRUE(peer->WaitEnded(1)) << "the connection is closed";
  }
}

TEST(Relay, RefusedUpgradeAsForTheControlChannel) {
  WsPeer peer([](WsPeer&, RawConn& c) { c.Respond(404, "Not Found", R"({"code":"not-found"})"); });
  auto t = DialRelayReceiver(TestContext(), peer.BaseURL(), "s1", ticket());
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().As<ServerError>(), nullptr) << t.error().Message();
  EXPECT_EQ(t.error().As<ServerError>()->Code, "not-found");
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Relay, MessageSizes) {
  // The first message is several hundred kilobytes: the first Recv's buffer
  // starts at one byte and grows. Then the limit exactly, then one more.
  const size_t sizes[] = {300000, 1, 0, 262173, kMaxMessageSize, 5};
  auto peer = relayPeer(R"({"t":"ready"})", [&](WsPeer& p, RawConn& c) {
    for (size_t i = 0; i < std::size(sizes); i++) {
      if (!c.WriteMessage(asString(pattern(sizes[i], static_cast<uint8_t>(i))), false)) return;
    }
    c.WriteMessage(std::string(kMaxMessageSize + 1, 'z'), false);
    p.ReadAll(c);
  });
  auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
  ASSERT_TRUE(t) << t.error().Message();
  for (size_t i = 0; i < std::size(sizes); i++) {
    auto m = (*t)->Recv(TestContext());
    ASSERT_TRUE(m) << i << ": " << m.error().Message();
    EXPECT_EQ(m->size(), sizes[i]);
    EXPECT_TRUE(*m == pattern(sizes[i], static_cast<uint8_t>(i))) << i;
  }
  auto m = (*t)->Recv(TestContext());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "websocket: read: The WebSocket message exceeded the locally configured limit");
  // The pipe is unusable afterwards.
  EXPECT_FALSE((*t)->Send(TestContext(), AsBytes("x")).ok());
}

TEST(Relay, TextMessageAfterReady) {
  auto peer = relayPeer(R"({"t":"ready"})", [](WsPeer& p, RawConn& c) {
    c.WriteMessage("hello", true);
    c.WriteMessage("bin", false);
    p.ReadAll(c);
  });
  auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
  ASSERT_TRUE(t) << t.error().Message();
  auto m = (*t)->Recv(TestContext());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "client: unexpected text message on relay");
  // This does not close the pipe by itself.
  m = (*t)->Recv(TestContext());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(asString(*m), "bin");
}

TEST(Relay, SendWritesTheBytesAsOneBinaryMessage) {
  auto peer = relayPeer(R"({"t":"ready"})");
  auto t = DialRelaySender(TestContext(), Share{peer->BaseURL(), "s", "t", {}, {}, {}}, "p");
  ASSERT_TRUE(t) << t.error().Message();
  Bytes big = pattern(262173, 3);
  ASSERT_TRUE((*t)->Send(TestContext(), big).ok());
  ASSERT_TRUE((*t)->Send(TestContext(), AsBytes("")).ok());
  ASSERT_TRUE((*t)->Send(TestContext(), AsBytes("tail")).ok());
  ASSERT_TRUE(peer->WaitGot(4));
  auto got = peer->Got();
  EXPECT_FALSE(got[1].text);
  EXPECT_TRUE(got[1].data == asString(big));
  EXPECT_EQ(got[2].data, "");
  EXPECT_EQ(got[3].data, "tail");
}

TEST(Relay, EndOfTheContextWhileWaitingForReady) {
  StartLongLivedThreads();
  int threads = ThreadCount();
  {
    WsPeer peer([](WsPeer& p, RawConn& c) {
      if (c.AcceptWebSocket()) p.ReadAll(c);  // never answers
    });
    Context ctx = TestContext().WithCancel();
    Result<std::shared_ptr<Transport>> t = Error();
    auto start = Clock::now();
    {
      CancelAfter cancel(ctx, 150ms);
      t = DialRelayReceiver(ctx, peer.BaseURL(), "s1", ticket());
    }
    Clock::duration took = Clock::now() - start;
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrCanceled)) << t.error().Message();
    EXPECT_GE(took, 150ms) << "no limit of its own on the wait";
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(peer.WaitEnded(1));
  }
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

// Out of bulk the waiting call runs the connection's loop; in bulk its
// helper thread does (where there is one), and ends with the connection.
// One connection a test: the count of threads is of this test alone.
void endOfTheContextOfAWaitingRecv(bool bulk) {
  StartLongLivedThreads();
  int threads = ThreadCount();
  {
    auto peer = relayPeer(R"({"t":"ready"})");
    auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->Bulk(bulk);
    Context ctx = TestContext().WithCancel();
    Result<Bytes> m = Error();
    Clock::duration took;
    {
      CancelAfter cancel(ctx, 100ms);
      took = Timed([&] { m = (*t)->Recv(ctx); });
    }
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrCanceled)) << m.error().Message();
    EXPECT_LT(took, 5s);
    // A following Send on the same transport fails, and the peer sees the end.
    EXPECT_FALSE((*t)->Send(TestContext(), AsBytes("x")).ok());
    EXPECT_TRUE(peer->WaitEnded(1));
  }
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

TEST(Relay, EndOfTheContextOfAWaitingRecv) { endOfTheContextOfAWaitingRecv(false); }
TEST(Relay, EndOfTheContextOfAWaitingRecvInBulk) { endOfTheContextOfAWaitingRecv(true); }

TEST(Relay, EndOfTheContextOfABlockedSend) {
  // The peer reads nothing after the greeting: the socket buffers fill and
  // the write blocks (transfer writes have no deadline) until the context
  // ends.
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "in bulk" : "out of bulk");
    std::atomic<bool> release{false};
    auto peer = relayPeer(R"({"t":"ready"})", [&](WsPeer&, RawConn&) {
      while (!release.load()) std::this_thread::sleep_for(10ms);
    });
    auto t = DialRelaySender(TestContext(), Share{peer->BaseURL(), "s", "t", {}, {}, {}}, "p");
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->Bulk(bulk);
    Context ctx = TestContext().WithCancel();
    Bytes chunk(1 << 20, 1);
    Error e;
    Clock::duration took;
    {
      CancelAfter cancel(ctx, 300ms);
      took = Timed([&] {
        for (int i = 0; i < 1000 && e.ok(); i++) e = (*t)->Send(ctx, chunk);
      });
    }
    release.store(true);
    ASSERT_FALSE(e.ok()) << "1 GB went into a peer that reads nothing";
    EXPECT_LT(took, 10s);
    EXPECT_FALSE((*t)->Send(TestContext(), AsBytes("x")).ok());
  }
}

// A connection that its peer has dropped while records were still being
// written shuts itself; closing it afterwards, still in bulk (as a flow
// that ends from another thread does), returns at once instead of waiting
// for a helper that has nothing left to run.
TEST(Relay, CloseAfterTheConnectionHasFailedInBulk) {
  auto peer = relayPeer(R"({"t":"ready"})", [](WsPeer&, RawConn& c) { c.Close(); });
  auto t = DialRelaySender(TestContext(), Share{peer->BaseURL(), "s", "t", {}, {}, {}}, "p");
  ASSERT_TRUE(t) << t.error().Message();
  (*t)->Bulk(true);
  Bytes chunk(1 << 20, 1);
  Error e;
  for (int i = 0; i < 1000 && e.ok(); i++) e = (*t)->Send(TestContext(), chunk);
  ASSERT_FALSE(e.ok()) << "1 GB went into a peer that has gone";
  // The writes still queued fail meanwhile, and the connection shuts.
  std::this_thread::sleep_for(200ms);
  // On a thread of its own, left behind if it never returns.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> returned = closed->get_future();
  std::thread([t = *t, closed] {
    t->Close();
    closed->set_value();
  }).detach();
  ASSERT_EQ(returned.wait_for(10s), std::future_status::ready) << "Close waits for good";
}

TEST(Relay, CloseEndsPendingCallsFromAnotherThread) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "in bulk" : "out of bulk");
    auto peer = relayPeer(R"({"t":"ready"})");
    auto t = DialRelayReceiver(TestContext(), peer->BaseURL(), "s1", ticket());
    ASSERT_TRUE(t) << t.error().Message();
    (*t)->Bulk(bulk);
    Result<Bytes> m = Error();
    std::thread reader([&] { m = (*t)->Recv(TestContext()); });
    std::this_thread::sleep_for(100ms);
    (*t)->Close();
    (*t)->Close();
    reader.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(detail::errConnClosed)) << m.error().Message();
    EXPECT_TRUE((*t)->Send(TestContext(), AsBytes("x")).Is(detail::errConnClosed));
    EXPECT_TRUE(peer->WaitEnded(1));
  }
}

// ---- the real server ------------------------------------------------------------------

using RelayRealServer = MetOnRealServer;

TEST_F(RelayRealServer, CarriesMessagesBothWays) {
  RelayPair pair = OpenRelayPair(ctx, *m);
  ASSERT_TRUE(pair.sender && pair.receiver);

  const size_t sizes[] = {69, 300000, 1, 262173, kMaxMessageSize, 0, 262173, 17};
  // Each side's task sends its next message and then takes the other's, so
  // that both directions run at the same time, and each connection's reads
  // and queued writes go on in the calls of one thread, or of its helper
  // while in bulk. Each round moves the connections in and out of bulk at
  // other points (bit i of a side's mask: bulk before message i), with
  // messages waiting in the queues and the read-ahead as the loop changes
  // hands.
  struct round {
    unsigned senderBulk, receiverBulk;
  };
  const round rounds[] = {{0x00, 0x00}, {0xff, 0xff}, {0x55, 0xaa}, {0x0f, 0x3c}, {0x99, 0x00}};
  uint8_t seed = 0;
  for (const round& r : rounds) {
    SCOPED_TRACE("bulk masks " + std::to_string(r.senderBulk) + " " + std::to_string(r.receiverBulk));
    auto run = [&](Transport& t, unsigned bulk, uint8_t sendSeed, uint8_t recvSeed) {
      for (size_t i = 0; i < std::size(sizes); i++) {
        t.Bulk(((bulk >> i) & 1) != 0);
        Error e = t.Send(ctx, pattern(sizes[i], static_cast<uint8_t>(sendSeed + i)));
        ASSERT_TRUE(e.ok()) << e.Message();
        auto got = t.Recv(ctx);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(*got == pattern(sizes[i], static_cast<uint8_t>(recvSeed + i))) << i;
      }
    };
    std::thread back([&] { run(*pair.receiver, r.receiverBulk, seed + 100, seed); });
    run(*pair.sender, r.senderBulk, seed, seed + 100);
    back.join();
    seed += 10;
  }

  // One side closing ends the other side's wait.
  pair.sender->Close();
  auto got = pair.receiver->Recv(ctx);
  EXPECT_FALSE(got);
  pair.receiver->Close();
}

// A connection whose user takes no message for a while (the receiver while
// its question waits for an answer, the connection's helper running the
// loop) goes on reading small messages past the read-ahead's two (the
// sender's keep-alives), and so goes on answering the relay's pings: the
// pair outlives the relay's limit of silence, and every message is there.
TEST(Relay, SmallMessagesAreReadOnWhileTheUserTakesNone) {
  auto server = StartServer({"-relay-idle", "1s"});
  ASSERT_TRUE(server);
  Context ctx = TestContext();
  auto m = Meet(ctx, server->BaseURL());
  ASSERT_TRUE(m);
  RelayPair pair = OpenRelayPair(ctx, *m);
  ASSERT_TRUE(pair.sender && pair.receiver);
  pair.sender->Bulk(true);
  pair.receiver->Bulk(true);
  // Three times the limit of silence.
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; i++) {
    ASSERT_TRUE(pair.sender->Send(ctx, pattern(29, static_cast<uint8_t>(i))).ok()) << i;
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < kMessages; i++) {
    auto got = pair.receiver->Recv(ctx);
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    EXPECT_TRUE(*got == pattern(29, static_cast<uint8_t>(i))) << i;
  }
  ASSERT_TRUE(pair.receiver->Send(ctx, AsBytes("back")).ok());
  auto back = pair.sender->Recv(ctx);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::string(back->begin(), back->end()), "back");
  pair.sender->Close();
  pair.receiver->Close();
}

TEST_F(RelayRealServer, RecvUntil) {
  RelayPair pair = OpenRelayPair(ctx, *m);
  ASSERT_TRUE(pair.sender && pair.receiver);
  testutil::CheckRecvUntil(*pair.sender, *pair.receiver);
  pair.receiver->Close();
}

// Many transfers at once through the real server, each a whole Send and
// Receive over its own relay pair, with files of mixed sizes (empty, one
// byte, under and over a chunk, several chunks, and over the bulk size), in
// repeated rounds: every connection's loop runs in its own task, or on its
// helper for the files moved in bulk, side by side with the others.
TEST(Relay, ManyTransfersAtOnceArriveWhole) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Context ctx = TestContext();
  constexpr int kTransfers = 8;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Meeting>> meetings;
    std::vector<RelayPair> pairs;
    std::vector<std::unique_ptr<testutil::MemSource>> sources;
    std::vector<std::vector<Bytes>> want(kTransfers);
    for (int i = 0; i < kTransfers; i++) {
      auto m = Meet(ctx, server->BaseURL());
      ASSERT_TRUE(m);
      pairs.push_back(OpenRelayPair(ctx, *m));
      ASSERT_TRUE(pairs.back().sender && pairs.back().receiver);
      meetings.push_back(std::move(m));
      const size_t sizes[] = {0, 1, 4096, 262144, 262145, static_cast<size_t>(1 + 97 * (i + round)) << 12,
                              static_cast<size_t>(i) << 19};
      std::vector<testutil::MemSource::File> files;
      for (size_t k = 0; k < std::size(sizes); k++) {
        Bytes data = testutil::Pattern(sizes[k], static_cast<uint32_t>(100 * i + 10 * round + k));
        want[i].push_back(data);
        files.push_back({"f" + std::to_string(k), std::move(data)});
      }
      sources.push_back(std::make_unique<testutil::MemSource>(std::move(files)));
    }
    std::vector<testutil::MemSink> sinks(kTransfers);
    std::vector<receiveState> states(kTransfers);
    std::vector<Error> sent(kTransfers), received(kTransfers);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTransfers; i++) {
      tasks.emplace_back([&, i] {
        sent[i] = Send(ctx, pairs[i].sender, meetings[i]->share.Keys.Session, *sources[i], {});
      });
      tasks.emplace_back([&, i] {
        received[i] = Receive(ctx, pairs[i].receiver, meetings[i]->share.Keys.Session, sinks[i],
                              states[i], nullptr);
      });
    }
    for (auto& t : tasks) t.join();
    for (int i = 0; i < kTransfers; i++) {
      SCOPED_TRACE("transfer " + std::to_string(i));
      EXPECT_TRUE(sent[i].ok()) << sent[i].Message();
      EXPECT_TRUE(received[i].ok()) << received[i].Message();
      for (size_t k = 0; k < want[i].size(); k++) {
        EXPECT_TRUE(sinks[i].files[static_cast<int>(k)] == want[i][k]) << "file " << k;
      }
    }
  }
}

TEST_F(RelayRealServer, RefusesAStranger) {
  Ticket wrong = m->receiver.ticket;
  wrong.Secret = "not-the-secret";
  auto t = DialRelayReceiver(ctx, server->BaseURL(), m->share.ID, wrong);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().As<ServerError>(), nullptr) << t.error().Message();
}

}  // namespace
}  // namespace tolvek::client
