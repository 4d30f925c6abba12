/*
 * Checks the in-memory pipe and the wrapper that breaks it, on freshly made ends. Where a call
 * should block, it runs on another thread, the test pauses briefly, and then a read, a close or a
 * cancel releases it. After a failure the tests often look at the other end too, since a close
 * must show on both sides.
 */
#include "client/testing/pipe_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/sync.h"
#include "client/testing/transport_checks.h"

namespace tolvek::client {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once.
constexpr auto kPrompt = 5s;

TEST(Pipe, KeepsBoundariesAndOrder) {
  auto [a, b] = NewPipe();
  Context ctx = Context::Background();
  // The empty message must arrive as a message of its own, not vanish, and the large one must come
  // in one piece.
  std::vector<Bytes> msgs = {Bytes{}, Bytes{1}, Bytes(300000, 7), Bytes{1, 2, 3}};
  std::thread w([&, a = a] {
    for (const auto& m : msgs) EXPECT_TRUE(a->Send(ctx, m).ok());
  });
  for (const auto& m : msgs) {
    auto r = b->Recv(ctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, m);
  }
  w.join();
}

TEST(Pipe, BothDirectionsAtOnce) {
  auto [a, b] = NewPipe({.capacity = 1});
  Context ctx = Context::Background();
  // Each side sends before it reads: with one message in flight per
  // direction, this works only if the directions are independent.
  auto side = [&](std::shared_ptr<Transport> t) {
    for (int i = 0; i < 200; i++) {
      EXPECT_TRUE(t->Send(ctx, Bytes{static_cast<uint8_t>(i)}).ok());
      auto r = t->Recv(ctx);
      EXPECT_TRUE(r && *r == Bytes{static_cast<uint8_t>(i)});
    }
  };
  std::thread ta(side, a), tb(side, b);
  ta.join();
  tb.join();
}

TEST(Pipe, SendBlocksWhileThePeerDoesNotRead) {
  auto [a, b] = NewPipe({.capacity = 2});
  Context ctx = Context::Background();
  ASSERT_TRUE(a->Send(ctx, Bytes{1}).ok());
  ASSERT_TRUE(a->Send(ctx, Bytes{2}).ok());
  std::atomic<bool> sent{false};
  // Both slots are taken, so this Send can finish only after the Recv below frees one.
  std::thread w([&, a = a] {
    EXPECT_TRUE(a->Send(ctx, Bytes{3}).ok());
    sent = true;
  });
  // A slow machine can make this check pass too early but not fail wrongly: sent stays false until
  // a slot is free.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load());
  auto r = b->Recv(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Bytes{1});
  w.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*b->Recv(ctx), Bytes{2});
  EXPECT_EQ(*b->Recv(ctx), Bytes{3});
}

TEST(Pipe, PeerCloseDeliversWhatWasSentThenFails) {
  auto [a, b] = NewPipe();
  Context ctx = Context::Background();
  ASSERT_TRUE(a->Send(ctx, Bytes{9}).ok());
  a->Close();
  a->Close();  // more than once is fine
  auto r = b->Recv(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Bytes{9});
  auto r2 = b->Recv(ctx);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(errPipeClosed));
  // a was the reader of this direction, so b's messages have nowhere to go.
  EXPECT_TRUE(b->Send(ctx, Bytes{1}).Is(errPipeClosed));
  EXPECT_FALSE(a->Recv(ctx));
  EXPECT_FALSE(a->Send(ctx, Bytes{1}).ok());
}

