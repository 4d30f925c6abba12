// Whole transfers into a destination folder that someone prepared against
// the receiver: links where the offer needs folders, a pipe or a set-uid
// file under a ".part" name, and names as long as a file name may be. The
// sender is the real one; what it offers is what a hostile sender could.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e_util.h"

namespace tolvek::e2e {
namespace {

using E2eDestinationTest = TransferTest;

const std::string kLinkSentence = " is a symbolic link; received files are never written through one";

// A folder link inside -o, to a folder outside or to the root, with and
// without -overwrite: the offer is refused before anything is written, with
// the sentence naming the link, and nothing appears outside -o.
TEST_F(E2eDestinationTest, RefusesAnOfferThroughALinkInsideTheDestination) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string link;    // the link inside -o
    std::string target;  // where it points
    Args options;
  };
  const std::string outside = (Tmp() / "outside").string();
  const Case cases[] = {
      {"lnk", outside, {}},
      {"lnk", outside, {"-overwrite"}},
      {"root", "/", {}},
      {"root", "/", {"-overwrite"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(Src());
    fs::remove_all(Dst());
    fs::remove_all(outside);
    fs::create_directories(outside);
    // The offer: LINK/tmp/NAME (a name that exists nowhere yet), which under
    // "root -> /" would be /tmp/NAME.
    const std::string name = fs::path(Tmp()).filename().string() + "-planted";
    ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / c.link / "tmp" / name, "sender's bytes"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(fs::path(outside) / "tmp" / name, "keep"));
    fs::create_directories(Dst());
    ASSERT_EQ(symlink(c.target.c_str(), (Dst() / c.link).c_str()), 0);
    Sender s;
    ASSERT_NO_FATAL_FAILURE(StartSender({Src() / c.link}, {}, &s));
    Args opts = c.options;
    opts.push_back("-yes");
    Output r = Receive(s.link, Dst(), opts);
    EXPECT_EQ(r.exit.code, 1) << Describe(r.exit) << r.err;
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tolvek-cli: " + (Dst() / c.link).string() + kLinkSentence) << c.link;
    EXPECT_EQ(ReadFile(fs::path(outside) / "tmp" / name), "keep");
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / name));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / (name + ".part")));
    std::vector<std::string> inDst;
    for (const auto& e : fs::directory_iterator(Dst())) inDst.push_back(e.path().filename().string());
    EXPECT_EQ(inDst, (std::vector<std::string>{c.link}));
    EXPECT_TRUE(fs::is_symlink(Dst() / c.link));
    s.proc.reset();
  }
}

// A pipe and a set-uid file planted under ".part" names: the receive neither
// hangs nor keeps the planted file's mode; names of 251 to 255 bytes, whose
// ".part" names would pass the limit, arrive under their own names.
TEST_F(E2eDestinationTest, PlantedPartFilesAndLongNames) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::string> names = {"pipe", "setuid"};
  for (size_t n = 251; n <= 255; n++) names.push_back(std::string(n - 3, 'n') + std::to_string(n));
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_NO_FATAL_FAILURE(WriteRandomFile(Src() / "box" / names[i], 1000 + int64_t(i), i + 1));
  }
  fs::create_directories(Dst() / "box");
  ASSERT_EQ(mkfifo((Dst() / "box/pipe.part").c_str(), 0666), 0);
  ASSERT_NO_FATAL_FAILURE(WriteFile(Dst() / "box/setuid.part", "old"));
  ASSERT_EQ(chmod((Dst() / "box/setuid.part").c_str(), 04777), 0);
  Sender s;
  ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "box"}, {}, &s));
  Output r = Receive(s.link, Dst(), {"-yes"}, {}, 30s);
  EXPECT_EQ(r.exit.code, 0) << Describe(r.exit) << r.err;
  EXPECT_EQ(FileDigests(Dst()), FileDigests(Src()));
  mode_t mask = umask(0);
  umask(mask);
  for (const auto& n : names) {
    struct stat st;
    ASSERT_EQ(lstat((Dst() / "box" / n).c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << n;
  }
  EXPECT_EQ(s.proc->Wait(15s).code, 0) << s.proc->Stderr();
}

}  // namespace
}  // namespace tolvek::e2e
