#include "cmd/tolvek-cli/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvek::cli {
namespace {

using namespace std::chrono_literals;

TEST(FormatSizeTest, Table) {
  struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {-1, "-1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1025, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 rounds to the even digit
      {1536, "1.5 KB"},
      {2047, "2.0 KB"},
      {102399, "100.0 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1000000, "977 KB"},
      {10000000, "9.5 MB"},
      {int64_t(1) << 30, "1 GB"},
      {int64_t(1) << 40, "1 TB"},
      {int64_t(1) << 50, "1 PB"},
      {int64_t(1) << 60, "1024 PB"},
      {std::numeric_limits<int64_t>::max(), "8192 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.n), c.text) << c.n;
}

TEST(FormatDurationTest, Table) {
  struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ms, "under a second"},
      {499ms, "under a second"},
      {-5s, "under a second"},
      {500ms, "1 second"},
      {1490ms, "1 second"},
      {1500ms, "2 seconds"},
      {59400ms, "59 seconds"},
      {59500ms, "1 min 0 s"},
      {60s, "1 min 0 s"},
      {3599400ms, "59 min 59 s"},
      {3599500ms, "1 h 0 min"},
      {7325s, "2 h 2 min"},
      {90000s, "25 h 0 min"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047 h 47 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// A Progress over a hand-moved clock that records its lines.
struct Fixture {
  Clock::time_point t = Clock::time_point() + 1000h;
  std::vector<std::string> lines;
  Progress p;
  explicit Fixture(std::vector<int64_t> sizes)
      : p(std::move(sizes), [this](const std::string& l) { lines.push_back(l); }, [this] { return t; }) {}
};

TEST(ProgressTest, TheWorkedExample) {
  Fixture f({10000000});
  f.p.update(0, 500000);
  EXPECT_TRUE(f.lines.empty());
  f.t += 500ms;
  f.p.update(0, 1000000);
  f.t += 1500ms;
  f.p.update(0, 5500000);  // tenths 2 to 4 are skipped
  f.p.update(0, 10000000);  // 100% is never shown
  EXPECT_EQ(f.lines, (std::vector<std::string>{"10%, 977 KB of 9.5 MB.", "50%, 5.2 MB of 9.5 MB, 2.6 MB per second."}));
  EXPECT_EQ(f.p.elapsed(), 2s);
}

TEST(ProgressTest, EachTenthOnce) {
  Fixture f({100, 100});
  for (int i = 0; i <= 100; i++) f.p.update(0, i);
  for (int i = 0; i <= 100; i++) f.p.update(1, i);
  ASSERT_EQ(f.lines.size(), 9u);
  EXPECT_EQ(f.lines.front(), "10%, 20 bytes of 200 bytes.");
  EXPECT_EQ(f.lines.back(), "90%, 180 bytes of 200 bytes.");
}

TEST(ProgressTest, SpeedFromOneSecondOn) {
  Fixture f({1000});
  f.p.update(0, 1);
  f.t += 999999999ns;
  f.p.update(0, 100);
  f.t += 1ns;
  f.p.update(0, 200);
  f.t += 1s;
  f.p.update(0, 300);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"10%, 100 bytes of 1000 bytes.",
                                               "20%, 200 bytes of 1000 bytes, 200 bytes per second.",
                                               "30%, 300 bytes of 1000 bytes, 150 bytes per second."}));
}

TEST(ProgressTest, IgnoresWhatDoesNotCount) {
  Fixture f({100, 50});
  f.p.update(-1, 100);
  f.p.update(2, 100);
  EXPECT_EQ(f.p.elapsed(), 0ns);
  f.p.update(1, 1000);  // counted as the file's 50 bytes
  EXPECT_EQ(f.lines, (std::vector<std::string>{"30%, 50 bytes of 150 bytes."}));
  f.t += 1h;
  f.p.update(1, 10);  // backwards
  f.p.update(1, 50);  // repeated
  f.p.update(0, -5);
  EXPECT_EQ(f.lines.size(), 1u);
  f.p.update(0, 30);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines.back(), "50%, 80 bytes of 150 bytes, 0 bytes per second.");
  f.p.update(0, 35);  // 85 of 150 is still 50%
  EXPECT_EQ(f.lines.size(), 2u);
  f.p.update(0, 40);
  EXPECT_EQ(f.lines.back(), "60%, 90 bytes of 150 bytes, 0 bytes per second.");
}

TEST(ProgressTest, EmptyOffersNeverShowProgress) {
  for (auto sizes : {std::vector<int64_t>{}, std::vector<int64_t>{0, 0}}) {
    Fixture f(sizes);
    f.p.update(0, 10);
    f.p.update(1, 10);
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(f.p.elapsed(), 0ns);
  }
}

TEST(ProgressTest, HugeOffersDoNotOverflow) {
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
  Fixture f({big, big});
  f.p.update(0, big);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"50%, 4096 PB of 8192 PB."}));
}

// Several transfers report at once: each file counts as far as the
// furthest report, every tenth is emitted once, in rising order.
TEST(ProgressTest, ConcurrentReports) {
  constexpr int kFiles = 4, kSteps = 1000;
  std::mutex mu;
  std::vector<std::string> lines;
  Progress p(std::vector<int64_t>(kFiles, kSteps), [&](const std::string& l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(l);
  });
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; r++) {
    threads.emplace_back([&] {
      for (int n = 1; n <= kSteps; n++) {
        for (int i = 0; i < kFiles; i++) p.update(i, n);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 9u);
  EXPECT_EQ(lines.back().substr(0, 4), "90%,");
  for (size_t i = 1; i < lines.size(); i++) EXPECT_LT(std::stoi(lines[i - 1]), std::stoi(lines[i]));
  EXPECT_GT(p.elapsed(), 0ns);
}

}  // namespace
}  // namespace tolvek::cli
