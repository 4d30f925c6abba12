// The receiver and its link with the real tolvek-cli and tolvek-server on
// loopback: the secret kept out of the process list, the link read from
// standard input, and names chosen by the sender shown filtered.
#include <gtest/gtest.h>

#include "client/net/net.h"
#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eLinkTest = TransferTest;

// What /proc/PID/cmdline shows: the arguments, each ended by a NUL byte.
std::string cmdline(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline"); }

TEST_F(E2eLinkTest, SecretLeavesTheProcessList) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A share whose sender never comes online: the receiver joins and waits.
  client::HttpClient http;
  auto share = client::CreateShare(Context::Background().WithTimeout(20s), http, ServerURL(), {});
  ASSERT_TRUE(share) << share.error().Message();
  const std::string link = share->Link();
  const std::string secret = link.substr(link.find('#') + 1);
  ASSERT_EQ(secret.size(), 43u);

  auto r = StartReceive(link, Dst());
  ASSERT_TRUE(r);
  std::string seen;
  bool hidden = Eventually(
      [&] {
        seen = cmdline(r->pid());
        return seen.find(secret) == std::string::npos && !seen.empty();
      },
      10s);
  EXPECT_TRUE(hidden) << seen;
  // Only the secret is gone: the rest of the command line stays readable.
  std::string wiped = link.substr(0, link.find('#') + 1) + std::string(secret.size(), '*');
  EXPECT_NE(seen.find(std::string("receive\0-o\0", 11) + Dst().string() + '\0' + wiped + '\0'), std::string::npos)
      << seen;
  // It is still running, waiting for the sender, and the secret stays away.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cmdline(r->pid()).find(secret), std::string::npos);
  EXPECT_TRUE(r->Signal(SIGINT));
  Exit e = r->Wait(10s);
  EXPECT_EQ(e.code, 130) << Describe(e) << r->Stderr();
  EXPECT_EQ(Without(r->Stderr(), kOfflinePattern), "Cancelled.\n");
}

TEST_F(E2eLinkTest, LinkFromStandardInput) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "a.txt", "from stdin"));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "a.txt"}, {}, &s));
  Command c = Cli({"receive", "-o", Dst().string(), "-"});
  c.stdinText = s.link + "\n";
  Output r = RunProcess(c, 60s);
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(ReadFile(Dst() / "a.txt"), "from stdin");
  EXPECT_EQ(s.proc->Wait(15s).code, 0) << s.proc->Stderr();
}

TEST_F(E2eLinkTest, ExistingFileWithControlsInItsName) {
  // The sender's name carries a one-character CSI (U+009B), which names may
  // hold; the listing and the refusal show "?" in its place.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string name = "a\xC2\x9B" "2Jb.txt";
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / name, "new"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Dst() / name, "old"));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / name}, {}, &s));
  Output r = Receive(s.link, Dst());
  EXPECT_EQ(r.exit.code, 1) << Describe(r.exit) << r.err;
  EXPECT_TRUE(LinesAre(r.err, {{"Offered: 1 file, 3 bytes."},
                               {"  a?2Jb.txt  3 bytes"},
                               {"tolvek-cli: " + (Dst() / "a?2Jb.txt").string() +
                                " already exists. Choose another folder with -o, or pass -overwrite"}}))
      << r.err;
  EXPECT_EQ(ReadFile(Dst() / name), "old");
  s.proc->Signal(SIGINT);
  s.proc->Wait(15s);
}

}  // namespace
}  // namespace tolvek::e2e
