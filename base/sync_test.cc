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
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(s.Fired());
}

TEST(Signal, WaitEndsWithContext) {
  Signal s;
  Context c = Context::Background().WithTimeout(10ms);
  Error e = s.Wait(c);
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded));
}

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.TryPop(), 1);
  EXPECT_TRUE(q.Push(Context::Background(), 3).ok());
  EXPECT_EQ(*q.Pop(Context::Background()), 2);
  EXPECT_EQ(*q.Pop(Context::Background()), 3);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, BlockedCallsEndWithContext) {
  BoundedQueue<int> q(1);
  Context c = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  auto r = q.Pop(c);
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  t.join();

  ASSERT_TRUE(q.TryPush(1));
  Context d = Context::Background().WithTimeout(10ms);
  EXPECT_TRUE(q.Push(d, 2).Is(ErrDeadlineExceeded));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, ProducerConsumerKeepsOrder) {
  BoundedQueue<int> q(3);
  const int n = 5000;
  std::thread prod([&] {
    for (int i = 0; i < n; i++) ASSERT_TRUE(q.Push(Context::Background(), i).ok());
  });
  for (int i = 0; i < n; i++) {
    auto r = q.Pop(Context::Background());
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, i);
  }
  prod.join();
}

}  // namespace
}  // namespace tolvek