TEST(Pipe, CloseFromAnotherThreadEndsPendingCalls) {
  auto [a, b] = NewPipe({.capacity = 1});
  Context ctx = Context::Background();
  // Fills the only slot so that the Send below blocks; the Recv blocks because b sends nothing.
  ASSERT_TRUE(a->Send(ctx, Bytes{1}).ok());
  auto recv = std::async(std::launch::async, [&, a = a] { return a->Recv(ctx).ok(); });
  auto send = std::async(std::launch::async, [&, a = a] { return a->Send(ctx, Bytes{2}).ok(); });
  // Gives both calls time to block. Started late, they would meet a closed end and fail all the
  // same.
  std::this_thread::sleep_for(50ms);
  a->Close();
  ASSERT_EQ(recv.wait_for(kPrompt), std::future_status::ready);
  ASSERT_EQ(send.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(recv.get());
  EXPECT_FALSE(send.get());
}

TEST(Pipe, EndedContextClosesThePipe) {
  struct Case {
    const char* name;
    bool send;  // a pending Send, else a pending Recv
  };
  for (Case c : {Case{"recv", false}, Case{"send", true}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = NewPipe({.capacity = 1});
    Context bg = Context::Background();
    Context ctx = bg.WithCancel();
    if (c.send) {
      ASSERT_TRUE(a->Send(ctx, Bytes{1}).ok());  // fill the lane
    }
    auto pending = std::async(std::launch::async, [&, a = a]() -> Error {
      if (c.send) return a->Send(ctx, Bytes{2});
      auto r = a->Recv(ctx);
      return r ? Error() : r.error();
    });
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
    ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready);
    Error err = pending.get();
    ASSERT_FALSE(err.ok());
    // A cancelled Send reports errPipeClosed, so the cause is checked for Recv alone.
    if (!c.send) {
      EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
    }
    // The pipe is unusable afterwards, on both ends.
    EXPECT_FALSE(a->Send(bg, Bytes{3}).ok());
    if (c.send) {
      EXPECT_TRUE(b->Recv(bg));  // what was sent before is still delivered
    }
    EXPECT_FALSE(b->Recv(bg));
  }
}

TEST(Pipe, RecvUntil) {
  {
    auto [a, b] = NewPipe();
    testutil::CheckRecvUntil(*a, *b);
  }
  // A message still on its way is not there before it arrives.
  auto [a, b] = NewPipe({.delay = 300ms});
  Context ctx = Context::Background();
  ASSERT_TRUE(a->Send(ctx, Bytes{5}).ok());
  // The deadline at 20 ms comes before the arrival at 300 ms, so the call succeeds with an empty
  // optional and leaves the message in the lane.
  auto early = b->RecvUntil(ctx, Clock::now() + 20ms);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_FALSE(*early);
  auto later = b->RecvUntil(ctx, Clock::now() + kPrompt);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(**later, Bytes{5});
}

TEST(Pipe, CallWithEndedContextFails) {
  auto [a, b] = NewPipe();
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = a->Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  // The failed Recv closed a, so b's Send fails although its own context is live.
  EXPECT_FALSE(b->Send(Context::Background(), Bytes{1}).ok());
}

TEST(Pipe, RefusesMessagesOverTheLimitOnReceive) {
  auto [a, b] = NewPipe();
  Context ctx = Context::Background();
  // The limit applies on receive, so all three sends succeed. Exactly kMaxMessageSize bytes pass
  // and one more is refused; the refusal closes b and drops the third message.
  ASSERT_TRUE(a->Send(ctx, Bytes(kMaxMessageSize, 1)).ok());
  ASSERT_TRUE(a->Send(ctx, Bytes(kMaxMessageSize + 1, 2)).ok());
  ASSERT_TRUE(a->Send(ctx, Bytes{3}).ok());
  auto r = b->Recv(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kMaxMessageSize);
  auto big = b->Recv(ctx);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(errMessageTooLarge));
  EXPECT_FALSE(b->Recv(ctx));  // unusable afterwards
  EXPECT_FALSE(a->Send(ctx, Bytes{4}).ok());
}

TEST(FaultyTransport, BreaksAfterTheGivenNumberOfMessages) {
  auto [a, b] = NewPipe({.capacity = 16});
  Context ctx = Context::Background();
  auto fa = std::make_shared<FaultyTransport>(a, 2, 3);
  // The third message waits in the lane to show that the limit, not a lack of data, ends the third
  // Recv.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b->Send(ctx, Bytes{static_cast<uint8_t>(i)}).ok());
  EXPECT_TRUE(fa->Recv(ctx));
  EXPECT_TRUE(fa->Recv(ctx));
  EXPECT_EQ(fa->Received(), 2);
  auto r = fa->Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errPipeBroken));
  EXPECT_TRUE(fa->Broken());
  // None of the three allowed sends has been used, but the broken state is shared by both
  // directions.
  EXPECT_TRUE(fa->Send(ctx, Bytes{1}).Is(errPipeBroken));
  // The peer sees an ordinary closed pipe.
  EXPECT_TRUE(b->Send(ctx, Bytes{1}).Is(errPipeClosed));
}

TEST(FaultyTransport, SendLimit) {
  auto [a, b] = NewPipe({.capacity = 16});
  Context ctx = Context::Background();
  // The limit -1 leaves receiving unlimited; one Send passes and the next breaks.
  FaultyTransport fa(a, -1, 1);
  EXPECT_TRUE(fa.Send(ctx, Bytes{1}).ok());
  EXPECT_TRUE(fa.Send(ctx, Bytes{2}).Is(errPipeBroken));
  EXPECT_EQ(fa.Sent(), 1);
  // Sent before the break, the first message is still delivered; the second never reached the
  // lane.
  EXPECT_TRUE(b->Recv(ctx));
  EXPECT_FALSE(b->Recv(ctx));
}

}  // namespace
}  // namespace tolvek::client
