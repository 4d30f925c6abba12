// Checks of the Transport contract that every transport must pass, run by
// each transport's own tests over a connected pair.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/context.h"
#include "client/engine/transport.h"

namespace tolvek::client::testutil {

// RecvUntil over a fresh pair (`from` sends, `to` receives): a deadline
// with nothing on the way gives no message, not before the deadline, and
// leaves the pipe usable; what comes later, and what is already there for
// a deadline in the past, arrives whole and in order; a peer that closes
// ends a wait with a deadline with an error, not with "nothing yet".
inline void CheckRecvUntil(Transport& from, Transport& to) {
  using namespace std::chrono_literals;
  Context ctx = Context::Background();
  const Clock::time_point start = Clock::now();
  auto none = to.RecvUntil(ctx, start + 100ms);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  EXPECT_GE(Clock::now(), start + 100ms);
  auto past = to.RecvUntil(ctx, Clock::time_point::min());
  ASSERT_TRUE(past) << past.error().Message();
  EXPECT_FALSE(*past);

  const Bytes a{1, 2, 3}, b(70000, 9), c{4};
  ASSERT_TRUE(from.Send(ctx, a).ok());
  auto got = to.RecvUntil(ctx, Clock::time_point::max());
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
  EXPECT_EQ(**got, a);

  ASSERT_TRUE(from.Send(ctx, b).ok());
  ASSERT_TRUE(from.Send(ctx, c).ok());
  // b is taken with a deadline in the past as soon as it is there; c after it.
  Result<std::optional<Bytes>> first = std::optional<Bytes>();
  for (const Clock::time_point giveUp = Clock::now() + 5s; first && !*first && Clock::now() < giveUp;) {
    first = to.RecvUntil(ctx, Clock::time_point::min());
    if (first && !*first) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first && *first) << (first ? "nothing within 5 s" : first.error().Message());
  EXPECT_EQ(**first, b);
  auto second = to.RecvUntil(ctx, Clock::now() + 5s);
  ASSERT_TRUE(second && *second) << (second ? "nothing within 5 s" : second.error().Message());
  EXPECT_EQ(**second, c);

  from.Close();
  auto ended = to.RecvUntil(ctx, Clock::now() + 5s);
  EXPECT_FALSE(ended) << "the peer's close gave " << (*ended ? "a message" : "nothing yet");
}

}  // namespace tolvek::client::testutil
