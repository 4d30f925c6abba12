// The memory leg directory: meet or wait in one step, withdrawal only of the
// leg itself, expiry, and legs that arrive at the same moment.
#include "server/legs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;

std::optional<WaitingLeg> meet(LegDirectory& d, const std::string& key, int side, const std::string& id,
                               std::chrono::milliseconds limit = 10s) {
  auto r = d.MeetOrWait(key, side, WaitingLeg{"node-" + id, id}, limit);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::nullopt;
}

TEST(LegDirectory, MeetWaitReplaceWithdraw) {
  auto d = NewMemoryLegDirectory();
  // The first leg waits; the other side takes it, once.
  EXPECT_FALSE(meet(*d, "k", 0, "a"));
  auto met = meet(*d, "k", 1, "b");
  ASSERT_TRUE(met);
  EXPECT_EQ(met->node, "node-a");
  EXPECT_EQ(met->id, "a");
  EXPECT_FALSE(meet(*d, "k", 1, "c")) << "a taken leg was met twice";
  // "c" waits now; a newer leg of the same side replaces it.
  EXPECT_FALSE(meet(*d, "k", 1, "d"));
  EXPECT_FALSE(*d->Withdraw("k", 1, "c")) << "a replaced leg withdrew its successor";
  met = meet(*d, "k", 0, "e");
  ASSERT_TRUE(met);
  EXPECT_EQ(met->id, "d");
  // A withdrawn leg is met by nobody; other keys are apart.
  EXPECT_FALSE(meet(*d, "k", 0, "f"));
  EXPECT_FALSE(meet(*d, "other", 1, "g"));
  EXPECT_TRUE(*d->Withdraw("k", 0, "f"));
  EXPECT_FALSE(*d->Withdraw("k", 0, "f"));
  EXPECT_FALSE(meet(*d, "k", 1, "h"));
  met = meet(*d, "other", 0, "i");
  ASSERT_TRUE(met);
  EXPECT_EQ(met->id, "g");
}

TEST(LegDirectory, ExpiredLegIsNotMet) {
  auto d = NewMemoryLegDirectory();
  EXPECT_FALSE(meet(*d, "k", 0, "a", 30ms));
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(meet(*d, "k", 1, "b")) << "met a leg past its time limit";
  EXPECT_FALSE(*d->Withdraw("k", 0, "a"));
  auto met = meet(*d, "k", 0, "c");
  ASSERT_TRUE(met);
  EXPECT_EQ(met->id, "b");
}

// Both legs of many pairs arrive on two threads at once: every pair meets
// exactly once, and no leg is left waiting.
TEST(LegDirectory, LegsArrivingTogetherMeetExactlyOnce) {
  constexpr int kKeys = 2000;
  for (int round = 0; round < 5; round++) {
    auto d = NewMemoryLegDirectory();
    std::atomic<int> go{0};
    std::vector<int> met[2] = {std::vector<int>(kKeys), std::vector<int>(kKeys)};
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; side++) {
      threads.emplace_back([&, side] {
        go++;
        while (go < 2) {
        }
        for (int k = 0; k < kKeys; k++) {
          auto r = d->MeetOrWait("key" + std::to_string(k), side, WaitingLeg{"n", std::to_string(side)}, 10s);
          if (r && *r) met[side][k] = (*r)->id == std::to_string(1 - side) ? 1 : 100;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < kKeys; k++) {
      ASSERT_EQ(met[0][k] + met[1][k], 1) << "round " << round << " key " << k;
      // Nothing of the pair is left to meet.
      EXPECT_FALSE(meet(*d, "key" + std::to_string(k), 0, "late")) << k;
    }
  }
}

}  // namespace
}  // namespace tolvek::server
