// The helpers that run binaries, tried on /bin/sh.
#include "base/testing/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/files.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// Runs a script through /bin/sh -c, so a test can use pipes, redirections and traps in one string.
// The other Command fields keep their defaults until a test sets them.
Command sh(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(ProcessTest, SeparatesStreamsAndKeepsTheExitCode) {
  // The tail comes from printf without a newline, so the check on standard output also covers text
  // after the last full line.
  Output o = RunProcess(sh("echo out; echo err >&2; printf tail; exit 3"));
  EXPECT_EQ(o.exit.code, 3) << Describe(o.exit);
  EXPECT_EQ(o.exit.signal, 0);
  EXPECT_FALSE(o.exit.timedOut);
  EXPECT_EQ(o.out, "out\ntail");
  EXPECT_EQ(o.err, "err\n");
}

TEST(ProcessTest, StandardInput) {
  // The text sent in has no newline of its own, so the bare echo ends its line: "hello" gives
  // "hello\nend\n", and empty input gives "\nend\n".
  Command c = sh("cat; echo; echo end");
  c.stdinText = "hello";
  EXPECT_EQ(RunProcess(c).out, "hello\nend\n");
  // Without any text standard input is empty at once, not left open.
  EXPECT_EQ(RunProcess(sh("cat; echo end")).out, "end\n");
  // The text is taken away first, so that the path is the only source of input in the last run.
  c.stdinText.reset();
  c.stdinPath = "/dev/null";
  EXPECT_EQ(RunProcess(c).out, "\nend\n");
}

TEST(ProcessTest, EnvironmentAndFolder) {
  setenv("TOLVEK_TEST_B", "inherited", 1);
  setenv("TOLVEK_TEST_C", "kept", 1);
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist; one that is
  // merely empty would print nothing. This tells removal from blanking.
  Command c = sh("echo \"$TOLVEK_TEST_A ${TOLVEK_TEST_B-unset} ${TOLVEK_TEST_C-unset}\"; pwd");
  c.env = {{"TOLVEK_TEST_A", "set"}};
  c.unset = {"TOLVEK_TEST_B"};
  // The shell may print its folder with symbolic links resolved, so the expected path is resolved
  // too.
  auto tmp = std::filesystem::canonical(std::filesystem::temp_directory_path());
  c.dir = tmp.string();
  EXPECT_EQ(RunProcess(c).out, "set unset kept\n" + tmp.string() + "\n");
  // Now the kept variable goes as well, while the one given in env still arrives: a clean
  // environment drops what is inherited, not what the command adds.
  c.cleanEnv = true;
  EXPECT_EQ(RunProcess(c).out, "set unset unset\n" + tmp.string() + "\n");
}

TEST(ProcessTest, TimeLimitKills) {
  auto start = std::chrono::steady_clock::now();
  Output o = RunProcess(sh("echo started; sleep 30"), 300ms);
  EXPECT_TRUE(o.exit.timedOut);
  EXPECT_EQ(o.exit.signal, SIGKILL);
  EXPECT_EQ(o.out, "started\n");
  // The bound lies well under the 30 s sleep, with room for a slow machine. The sleep inherits
  // standard output, so killing the shell alone and then reading to the end of the stream could
  // take the full 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ProcessTest, SignalsAndLines) {
  // A shell runs a trap only after its foreground command ends, so the loop sleeps in steps of
  // 0.02 s; one long sleep would hold the answer to TERM back.
  auto p = Process::Start(sh("trap 'echo got TERM; exit 5' TERM; echo ready; echo second >&2;"
                             " while :; do sleep 0.02; done"));
  ASSERT_TRUE(p) << p.error().Message();
  // This line is printed after the trap is set. Signalling before it arrives could end the shell
  // by the default action, without code 5.
  EXPECT_EQ((*p)->WaitForLine(Pipe::kStdout, 10s), "ready");
  EXPECT_EQ((*p)->WaitForLine(Pipe::kStderr, 10s), "second");
  EXPECT_FALSE((*p)->WaitForLine(Pipe::kStdout, 50ms, 1));  // not there yet
  EXPECT_TRUE((*p)->Signal(SIGTERM));
  Exit e = (*p)->Wait(10s);
  EXPECT_EQ(e.code, 5) << Describe(e);
  // The first line is still here although WaitForLine has returned it: waiting does not consume
  // captured output.
  EXPECT_EQ((*p)->Stdout(), "ready\ngot TERM\n");
  EXPECT_FALSE((*p)->Signal(SIGTERM));  // reaped
  EXPECT_EQ((*p)->Wait(1ms).code, 5);   // the same answer again
}

TEST(ProcessTest, TalksThroughStandardInput) {
  // The loop ends only at the end of input, so "bye" cannot appear before CloseStdin takes effect.
  auto p = Process::Start(sh("while read l; do echo \"<$l>\"; done; echo bye"));
  ASSERT_TRUE(p) << p.error().Message();
  (*p)->Write("one\n");
  // Seeing the reply before the second write shows that input reaches the child while the pipe
  // stays open.
  EXPECT_TRUE((*p)->WaitFor(Pipe::kStdout, "<one>", 10s));
  (*p)->Write("two\n");
  (*p)->CloseStdin();
  EXPECT_EQ((*p)->Wait(10s).code, 0);
  // The close follows the second write directly, so "<two>" here shows that queued text is
  // delivered before the pipe closes.
  EXPECT_EQ((*p)->Stdout(), "<one>\n<two>\nbye\n");
  EXPECT_FALSE((*p)->WaitFor(Pipe::kStdout, "never", 10s));  // the stream ended: no wait
}

TEST(ProcessTest, LargeOutputOnBothStreams) {
  // Both pipelines write at once, far more than a pipe holds. Reading one stream to its end before
  // the other would hang: the shell keeps both open until its wait returns, while a writer is
  // stuck on a full pipe.
  Output o = RunProcess(sh("head -c 3000000 /dev/zero | tr '\\0' a & head -c 3000000 /dev/zero | tr '\\0' b >&2; wait"));
  EXPECT_EQ(o.exit.code, 0);
  EXPECT_EQ(o.out, std::string(3000000, 'a'));
  EXPECT_EQ(o.err, std::string(3000000, 'b'));
}

TEST(ProcessTest, StreamsToFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Gives an empty string for a missing file as well as an empty one, which is what the checks
  // expect of a stream that was not redirected.
  auto firstLine = [](const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
  };
  struct Case {
    bool out, err;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.out ? "stdout " : "") + (k.err ? "stderr" : ""));
    Command c = sh("echo to-out; echo to-err >&2");
    if (k.out) c.stdoutPath = dir / "out";
    if (k.err) c.stderrPath = dir / "err";
    Output o = RunProcess(c);
    EXPECT_EQ(o.exit.code, 0) << Describe(o.exit);
    EXPECT_EQ(o.out, k.out ? "" : "to-out\n");
    EXPECT_EQ(o.err, k.err ? "" : "to-err\n");
    EXPECT_EQ(firstLine(dir / "out"), k.out ? "to-out" : "");
    EXPECT_EQ(firstLine(dir / "err"), k.err ? "to-err" : "");
    // Without this the next case would find old files: after the first case "out" holds "to-out",
    // but the second expects nothing there. Removing a file that does not exist is no error.
    std::filesystem::remove(dir / "out");
    std::filesystem::remove(dir / "err");
  }
}

