// The process runner on Windows, tried on a child that does what its
// arguments say (process_child_windows.cc).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/process.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

Command child(std::vector<std::string> steps) {
  return Command{.path = TOLVEK_PROCESS_CHILD, .args = std::move(steps)};
}

TEST(ProcessWindowsTest, SeparatesStreamsAndKeepsTheExitCode) {
  Output o = RunProcess(child({"out", "out\n", "err", "err\n", "out", "tail", "exit", "3"}));
  EXPECT_EQ(o.exit.code, 3) << Describe(o.exit);
  EXPECT_EQ(o.exit.signal, 0);
  EXPECT_FALSE(o.exit.timedOut);
  EXPECT_EQ(o.out, "out\ntail");
  EXPECT_EQ(o.err, "err\n");
}

TEST(ProcessWindowsTest, ArgumentsArriveAsGiven) {
  // Blanks, quotes and backslashes before quotes or at the end are what the
  // command line must quote; the rest must pass untouched.
  const std::vector<std::string> args = {
      "plain", "two words", "", "say \"hi\"", "trailing\\", "C:\\dir with blank\\",
      "a\\\\\"b", "back\\slash", "tab\there", "\xc3\xbcnic\xc3\xb8" "de", "%PATH%", "x&y|z",
  };
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  Output o = RunProcess(child(steps));
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(o.out, want) << o.err;
  EXPECT_EQ(o.exit.code, 0);
}

TEST(ProcessWindowsTest, StandardInput) {
  Command c = child({"cat", "out", "end"});
  c.stdinText = "hello";
  EXPECT_EQ(RunProcess(c).out, "helloend");
  // Without any text standard input is empty at once, not left open.
  EXPECT_EQ(RunProcess(child({"cat", "out", "end"})).out, "end");
  c.stdinText.reset();
  c.stdinPath = "/dev/null";
  EXPECT_EQ(RunProcess(c).out, "end");
}

TEST(ProcessWindowsTest, TalksThroughStandardInput) {
  auto p = Process::Start(child({"out", "ready\n", "cat", "out", "bye"}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->WaitForLine(Pipe::kStdout, 10s), "ready");
  (*p)->Write("one\n");
  EXPECT_TRUE((*p)->WaitFor(Pipe::kStdout, "one\n", 10s));
  (*p)->Write(std::string(1 << 20, 'x'));  // more than a pipe holds
  (*p)->CloseStdin();
  EXPECT_EQ((*p)->Wait(10s).code, 0);
  EXPECT_EQ((*p)->Stdout(), "ready\none\n" + std::string(1 << 20, 'x') + "bye");
}

TEST(ProcessWindowsTest, EnvironmentAndFolder) {
  SetEnvironmentVariableW(L"TOLVEK_TEST_B", L"inherited");
  SetEnvironmentVariableW(L"TOLVEK_TEST_C", L"kept");
  Command c = child({"env", "TOLVEK_TEST_A", "env", "TOLVEK_TEST_B", "env", "TOLVEK_TEST_C"});
  c.env = {{"TOLVEK_TEST_A", "set \xc3\xa9"}};
  c.unset = {"tolvek_test_b"};  // names are compared without letter case
  EXPECT_EQ(RunProcess(c).out, "set \xc3\xa9\nunset\nkept\n");
  c.cleanEnv = true;
  EXPECT_EQ(RunProcess(c).out, "set \xc3\xa9\nunset\nunset\n");
  SetEnvironmentVariableW(L"TOLVEK_TEST_B", nullptr);
  SetEnvironmentVariableW(L"TOLVEK_TEST_C", nullptr);

  TempDir dir("process-");
  ASSERT_TRUE(dir.ok());
  Command in = child({"cwd"});
  in.dir = dir.path();
  std::string cwd = RunProcess(in).out;
  ASSERT_FALSE(cwd.empty());
  cwd.pop_back();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(cwd.begin(), cwd.end())),
                                          std::filesystem::path(std::u8string(dir.path().begin(), dir.path().end())), ec))
      << cwd << " is not " << dir.path();
}

TEST(ProcessWindowsTest, TimeLimitAndKill) {
  // The limit leaves a child time to start and write even on a loaded
  // machine (under wine a start has taken more than 300 ms), and still ends
  // its sleep long before it would end by itself.
  Output o = RunProcess(child({"out", "started\n", "sleep", "30000"}), 5s);
  EXPECT_TRUE(o.exit.timedOut);
  EXPECT_EQ(o.exit.signal, SIGKILL) << Describe(o.exit);
  EXPECT_EQ(o.out, "started\n");

  auto p = Process::Start(child({"out", "up\n", "sleep", "30000"}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->WaitForLine(Pipe::kStdout, 10s), "up");
  EXPECT_FALSE((*p)->WaitForLine(Pipe::kStdout, 50ms, 1));  // not there
  EXPECT_TRUE((*p)->Signal(SIGKILL));
  Exit e = (*p)->Wait(10s);
  EXPECT_EQ(e.signal, SIGKILL) << Describe(e);
  EXPECT_FALSE(e.timedOut);
  EXPECT_FALSE((*p)->Signal(SIGKILL));         // it has ended
  EXPECT_EQ((*p)->Wait(1ms).signal, SIGKILL);  // the same answer again
}

TEST(ProcessWindowsTest, StdoutToAFileAndOutputLimit) {
  TempDir dir("process-");
  ASSERT_TRUE(dir.ok());
  Command c = child({"out", "to-file", "err", "to-err"});
  c.stdoutPath = dir.path() + "\\out.txt";
  Output o = RunProcess(c);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "to-err");
  std::ifstream f(std::filesystem::path(c.stdoutPath));
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "to-file");

  Command big = child({"bytes", "300000"});
  big.outputLimit = 1000;
  o = RunProcess(big);
  EXPECT_EQ(o.exit.code, 0) << "the rest is read and dropped, not left to block the child";
  EXPECT_EQ(o.out.size(), 1000u);
}

TEST(ProcessWindowsTest, StartFailure) {
  auto p = Process::Start(Command{.path = "C:\\nonexistent\\binary.exe"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("C:\\nonexistent\\binary.exe"), std::string::npos) << p.error().Message();
  Output o = RunProcess(Command{.path = "C:\\nonexistent\\binary.exe"});
  EXPECT_EQ(o.exit.code, 127);
  EXPECT_FALSE(o.err.empty());
}

// Children started at the same moment from several threads: each gets its
// own streams only (a pipe end leaked into a sibling would keep that
// stream open), whatever their sizes.
TEST(ProcessWindowsTest, ManyAtOnce) {
  const size_t sizes[] = {0, 1, 4096, 70000, 1 << 20};
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> threads;
    std::vector<std::string> problems(10);
    for (int t = 0; t < 10; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; i++) {
          size_t n = sizes[size_t(t + i) % std::size(sizes)];
          Command c = child({"bytes", std::to_string(n), "err", std::to_string(t), "cat", "exit", std::to_string(i)});
          c.stdinText = std::string(n / 2, 'i');
          Output o = RunProcess(c, 60s);
          std::string want(n, '\0');
          for (size_t k = 0; k < n; k++) want[k] = char('a' + k % 26);
          want += std::string(n / 2, 'i');
          if (o.out != want || o.err != std::to_string(t) || o.exit.code != i) {
            problems[size_t(t)] += "size " + std::to_string(n) + ": " + Describe(o.exit) + " err=" + o.err + "; ";
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 10; t++) EXPECT_EQ(problems[size_t(t)], "") << "thread " << t << ", round " << round;
  }
}

}  // namespace
}  // namespace tolvek
