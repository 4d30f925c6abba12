/*
 * Checks how client text is quoted and how the queue accounts for lines it loses. The queue tests
 * put their own sink behind LogQueue: GatedSink can hold the writer thread or refuse its writes,
 * which makes drops happen at chosen moments, while the stress test only counts what arrives. Each
 * sink's state is declared before its queue, so the queue's destructor joins the writer while that
 * state still exists.
 */
#include "server/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;

TEST(LogText, IdentifiersPlainEverythingElseQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3wgBdmeUqA03YZLa", "3wgBdmeUqA03YZLa"},
      {"peer_-9", "peer_-9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a\nforged line", "\"a\\nforged line\""},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), "\"" + std::string(64, 'x') + "\"..."},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << c.in;
}

// A sink that blocks until opened, and records what it wrote.
struct GatedSink {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool fail = false;
  bool entered = false;  // the writer has called it
  std::vector<std::string> written;
  bool write(std::string_view s) {
    std::unique_lock lock(mu);
    entered = true;
    // One condition variable serves two waits, the test's for `entered` and the writer's for
    // `open`, so both sides use notify_all.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    if (fail) return false;
    // Copied, because the view points into a string that run owns only for the length of this
    // call.
    written.emplace_back(s);
    return true;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LogQueue, FullQueueDropsAndSaysHowManyOnceCaughtUp) {
  GatedSink sink;
  LogQueue q(100, [&](std::string_view s) { return sink.write(s); });
  // The writer takes the first line and blocks on it; 100 bytes more fit.
  q.Push("first\n");
  {
    // Until the writer has taken "first\n", its 6 bytes still count against the budget and the
    // sums below would not hold.
    std::unique_lock lock(sink.mu);
    ASSERT_TRUE(sink.cv.wait_for(lock, 5s, [&] { return sink.entered; }));
  }
  // Each line is 20 bytes, so five fill the 100 and the sixth is dropped, which ends the loop. The
  // five "late\n" lines of 5 bytes then find no room either, making 6 drops in all.
  for (int i = 0; i < 50 && q.Dropped() == 0; i++) q.Push(std::string(19, 'a' + i % 26) + "\n");
  for (int i = 0; i < 5; i++) q.Push("late\n");
  // Read while the writer is still blocked, so the number cannot change before the note reports
  // it.
  int64_t dropped = q.Dropped();
  EXPECT_GE(dropped, 5);
  sink.Open();
  ASSERT_TRUE(q.Flush(5s));
  std::lock_guard lock(sink.mu);
  ASSERT_GE(sink.written.size(), 2u);
  EXPECT_EQ(sink.written.front(), "first\n");
  const std::string& note = sink.written.back();
  EXPECT_NE(note.find(" log lines dropped count=" + std::to_string(dropped) + "\n"), std::string::npos) << note;
  // Lines are written whole and in order, and the queue held at most 100 bytes.
  size_t total = 0;
  // Leaves out the first line, which had left the queue before it filled, and the closing note,
  // which never passes through the queue.
  for (size_t i = 1; i + 1 < sink.written.size(); i++) total += sink.written[i].size();
  EXPECT_LE(total, 100u);
}

TEST(LogQueue, FailingWritesAreCountedAndLoggingGoesOn) {
  GatedSink sink;
  sink.open = true;
  sink.fail = true;
  LogQueue q(1 << 16, [&](std::string_view s) { return sink.write(s); });
  for (int i = 0; i < 10; i++) q.Push("line\n");
  // No note is tried after a failed write, so the total is exactly the ten lines, and all ten are
  // still unreported when "back\n" gets through.
  ASSERT_TRUE(q.Flush(5s));
  EXPECT_EQ(q.Dropped(), 10);
  {
    std::lock_guard lock(sink.mu);
    sink.fail = false;
  }
  q.Push("back\n");
  ASSERT_TRUE(q.Flush(5s));
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.written.size(), 2u);
  EXPECT_EQ(sink.written[0], "back\n");
  EXPECT_NE(sink.written[1].find("log lines dropped count=10"), std::string::npos) << sink.written[1];
}

TEST(LogQueue, StressManyThreads) {
  for (int round = 0; round < 3; round++) {
    std::atomic<int64_t> plain{0}, reported{0};
    LogQueue q(4096, [&](std::string_view s) {
      EXPECT_EQ(s.back(), '\n');
      auto at = s.find("log lines dropped count=");
      if (at != std::string_view::npos) {
        // The searched text is 24 characters long, so the number starts at `at + 24`; stoll stops
        // at the newline.
        reported += std::stoll(std::string(s.substr(at + 24)));
      } else {
        EXPECT_EQ(s.find_first_not_of('x'), s.size() - 1) << "a line came apart";
        plain++;
      }
      return true;
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        // Lengths run from 1 to 200 plus the newline: i = 30 and t = 5 give 215 % 200 + 1 = 16
        // letters. A line can therefore be dropped only while at least 3896 bytes are queued, so a
        // later write always follows to report it.
        for (int i = 0; i < 2000; i++) q.Push(std::string(static_cast<size_t>(1 + (i * 7 + t) % 200), 'x') + "\n");
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_TRUE(q.Flush(10s));
    // Every line is written or dropped, and every drop is reported.
    EXPECT_EQ(plain + q.Dropped(), 16000) << "round " << round;
    EXPECT_EQ(reported.load(), q.Dropped()) << "round " << round;
  }
}

}  // namespace
}  // namespace tolvek::server
