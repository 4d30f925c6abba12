#include "server/limits.h"

#include <gtest/gtest.h>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;
using V = ConnectionLimiter::Verdict;

TEST(ConnectionLimiter, PerAddressAndTotal) {
  ConnectionLimiter lim(2, 3);
  V v;
  auto a1 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  auto a2 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  auto a3 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kTooManyFromAddress);
  a3.reset();
  auto b1 = lim.Acquire("b", v);
  EXPECT_EQ(v, V::kOk);
  auto b2 = lim.Acquire("b", v);
  EXPECT_EQ(v, V::kFull);
  EXPECT_EQ(lim.Open(), 4);
  b2.reset();
  a1.reset();
  auto a4 = lim.Acquire("a", v);
  EXPECT_EQ(v, V::kOk);
  EXPECT_EQ(lim.Open(), 3);
}

TEST(RateLimiter, RefillsEvenly) {
  RateLimiter rl(60);  // one a second
  auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 60; i++) EXPECT_TRUE(rl.Allow("a", t0)) << i;
  EXPECT_FALSE(rl.Allow("a", t0));
  EXPECT_TRUE(rl.Allow("b", t0));
  EXPECT_FALSE(rl.Allow("a", t0 + 500ms));
  EXPECT_TRUE(rl.Allow("a", t0 + 1100ms));
  EXPECT_FALSE(rl.Allow("a", t0 + 1200ms));
  rl.Prune(t0 + 10min);
  for (int i = 0; i < 60; i++) EXPECT_TRUE(rl.Allow("a", t0 + 10min)) << i;
}

}  // namespace
}  // namespace tolvek::server
