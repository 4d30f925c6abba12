// Whole transfers with the real tolvek-cli and tolvek-server on loopback:
// what a sender offers arrives byte for byte, and both sides say what they
// should, on the stream they should, with the exit code they should.
#include <gtest/gtest.h>

#include "cmd/tolvek-cli/app.h"
#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eTest = TransferTest;

// The sender's lines around the serving, for one receiver.
std::vector<Line> senderLines(const std::string& sending, const std::string& done,
                              const std::vector<Line>& middle = {}) {
  std::vector<Line> want = {{"Sending " + sending + "."},
                            Like(R"(The link works until \d{4}-\d\d-\d\d \d\d:\d\d\.)"),
                            {kWaitingLine},
                            {kConnectedLine}};
  want.insert(want.end(), middle.begin(), middle.end());
  want.push_back(Like("Done: " + Escape(done) + " sent in " + kDurationPattern + R"(\.)"));
  return want;
}

std::vector<Line> receiverLines(const std::string& offered, const std::vector<std::string>& listing,
                                const std::string& done, const fs::path& dir) {
  std::vector<Line> want = {{"Offered: " + offered + "."}};
  for (const auto& l : listing) want.push_back({l});
  want.push_back(Like("Done: " + Escape(done) + " received into " + Escape(dir.string()) + " in " +
                      kDurationPattern + R"(\.)"));
  return want;
}

TEST_F(E2eTest, OneFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "report.pdf", 1000000, 1));
  // A password in the environment means nothing without -password.
  Sender s;
  auto before = std::chrono::system_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "report.pdf"}, {}, &s, {{"TOLVEK_PASSWORD", "unused"}}));

  Output r = Receive(s.link, Dst());
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(LinesAre(r.err, receiverLines("1 file, 977 KB", {"  report.pdf  977 KB"}, "977 KB", Dst())));
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  EXPECT_EQ(Entries(Dst()), std::vector<std::string>{"report.pdf"});

  Exit e = s.proc->Wait(15s);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_EQ(s.proc->Stdout(), s.link + "\n");
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), senderLines("1 file, 977 KB", "977 KB")));
  // The server's default lifetime is a day.
  std::string until = Lines(s.proc->Stderr()).at(1);
  EXPECT_TRUE(until == "The link works until " + cli::LocalMinute(before + 24h) + "." ||
              until == "The link works until " + cli::LocalMinute(after + 24h) + ".")
      << until;

  // The link ended with the sender.
  Output again = Receive(s.link, Dst("again"));
  EXPECT_EQ(again.exit.code, 1) << Describe(again.exit);
  EXPECT_EQ(again.err, kNotFoundLine + "\n");
  EXPECT_FALSE(fs::exists(Dst("again")));
}

