/*
 * Checks with real threads that waits end when they should: on the last task, on the signal, or on
 * the deadline.
 */
#include "base/sync.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

TEST(CompletionGroup, WaitsForAllTasks) {
  CompletionGroup g;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; i++) {
    // Must come before the thread starts; otherwise Wait could see a count of zero and return
    // early.
    g.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      done++;
      g.Done();
    });
  }
  g.Wait();
  EXPECT_EQ(done.load(), 10);
  for (auto& t : ts) t.join();
  CompletionGroup empty;
  empty.Wait();  // returns at once
}

TEST(Signal, FiresOnceAndWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      if (s.Wait(Context::Background()).ok()) woke++;
    });
  }
  // Gives the threads time to block. One that comes late still succeeds, because Wait returns at
  // once after firing.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.Fired());
}

// Nothing fires the signal, so only the 10 ms deadline can end the wait.
TEST(Signal, WaitEndsWithContext) {
  Signal s;
  Context c = Context::Background().WithTimeout(10ms);
  Error e = s.Wait(c);
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tolvek