TEST(ProcessTest, TryWaitLeavesARunningProcessRunning) {
  auto p = Process::Start(sh("read l; echo \"$l\"; exit 4"));
  ASSERT_TRUE(p) << p.error().Message();
  // The child is blocked in read, so this wait must run out. Unlike a time limit in RunProcess it
  // must not kill: the write and exit code 4 below need a living child.
  EXPECT_FALSE((*p)->TryWait(100ms));
  (*p)->Write("still here\n");
  auto e = (*p)->TryWait(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 4) << Describe(*e);
  // The earlier TryWait that ran out leaves no mark on the final result.
  EXPECT_FALSE(e->timedOut);
  EXPECT_EQ((*p)->Stdout(), "still here\n");
  EXPECT_EQ((*p)->Wait(1ms).code, 4);  // the same answer again
}

TEST(ProcessTest, ChildGetsDefaultSignalHandling) {
  struct sigaction ign {}, old {};
  // An ignored signal stays ignored across fork and exec, and a shell cannot undo that for itself.
  // If the child inherited this, the kill would do nothing and "survived" would be printed after 5
  // s, still within the 10 s limit.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  Output o = RunProcess(sh("kill -INT $$; sleep 5; echo survived"), 10s);
  // The handling belongs to the whole process, so it is put back before any check.
  sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(o.exit.signal, SIGINT) << Describe(o.exit);
  EXPECT_EQ(o.out, "");
}