TEST_F(E2eTest, FolderTree) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const fs::path tree = Src() / "tree";
  ASSERT_NO_FATAL_FAILURE(WriteFile(tree / "empty.txt", ""));
  ASSERT_NO_FATAL_FAILURE(WriteFile(tree / "a/empty2", ""));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(tree / "a/b/c/deep.bin", 12345, 2));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(tree / "chunk.bin", 262144, 3));    // exactly one chunk
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(tree / "chunk+1.bin", 262145, 4));  // one chunk and a byte
  ASSERT_NO_FATAL_FAILURE(WriteFile(tree / "ünïcødé ✓.txt", "unicode\n"));
  ASSERT_NO_FATAL_FAILURE(WriteFile(tree / "日本語/ファイル.txt", "x"));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(tree / "emoji 🎉/x.txt", 1023, 5));
  fs::create_directories(tree / "hollow/inner");  // folders without files are not offered
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "extra.txt", 1024, 6));

  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({tree, Src() / "extra.txt"}, {}, &s));
  // Into a folder that does not exist yet.
  const fs::path dst = Dst("new/folder");
  Output r = Receive(s.link, dst);
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(r.out, "");
  // The offer in byte order of the names.
  EXPECT_TRUE(LinesAre(r.err, receiverLines("9 files, 526 KB",
                                            {
                                                "  extra.txt  1 KB",
                                                "  tree/a/b/c/deep.bin  12.1 KB",
                                                "  tree/a/empty2  0 bytes",
                                                "  tree/chunk+1.bin  256 KB",
                                                "  tree/chunk.bin  256 KB",
                                                "  tree/emoji 🎉/x.txt  1023 bytes",
                                                "  tree/empty.txt  0 bytes",
                                                "  tree/ünïcødé ✓.txt  8 bytes",
                                                "  tree/日本語/ファイル.txt  1 byte",
                                            },
                                            "526 KB", dst)));
  auto got = FileDigests(dst);
  EXPECT_EQ(got, FileDigests(Src()));
  EXPECT_EQ(got.size(), 9u);
  EXPECT_FALSE(fs::exists(dst / "tree/hollow"));
  for (const auto& e : Entries(dst)) EXPECT_EQ(e.find(".part"), std::string::npos) << e;

  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  // The empty folder that the offer leaves out is counted first.
  std::vector<Line> want = senderLines("9 files, 526 KB", "526 KB");
  want.insert(want.begin(), Line{"Skipped 1 empty folder."});
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), want));
}

// 200 MiB in one file: it arrives whole, and both sides show each tenth of
// the way once, in order.
TEST_F(E2eTest, LargeFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int64_t size = int64_t(200) << 20;
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "big.bin", size, 7));
  const std::string want = FileSHA256(Src() / "big.bin");

  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "big.bin"}, {}, &s));
  Output r = Receive(s.link, Dst(), {}, {}, 180s);
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(LinesAre(r.err, receiverLines("1 file, 200 MB", {"  big.bin  200 MB"}, "200 MB", Dst())));
  // The source goes first, so that at most two copies are on disk at once.
  fs::remove(Src() / "big.bin");
  EXPECT_EQ(fs::file_size(Dst() / "big.bin"), uint64_t(size));
  EXPECT_EQ(FileSHA256(Dst() / "big.bin"), want);
  EXPECT_EQ(Entries(Dst()), std::vector<std::string>{"big.bin"});

  Exit e = s.proc->Wait(30s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), senderLines("1 file, 200 MB", "200 MB")));

  const std::vector<int> tenths = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ProgressTenths(r.err), tenths) << r.err;
  EXPECT_EQ(ProgressTenths(s.proc->Stderr()), tenths) << s.proc->Stderr();
  for (const auto& text : {r.err, s.proc->Stderr()}) {
    for (const auto& l : Lines(text)) {
      if (IsProgressLine(l)) {
        EXPECT_NE(l.find(" of 200 MB"), std::string::npos) << l;
      }
    }
  }
  fs::remove_all(Dst());
}

