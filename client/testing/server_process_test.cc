/*
 * Runs small /bin/sh scripts in place of a server to check the first line, the collected output,
 * failed starts and the wait status that Stop returns. The scripts use exec or trap to settle
 * which process gets the signal and how it reacts.
 */
#include "client/testing/server_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

namespace tolvek::client {
namespace {

using namespace std::chrono_literals;

TEST(ServerProcess, ReadsTheFirstLineAndCollectsTheRest) {
  // The shell expands GREETING, so the base address also proves that env reached the child. With
  // exec, sleep takes over the shell's process and receives SIGTERM itself.
  auto p = ServerProcess::Start(
      "/bin/sh", {"-c", "echo \"$GREETING\"; echo more; echo oops >&2; exec sleep 30"},
      {"GREETING=http://127.0.0.1:1234"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->BaseURL(), "http://127.0.0.1:1234");
  EXPECT_EQ((*p)->HostPort(), "127.0.0.1:1234");
  std::string out;
  // Start returns after the first line, so the rest may come later; this polls for up to 5
  // seconds.
  for (int i = 0; i < 500; i++) {
    out = (*p)->Output();
    if (out.find("more") != std::string::npos && out.find("oops") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(out.find("more"), std::string::npos) << out;
  EXPECT_NE(out.find("oops"), std::string::npos) << out;
  int status = (*p)->Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ((*p)->Stop(), status) << "a second Stop returns the same";
}

TEST(ServerProcess, StartFailures) {
  auto p = ServerProcess::Start("/bin/sh", {"-c", "echo cannot listen >&2; exit 3"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("exited with 3"), std::string::npos) << p.error().Message();
  EXPECT_NE(p.error().Message().find("cannot listen"), std::string::npos) << p.error().Message();

  auto start = Clock::now();
  p = ServerProcess::Start("/bin/sh", {"-c", "exec sleep 30"}, {}, 300ms);
  ASSERT_FALSE(p);
  // The 300ms limit plus Stop's one second of grace stays far below the 30 seconds of the sleep.
  EXPECT_LT(Clock::now() - start, 10s);

  p = ServerProcess::Start("/no/such/binary", {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("/no/such/binary"), std::string::npos) << p.error().Message();
}

TEST(ServerProcess, StopKillsAProcessThatIgnoresTerm) {
  // The trap is set before "up" is printed, so SIGTERM is already ignored when Start returns.
  auto p = ServerProcess::Start("/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 1; done"});
  ASSERT_TRUE(p) << p.error().Message();
  int status = (*p)->Stop(200ms);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace tolvek::client