TEST(ProcessTest, StartFailure) {
  auto p = Process::Start(Command{.path = "/nonexistent/binary"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("/nonexistent/binary"), std::string::npos) << p.error().Message();
  // RunProcess returns an Output, not a Result, so the failed start shows up as code 127, the
  // shell's code for a command not found, with the reason in err.
  Output o = RunProcess(Command{.path = "/nonexistent/binary"});
  EXPECT_EQ(o.exit.code, 127);
  EXPECT_FALSE(o.err.empty());
}

// Each way a start can fail, before or after fork, closes every pipe and
// file it had opened (a leak would starve a long test run of descriptors).
TEST(ProcessTest, FailedStartsLeaveNothingOpen) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The parent folder is never created, so this path fails as a working folder, as an input and as
  // an output file.
  std::string missing = dir.path() + "/missing/x";
  struct Case {
    const char* name;
    Command cmd;
    // The start of the expected message, which also tells the failing step apart: "start" for the
    // program or its folder, "open" for a redirected stream.
    const char* says;
  } cases[] = {
      {"no binary", Command{.path = "/nonexistent/binary"}, "start /nonexistent/binary: "},
      {"no folder", Command{.path = "/bin/sh", .dir = missing}, "start /bin/sh: "},
      {"no input", Command{.path = "/bin/sh", .stdinPath = missing}, "open "},
      {"no output file", Command{.path = "/bin/sh", .stdoutPath = missing}, "open "},
      {"no error file", Command{.path = "/bin/sh", .stdoutPath = dir.path() + "/out", .stderrPath = missing}, "open "},
  };
  // Taken after the temporary folder exists, so that only the failed starts can change the count.
  size_t before = OpenDescriptorCount();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) {
      auto p = Process::Start(c.cmd);
      ASSERT_FALSE(p);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(p.error().Message().rfind(c.says, 0), 0u) << p.error().Message();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

// Many processes at once from many threads, with mixed output sizes, some
// streams to files, polled with TryWait while they run: every output is
// whole and every end is seen once.
TEST(ProcessTest, ManyAtOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> faults(16);
    for (int t = 0; t < 16; t++) {
      // The index is copied because the loop changes it while the threads run; the rest outlives
      // them through the joins below.
      threads.emplace_back([&, t] {
        // For t = 3 this is 1 << 10: 1024 bytes of 'o', 512 of 'e' sent to a file, and exit code
        // 3.
        const size_t n = size_t(1) << (4 + 2 * (t % 8));  // 16 B to 256 KiB
        // The leading read holds the child until "go" is written, so the first TryWait cannot find
        // it ended.
        Command c = sh("read l; head -c " + std::to_string(n) + " /dev/zero | tr '\\0' o; " +
                       "head -c " + std::to_string(n / 2) + " /dev/zero | tr '\\0' e >&2; exit " +
                       std::to_string(t % 5));
        const std::string errFile = dir / ("err" + std::to_string(round) + "-" + std::to_string(t));
        if (t % 3 == 0) c.stderrPath = errFile;
        auto p = Process::Start(c);
        if (!p) return void(faults[t] = p.error().Message());
        if ((*p)->TryWait(Duration(0))) return void(faults[t] = "ended before its input came");
        (*p)->Write("go\n");
        std::optional<Exit> e;
        for (int i = 0; i < 3000 && !e; i++) e = (*p)->TryWait(Duration(10));
        if (!e) return void(faults[t] = "still running after 30 s");
        if (e->code != t % 5) return void(faults[t] = Describe(*e));
        if ((*p)->Stdout() != std::string(n, 'o')) return void(faults[t] = "standard output differs");
        std::string err = (*p)->Stderr();
        if (t % 3 == 0) {
          std::ifstream f(errFile);
          // The file's content takes the place of the captured text, so one comparison below
          // serves both kinds.
          err.assign(std::istreambuf_iterator<char>(f), {});
          if (!(*p)->Stderr().empty()) return void(faults[t] = "standard error captured though it went to a file");
        }
        if (err != std::string(n / 2, 'e')) return void(faults[t] = "standard error differs");
        if ((*p)->Wait(Duration(1)).code != t % 5) faults[t] = "a later Wait gave another end";
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; t++) EXPECT_EQ(faults[t], "") << "round " << round << ", process " << t;
  }
}

TEST(ProcessTest, ProgramOnPath) {
  // This local hides the helper of the same name, so the command is built by hand.
  std::string sh = ProgramOnPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(RunProcess(Command{.path = sh, .args = {"-c", "echo found"}}).out, "found\n");
  EXPECT_EQ(ProgramOnPath("tolvek-no-such-program"), "");
}

TEST(ProcessTest, FreePortCanBeBound) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind succeeds only if FreePort no longer holds the port itself.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd, 1), 0);
  close(fd);
}

}  // namespace
}  // namespace tolvek
