/*
 * Tests the record channel end to end over pipe transports. Most tests run a real handshake on
 * each end, with one side in its own task, and then check what recv returns for good, damaged or
 * concurrently sent records. The handshake failures instead prepare the far end of the pipe by
 * hand and check which errors carry the "handshake: " prefix.
 */
#include "client/engine/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/testing/engine_test_util.h"
#include "client/testing/pipe_transport.h"
#include "protocol/records.h"

namespace tolvek::client {
namespace {

using namespace protocol;
using testutil::SessionKey;

// A connected pair of channels, sender side first.
std::pair<std::unique_ptr<conn>, std::unique_ptr<conn>> connectedPair(ByteView senderKey,
                                                                      ByteView receiverKey) {
  auto [a, b] = NewPipe();
  Context ctx = Context::Background();
  // handshake blocks until the other side's hello arrives, so the receiver runs in a second task
  // while this thread plays the sender.
  auto peer = std::async(std::launch::async, [&, b = b] {
    return handshake(ctx, b, RoleReceiver, receiverKey);
  });
  auto s = handshake(ctx, a, RoleSender, senderKey);
  auto r = peer.get();
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(r) << r.error().Message();
  // ASSERT macros work only in functions returning void, so a failure yields an empty pair that
  // the caller's ASSERT_TRUE(s && r) catches.
  if (!s || !r) return {};
  return {std::move(*s), std::move(*r)};
}

TEST(Conn, RecordsTravelBothWays) {
  auto [s, r] = connectedPair(SessionKey(), SessionKey());
  ASSERT_TRUE(s && r);
  Context ctx = Context::Background();

  ASSERT_TRUE(s->sendBody(ctx, recCancel, AsBytes("read-error")).ok());
  auto got = r->recv(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->typ, recCancel);
  EXPECT_EQ(AsText(got->body()), "read-error");

  ASSERT_TRUE(r->sendPosition(ctx, recRequest, 7, 123456789012).ok());
  got = s->recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->typ, recRequest);
  // Index 7 in four big-endian bytes, then 123456789012 = 0x1CBE991A14 in eight. The type byte is
  // absent because body() skips it.
  Bytes want = {0, 0, 0, 7, 0, 0, 0, 0x1c, 0xbe, 0x99, 0x1a, 0x14};
  EXPECT_EQ(Bytes(got->body().begin(), got->body().end()), want);

  // A record of only a type byte has an empty body.
  ASSERT_TRUE(r->sendBody(ctx, recDone).ok());
  got = s->recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->typ, recDone);
  EXPECT_TRUE(got->body().empty());

  // send seals in the caller's buffer, using its 16 spare bytes.
  Bytes buf(5 + kTagSize, 0);
  buf[0] = recData;
  buf[1] = 'a';
  ASSERT_TRUE(s->send(ctx, buf.data(), 5).ok());
  got = r->recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->typ, recData);
  EXPECT_EQ(got->body().size(), 4u);
}

TEST(Conn, DifferentSessionKeysFailAtTheFirstRecord) {
  Bytes other = SessionKey();
  // One flipped bit is enough. The handshake still succeeds on both sides, so the mismatch shows
  // only when the first record is opened.
  other[0] ^= 1;
  auto [s, r] = connectedPair(SessionKey(), other);
  ASSERT_TRUE(s && r);
  Context ctx = Context::Background();
  ASSERT_TRUE(s->sendBody(ctx, recPing).ok());
  auto got = r->recv(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRecordAuth));
}

