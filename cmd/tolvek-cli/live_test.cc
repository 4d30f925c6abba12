#include "cmd/tolvek-cli/live.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/fake_console.h"
#include "cmd/tolvek-cli/progress.h"

namespace tolvek::cli {
namespace {

using namespace std::chrono_literals;

TEST(FormatLive, Table) {
  struct {
    int64_t sum, total;
    double speed;
    std::string tail;
    int width;
    std::string want;
  } cases[] = {
      // Speed unknown: no speed, no time left.
      {0, 1000, -1, "", 80, "[>                   ]   0%  0 bytes of 1000 bytes"},
      {5 << 20, 10 << 20, 1 << 20, "a.bin", 80,
       "[==========>         ]  50%  5 MB of 10 MB  1 MB/s  5 seconds left  a.bin"},
      // Done: a full bar and no time left.
      {10 << 20, 10 << 20, 1 << 20, "", 80, "[====================] 100%  10 MB of 10 MB  1 MB/s"},
      // The tail is cut to the width, less one column.
      {5 << 20, 10 << 20, 1 << 20, "a-very-long-name.bin", 60,
       "[==========>         ]  50%  5 MB of 10 MB  1 MB/s  5 secon"},
      {1, 4, -1, "photos/long-name.jpg", 50, "[=====>              ]  25%  1 byte of 4 bytes  p"},
      // Characters beyond ASCII count as two columns and are never split.
      {1, 4, -1, "\xC3\xA9\xC3\xA9\xC3\xA9", 52, "[=====>              ]  25%  1 byte of 4 bytes  \xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLive(c.sum, c.total, c.speed, c.tail, c.width), c.want) << c.sum << " " << c.width;
  }
}

// The status line goes out only when live, every message erases it first
// and draws it again after itself, and clearing leaves nothing behind.
TEST(StatusLine, ErasedAroundMessages) {
  FakeConsole console;
  console.input = "y\n";
  App app(console);
  app.status("ignored");
  app.say("before");
  EXPECT_EQ(console.err(), "before\n");

  app.live = true;
  app.status("[>] 0%");
  app.note("a message");
  app.status("[=>] 50%");
  EXPECT_TRUE(app.ask("Go on?"));
  app.out("https://x/r/1#2");
  app.status("");
  app.say("last");
  EXPECT_EQ(console.err(),
            "before\n"
            "\r[>] 0%\x1b[K"
            "\r\x1b[K" "a message\n" "\r[>] 0%\x1b[K"
            "\r\x1b[K" "\r[=>] 50%\x1b[K"
            "\r\x1b[K" "Go on? [y/N] " "\r[=>] 50%\x1b[K"
            "\r\x1b[K" "\r[=>] 50%\x1b[K"
            "\r\x1b[K"
            "last\n");
  EXPECT_EQ(console.out(), "https://x/r/1#2\n");
}

// Redraws at most four times a second, but always for the last byte; the
// tail is the file being moved; the speed is a recent average.
TEST(LiveLine, ThrottledWithFileAndSpeed) {
  FakeConsole console;
  console.columns = 100;
  App app(console);
  app.live = true;
  Clock::time_point now = Clock::now();
  {
    LiveLine live(app, {"a.txt", "b/c.bin"}, [&] { return now; });
    live.update(0, 100, 4000);  // drawn: the first
    now += 100ms;
    live.update(0, 200, 4000);  // too soon
    now += 500ms;
    live.update(1, 1000, 4000);  // drawn
    now += 700ms;
    live.update(1, 4000, 4000);  // the last byte: drawn at once
    std::string err = console.err();
    EXPECT_NE(err.find("\r[>                   ]   2%  100 bytes of 3.9 KB  a.txt\x1b[K"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("200 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("1000 bytes of 3.9 KB  1.5 KB/s  2 seconds left  b/c.bin"), std::string::npos) << err;
    EXPECT_NE(err.find("100%  3.9 KB of 3.9 KB  2.9 KB/s  b/c.bin"), std::string::npos) << err;
  }
  // Gone with the LiveLine.
  EXPECT_TRUE(console.err().size() >= 4 && console.err().substr(console.err().size() - 4) == "\r\x1b[K") << console.err();
}

// A name from the other side is shown through printable: no escape reaches
// the terminal through the line.
TEST(LiveLine, HostileNameFiltered) {
  FakeConsole console;
  App app(console);
  app.live = true;
  LiveLine live(app, {"evil\x1b]0;title\x07.txt"});
  live.update(0, 1, 2);
  std::string err = console.err();
  EXPECT_NE(err.find("evil?]0;title?.txt"), std::string::npos) << err;
  EXPECT_EQ(err.find("\x07"), std::string::npos);
}

// Without a terminal the line never appears, and the progress lines stay
// exactly as they were.
TEST(LiveLine, NothingWithoutTerminal) {
  FakeConsole console;
  App app(console);
  Progress progress({1000}, [&app](const std::string& line) { app.note("%s", line.c_str()); });
  LiveLine live(app, {"f"});
  progress.setTick([&live](int i, int64_t sum, int64_t total) { live.update(i, sum, total); });
  progress.update(0, 500);
  progress.update(0, 1000);
  EXPECT_EQ(console.err(), "50%, 500 bytes of 1000 bytes.\n");
}

// Many transfers feeding one line at once, with messages in between: every
// write of the line is whole (a draw or an erase), nothing is lost.
TEST(LiveLine, ConcurrentFeeds) {
  for (int round = 0; round < 5; round++) {
    FakeConsole console;
    App app(console);
    app.live = true;
    std::vector<int64_t> sizes(8, 1 << 20);
    Progress progress(sizes, [&app](const std::string& line) { app.note("%s", line.c_str()); });
    LiveLine live(app, {"0", "1", "2", "3", "4", "5", "6", "7"});
    progress.setTick([&live](int i, int64_t sum, int64_t total) { live.update(i, sum, total); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        for (int64_t n = 0; n <= (1 << 20); n += 4096 * (t + 1)) progress.update(t, n);
        progress.update(t, 1 << 20);
        live.setTail("t" + std::to_string(t));
        app.note("thread %d done", t);
      });
    }
    for (auto& t : ts) t.join();
    live.clear();
    std::string err = console.err();
    for (int t = 0; t < 8; t++) {
      EXPECT_NE(err.find("\r\x1b[Kthread " + std::to_string(t) + " done\n"), std::string::npos) << t;
    }
    size_t lines = 0;
    for (size_t at = err.find("%, "); at != std::string::npos; at = err.find("%, ", at + 1)) lines++;
    EXPECT_EQ(lines, 9u) << err;
  }
}

}  // namespace
}  // namespace tolvek::cli