TEST_F(E2eTest, ThreeReceiversAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "photos/a.jpg", 8 << 20, 8));
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "photos/b.jpg", 3 << 20, 9));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "photos"}, {"-receivers", "3"}, &s));

  std::vector<std::unique_ptr<Process>> receivers;
  for (int i = 0; i < 3; i++) {
    receivers.push_back(StartReceive(s.link, Dst("dst" + std::to_string(i))));
    ASSERT_NE(receivers.back(), nullptr);
  }
  for (int i = 0; i < 3; i++) {
    Exit e = receivers[i]->Wait(60s);
    EXPECT_EQ(e.code, 0) << i << " " << Describe(e) << receivers[i]->Stderr();
    EXPECT_EQ(receivers[i]->Stdout(), "");
    EXPECT_TRUE(LinesAre(receivers[i]->Stderr(),
                         receiverLines("2 files, 11 MB", {"  photos/a.jpg  8 MB", "  photos/b.jpg  3 MB"}, "11 MB",
                                       Dst("dst" + std::to_string(i)))))
        << i;
    EXPECT_EQ(FileDigests(Dst("dst" + std::to_string(i))), FileDigests(Src())) << i;
  }

  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_EQ(s.proc->Stdout(), s.link + "\n");
  // The three come at once: their "connected" lines may fall anywhere
  // between the others, one for each.
  const std::string connected = R"(Receiver [123] connected\.)";
  EXPECT_EQ(CountMatching(s.proc->Stderr(), connected), 3u) << s.proc->Stderr();
  std::vector<Line> want = senderLines("2 files, 11 MB", "11 MB",
                                       {{"Receiver 1 of 3 has everything."},
                                        {"Receiver 2 of 3 has everything."},
                                        {"Receiver 3 of 3 has everything."}});
  want.erase(want.begin() + 3);  // the line for one receiver
  EXPECT_TRUE(LinesAre(Without(s.proc->Stderr(), connected), want));

  // The sender stopped after the third and deleted the share.
  Output fourth = Receive(s.link, Dst("dst3"));
  EXPECT_EQ(fourth.exit.code, 1) << Describe(fourth.exit);
  EXPECT_EQ(fourth.out, "");
  EXPECT_EQ(fourth.err, kNotFoundLine + "\n");
  EXPECT_FALSE(fs::exists(Dst("dst3")));
}

// send -password takes TOLVEK_PASSWORD without a terminal; a receiver
// without a terminal gets in with the right one only, and the refused ones
// do not disturb the sender.
TEST_F(E2eTest, PasswordFromTheEnvironment) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "secret.txt", 5000, 10));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "secret.txt"}, {"-password"}, &s, {{"TOLVEK_PASSWORD", "c0rrect horse"}}));

  struct {
    const char* name;
    Env env;
  } refused[] = {
      {"none", {}},
      {"empty", {{"TOLVEK_PASSWORD", ""}}},
      {"wrong", {{"TOLVEK_PASSWORD", "c0rrect horsE"}}},
  };
  for (const auto& c : refused) {
    Output r = Receive(s.link, Dst(c.name), {}, c.env);
    EXPECT_EQ(r.exit.code, 1) << c.name << " " << Describe(r.exit);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, kAuthLine + "\n") << c.name;
    EXPECT_FALSE(fs::exists(Dst(c.name))) << c.name;
  }

  Output r = Receive(s.link, Dst(), {}, {{"TOLVEK_PASSWORD", "c0rrect horse"}});
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_TRUE(LinesAre(r.err, receiverLines("1 file, 4.9 KB", {"  secret.txt  4.9 KB"}, "4.9 KB", Dst())));
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));

  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  std::vector<Line> want = senderLines("1 file, 4.9 KB", "4.9 KB");
  want.insert(want.begin() + 2, Line{"Tell the receiver the password by another route than the link."});
  EXPECT_TRUE(LinesAre(s.proc->Stderr(), want));
}

// -quiet on both sides: the link alone on the sender's standard output, and
// nothing else anywhere, progress lines included.
TEST_F(E2eTest, Quiet) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "q/one.bin", 6 << 20, 11));
  ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "q/two.txt", "two\n"));
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "q"}, {"-quiet"}, &s));
  Output r = Receive(s.link, Dst(), {"-quiet"});
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));

  Exit e = s.proc->Wait(15s);
  EXPECT_EQ(e.code, 0) << Describe(e) << s.proc->Stderr();
  EXPECT_EQ(s.proc->Stdout(), s.link + "\n");
  EXPECT_EQ(s.proc->Stderr(), "");

  // A failure still has its last line.
  Output gone = Receive(s.link, Dst("gone"), {"-quiet"});
  EXPECT_EQ(gone.exit.code, 1);
  EXPECT_EQ(gone.err, kNotFoundLine + "\n");
}

}  // namespace
}  // namespace tolvek::e2e
