/*
 * Exercises cancellation, causes, deadlines, hooks and waiting with real threads and the real
 * steady clock. Waits that should succeed get wide limits, such as 10 s for a 20 ms deadline, so a
 * slow machine does not fail them. The tests share the Background node but cancel only contexts
 * they made under it, apart from the one that checks that cancelling Background has no effect.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitFor(5ms));
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
}

TEST(Context, CancelWithAndWithoutCause) {
  Context a = Context::Background().WithCancel();
  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(a.Err().Is(ErrCanceled));
  EXPECT_TRUE(a.Cause().Is(ErrCanceled));
  EXPECT_EQ(a.Err().Message(), "context canceled");

  Error why = Error::New("control closed");
  Context b = Context::Background().WithCancel();
  b.Cancel(why);
  b.Cancel(Error::New("later cause is ignored"));
  EXPECT_TRUE(b.Err().Is(ErrCanceled));
  EXPECT_TRUE(b.Cause().Is(why));
}

TEST(Context, ChildEndsWithParentAndKeepsCause) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // The hour cannot pass during the test, so the grandchild can end only through its ancestors,
  // and Err() must be ErrCanceled.
  Context grandchild = child.WithTimeout(1h);
  Error why = Error::New("why");
  parent.Cancel(why);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Cause().Is(why));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
}

TEST(Context, ChildCancelLeavesParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  // A child made from an ended parent is ended at once.
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(Context, Deadline) {
  Context c = Context::Background().WithTimeout(20ms);
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_TRUE(c.WaitFor(10s));
  EXPECT_TRUE(c.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  // A child inherits the earlier deadline.
  Context p = Context::Background().WithTimeout(1h);
  Context ch = p.WithTimeout(2h);
  EXPECT_EQ(ch.Deadline(), p.Deadline());
  // A negative timeout is already past, so child() ends the context before returning it and no
  // wait is needed.
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(Context, HooksRunOnceAndCanBeRemoved) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> ran{0}, removed{0};
  auto keep = c.AfterCancel([&] { ran++; });
  {
    // The registration dies at the end of this block, before Cancel, so its hook must not run.
    auto drop = c.AfterCancel([&] { removed++; });
  }
  std::thread t([&] { c.Cancel(); });
  t.join();
  c.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registering on an ended context runs the hook at once.
  int now = 0;
  auto late = c.AfterCancel([&] { now++; });
  EXPECT_EQ(now, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context c = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  c.Wait();
  EXPECT_TRUE(c.Done());
  t.join();
}

TEST(Context, ManyChildrenConcurrently) {
  Context parent = Context::Background().WithCancel();
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; k++) {
        // Each ch is destroyed at the end of its round, so eight threads add and remove hooks on
        // the same parent at once; odd rounds also cancel first.
        Context ch = parent.WithCancel();
        if (k % 2) ch.Cancel();
      }
      Context last = parent.WithCancel();
      // Returns whether last was made before or after parent.Cancel(), since a child of an ended
      // parent is ended at once.
      last.Wait();
      ended++;
    });
  }
  std::this_thread::sleep_for(20ms);
  parent.Cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended.load(), 8);
}

}  // namespace
}  // namespace tolvek