TEST(Conn, ReceivedRecordsThatAreRefused) {
  struct Case {
    const char* name;
    std::function<Error(ScriptedPeer&)> send;
    Error want;
  };
  Context ctx = Context::Background();
  // The first case is properly sealed, so it passes authentication and is refused for having no
  // type byte; the other two already fail in the cipher's Open.
  const Case cases[] = {
      {"empty plaintext", [&](ScriptedPeer& p) { return p.SendPlain(ctx, {}); }, ErrMalformedRecord},
      {"tampered", [&](ScriptedPeer& p) { return p.SendTampered(ctx, Bytes{recPing}); }, ErrRecordAuth},
      {"unsealed", [&](ScriptedPeer& p) { return p.SendRaw(ctx, Bytes{recPing}); }, ErrRecordAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe and handshake for each case keep one refused record from influencing the next.
    auto [a, b] = NewPipe();
    auto peer = std::async(std::launch::async, [&, b = b] {
      return ScriptedPeer::Join(ctx, b, RoleSender, SessionKey());
    });
    auto ch = handshake(ctx, a, RoleReceiver, SessionKey());
    ASSERT_TRUE(ch) << ch.error().Message();
    auto p = peer.get();
    ASSERT_TRUE(p);
    ASSERT_TRUE(c.send(**p).ok());
    auto got = (*ch)->recv(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
  }
}

TEST(Conn, HandshakeFailures) {
  Context ctx = Context::Background();
  {
    SCOPED_TRACE("transport closed before the hello goes out");
    auto [a, b] = NewPipe();
    a->Close();
    auto ch = handshake(ctx, a, RoleSender, SessionKey());
    ASSERT_FALSE(ch);
    // The wrapped error keeps the transport's text behind the prefix and still matches
    // errPipeClosed through Is.
    EXPECT_EQ(ch.error().Message(), "handshake: client: pipe closed");
    EXPECT_TRUE(ch.error().Is(errPipeClosed));
  }
  {
    SCOPED_TRACE("peer leaves before its hello");
    auto [a, b] = NewPipe();
    b->Close();
    auto ch = handshake(ctx, a, RoleSender, SessionKey());
    ASSERT_FALSE(ch);
    // rfind with position 0 tests only the start of the message, so the transport's own wording is
    // left open.
    EXPECT_EQ(ch.error().Message().rfind("handshake: ", 0), 0u) << ch.error().Message();
  }
  {
    SCOPED_TRACE("refused hello has no prefix");
    auto [a, b] = NewPipe();
    // Queued before handshake starts, so its Recv finds a message waiting and no second task is
    // needed. The refusal comes from Finish, whose error is returned without the prefix.
    ASSERT_TRUE(b->Send(ctx, Bytes(kHelloSize, 0)).ok());
    auto ch = handshake(ctx, a, RoleSender, SessionKey());
    ASSERT_FALSE(ch);
    EXPECT_TRUE(ch.error().Is(ErrInvalidHandshake));
    EXPECT_EQ(ch.error().Message(), "protocol: invalid handshake message");
  }
  {
    SCOPED_TRACE("a hello of the same role");
    auto [a, b] = NewPipe();
    // Both ends claim the sender role, and each must refuse the other's hello.
    auto peer = std::async(std::launch::async, [&, b = b] { return handshake(ctx, b, RoleSender, SessionKey()); });
    auto ch = handshake(ctx, a, RoleSender, SessionKey());
    EXPECT_FALSE(ch);
    EXPECT_TRUE(ch.error().Is(ErrInvalidHandshake));
    EXPECT_FALSE(peer.get());
  }
  {
    SCOPED_TRACE("short session key");
    auto [a, b] = NewPipe();
    // Finish sees the key only after a message has arrived, so something must be waiting. The
    // expected error concerns the 31-byte key, not these 3 bytes.
    ASSERT_TRUE(b->Send(ctx, Bytes(3, 0)).ok());
    auto ch = handshake(ctx, a, RoleSender, Bytes(31, 1));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().Message(), "protocol: session key must be 32 bytes");
  }
}

TEST(Conn, ConcurrentSendsKeepNonceOrder) {
  auto [s, r] = connectedPair(SessionKey(), SessionKey());
  ASSERT_TRUE(s && r);
  Context ctx = Context::Background();
  constexpr int kEach = 500;
  auto sender = [&](uint8_t tag) {
    for (int i = 0; i < kEach; i++) EXPECT_TRUE(s->sendBody(ctx, recPing, Bytes{tag}).ok());
  };
  // Both threads share one conn. If sealing and sending were not under one lock, a record could
  // overtake one sealed before it and fail to open at the receiver.
  std::thread t1(sender, 1), t2(sender, 2);
  // Indexed by the tag each thread sends, 1 or 2; slot 0 stays unused.
  int seen[3] = {0, 0, 0};
  // Every record opens: the order on the wire is the order of the counters.
  for (int i = 0; i < 2 * kEach; i++) {
    auto got = r->recv(ctx);
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    seen[got->body()[0]]++;
  }
  t1.join();
  t2.join();
  EXPECT_EQ(seen[1], kEach);
  EXPECT_EQ(seen[2], kEach);
}

}  // namespace
}  // namespace tolvek::client
