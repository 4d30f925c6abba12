#include "client/files.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/testing/engine_test_util.h"

namespace tolvek::client {
namespace {

using testutil::ListTree;
using testutil::Pattern;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::vector<std::string> names(const protocol::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Files) out.push_back(f.Name);
  return out;
}

// Runs fn with the working folder set to dir.
template <class F>
void inDir(const std::string& dir, F fn) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  fn();
  ASSERT_EQ(chdir(old), 0);
}

TEST(CleanLocalPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a/b"},     {"a//b", "a/b"},   {"./a", "a"},      {"a/", "a"},
      {"a/./b/", "a/b"},  {"a/../b", "b"},   {"a/..", "."},     {"..", ".."},
      {"../a/..", ".."},  {"/..", "/"},      {"/a/../..", "/"}, {"", "."},
      {".", "."},         {"//a", "/a"},     {"/", "/"},        {"a/b/../../..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanLocalPath(in), want) << in;
}

class FileSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir / "data/photos/a.jpg", Pattern(100, 1)));
    ASSERT_TRUE(WriteFile(dir / "data/photos/trip/b.jpg", Pattern(5, 2)));
    ASSERT_TRUE(WriteFile(dir / "data/photos/trip/Æble ø.txt", Pattern(3, 3)));
    ASSERT_TRUE(WriteFile(dir / "data/photos/empty", {}));
    ASSERT_TRUE(WriteFile(dir / "data/photos/Z.txt", Pattern(1, 4)));
    ASSERT_TRUE(WriteFile(dir / "data/x.txt", Pattern(7, 5)));
    std::filesystem::create_directories(dir / "data/photos/nothing/deeper");
    ASSERT_EQ(symlink("a.jpg", (dir / "data/photos/link.jpg").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "data/photos/fifo").c_str(), 0644), 0);
  }
  TempDir dir;
};

TEST_F(FileSourceTest, NamesRelativeToTheNamedPathsFolder) {
  auto src = NewFileSource({dir / "data/photos"});
  ASSERT_TRUE(src) << src.error().Message();
  const auto& m = (*src)->Manifest();
  // Sorted by name in byte order; the folder keeps its own name; links,
  // pipes and empty folders are skipped.
  std::vector<std::string> want = {"photos/Z.txt", "photos/a.jpg", "photos/empty",
                                   "photos/trip/b.jpg", "photos/trip/Æble ø.txt"};
  EXPECT_EQ(names(m), want);
  ASSERT_EQ((*src)->paths().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((*src)->paths()[i], dir / ("data/" + want[i]));
  }
  EXPECT_EQ(m.Files[1].Size, 100);
  EXPECT_EQ(m.Files[2].Size, 0);
  EXPECT_EQ(m.Version, 0);
  EXPECT_TRUE(m.Files[0].Type.empty());
  struct stat st;
  ASSERT_EQ(stat((dir / "data/photos/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(m.Files[1].Modified, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  // 22 characters of URL-safe base64, new each time.
  EXPECT_EQ(m.ID.size(), 22u);
  EXPECT_EQ(m.ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto again = NewFileSource({dir / "data/photos"});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->Manifest().ID, m.ID);
}

TEST_F(FileSourceTest, NamingForms) {
  struct Case {
    std::vector<std::string> args;  // relative to the temporary folder
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"data/x.txt"}, {"x.txt"}},
      {{"data//photos/trip/"}, {"trip/b.jpg", "trip/Æble ø.txt"}},
      {{"data/photos/../x.txt"}, {"x.txt"}},
      {{"data/photos/trip", "data/x.txt"}, {"trip/b.jpg", "trip/Æble ø.txt", "x.txt"}},
      // A link named directly is skipped like any other non-regular entry.
      {{"data/photos/link.jpg", "data/x.txt"}, {"x.txt"}},
  };
  inDir(dir.path(), [&] {
    for (const auto& c : cases) {
      auto src = NewFileSource(c.args);
      ASSERT_TRUE(src) << c.args[0] << ": " << src.error().Message();
      EXPECT_EQ(names((*src)->Manifest()), c.want) << c.args[0];
    }
    // The same name twice would reach every receiver as a broken offer: it
    // is refused here, with the paths that clash.
    auto twice = NewFileSource({"data/x.txt", "data/./x.txt"});
    ASSERT_FALSE(twice);
    const auto* clash = twice.error().As<NameClashes>();
    ASSERT_NE(clash, nullptr) << twice.error().Message();
    ASSERT_EQ(clash->clashes.size(), 1u);
    EXPECT_EQ(clash->clashes[0].name, "x.txt");
    EXPECT_EQ(clash->clashes[0].paths, (std::vector<std::string>{"data/x.txt", "data/x.txt"}));
  });
}

TEST_F(FileSourceTest, DotAndDotDot) {
  inDir(dir / "data/photos/trip", [&] {
    auto src = NewFileSource({"."});
    ASSERT_TRUE(src);
    EXPECT_EQ(names((*src)->Manifest()), (std::vector<std::string>{"b.jpg", "Æble ø.txt"}));
  });
  inDir(dir / "data/photos/nothing", [&] {
    auto src = NewFileSource({".."});
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)->Manifest().Files[0].Name, "../Z.txt");
  });
}

TEST_F(FileSourceTest, Failures) {
  auto none = NewFileSource({dir / "data/photos/nothing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errNothingToSend));
  EXPECT_EQ(none.error().Message(), "client: nothing to send");

  auto missing = NewFileSource({dir / "data/x.txt", dir / "nope"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos) << missing.error().Message();

  if (geteuid() != 0) {  // root reads any folder
    ASSERT_EQ(chmod((dir / "data/photos/trip").c_str(), 0), 0);
    auto unreadable = NewFileSource({dir / "data/photos"});
    chmod((dir / "data/photos/trip").c_str(), 0755);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().Message().find("trip"), std::string::npos);
  }
}

TEST_F(FileSourceTest, OpenAtOffset) {
  auto src = NewFileSource({dir / "data/photos/a.jpg"});
  ASSERT_TRUE(src);
  Bytes want = Pattern(100, 1);
  for (int64_t off : {0, 1, 99, 100}) {
    auto rd = (*src)->Open(0, off);
    ASSERT_TRUE(rd) << rd.error().Message();
    Bytes got(200);
    size_t total = 0;
    for (;;) {
      auto n = (*rd)->Read(got.data() + total, got.size() - total);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      total += *n;
    }
    got.resize(total);
    EXPECT_EQ(got, Bytes(want.begin() + off, want.end())) << off;
    EXPECT_TRUE((*rd)->Close().ok());
  }
  ASSERT_EQ(unlink((dir / "data/photos/a.jpg").c_str()), 0);
  auto gone = (*src)->Open(0, 0);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("a.jpg"), std::string::npos);
}

protocol::Manifest manifestOf(std::vector<std::string> ns) {
  protocol::Manifest m;
  m.ID = "x";
  for (auto& n : ns) m.Files.push_back({n, 10, "", 0});
  return m;
}

TEST(DirSink, AcceptRefusesUnsafeNamesAndCreatesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"con", "\"con\""},
      {"a/CON.txt", "\"a/CON.txt\""},
      {"a:b", "\"a:b\""},
      {"what?.txt", "\"what?.txt\""},
      {"/etc/passwd", "\"/etc/passwd\""},
      {"../escape", "\"../escape\""},
      {"a/../../escape", "\"a/../../escape\""},
      {"a/../b", "\"a/../b\""},
      {"./a", "\"./a\""},
      {"a//b", "\"a//b\""},
      {"a/", "\"a/\""},
      {"", "\"\""},
      {"notes.", "\"notes.\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nul\x01l", "\"nul\\x01l\""},
      {"evil\xe2\x80\xae.txt", "\"evil\\u202e.txt\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (auto [name, quoted] : cases) {
    TempDir dir;
    std::string dest = dir / "dest";
    DirSink sink(dest, nullptr);
    Error err = sink.Accept(manifestOf({"fine.txt", name}));
    ASSERT_FALSE(err.ok()) << name;
    EXPECT_EQ(err.Message(), std::string("client: refusing unsafe path ") + quoted);
    EXPECT_TRUE(sink.finalPaths().empty());
    EXPECT_TRUE(ListTree(dir.path()).empty()) << name;
    // Nothing can be opened after a refusal.
    EXPECT_FALSE(sink.Open(0, {}, 0));
    EXPECT_TRUE(ListTree(dir.path()).empty()) << name;
  }
}

TEST(DirSink, ConfirmRefusesUnchanged) {
  TempDir dir;
  Error no = Error::New("client: declined by user");
  int calls = 0;
  DirSink sink(dir.path(), [&](const protocol::Manifest& m) {
    calls++;
    EXPECT_EQ(m.Files.size(), 1u);
    return no;
  });
  Error err = sink.Accept(manifestOf({"a.txt"}));
  EXPECT_TRUE(err.Is(no));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink.finalPaths().empty());
}

TEST(DirSink, WritesPartFilesAndRenamesAtTheEnd) {
  TempDir dir;
  inDir(dir.path(), [&] {
    DirSink sink("dest/.", nullptr);
    ASSERT_TRUE(sink.Accept(manifestOf({"a/b.txt", "top", "A/b.txt"})).ok());
    EXPECT_EQ(sink.finalPaths(), (std::vector<std::string>{dir / "dest/a/b.txt", dir / "dest/top",
                                                          dir / "dest/A/b.txt"}));
    EXPECT_TRUE(ListTree(dir.path()).empty());  // Accept creates nothing

    for (int i = 0; i < 3; i++) {
      auto w = sink.Open(i, {}, 0);
      ASSERT_TRUE(w) << w.error().Message();
      ASSERT_TRUE((*w)->Write(AsBytes("hello " + std::to_string(i))).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
    EXPECT_EQ(ListTree(dir / "dest"),
              (std::vector<std::string>{"A", "A/b.txt.part", "a", "a/b.txt.part", "top.part"}));
    struct stat st;
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat((dir / "dest/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
    ASSERT_EQ(stat((dir / "dest/a/b.txt.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    ASSERT_TRUE(WriteFile(dir / "dest/top", AsBytes("old contents")));
    ASSERT_TRUE(sink.Finish().ok());
    EXPECT_EQ(ListTree(dir / "dest"), (std::vector<std::string>{"A", "A/b.txt", "a", "a/b.txt", "top"}));
    EXPECT_EQ(ReadFile(dir / "dest/top"), ToBytes("hello 1"));  // replaced
  });
}

TEST(DirSink, OpenSetsTheExactLength) {
  TempDir dir;
  DirSink sink(dir.path(), nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"f"})).ok());
  Bytes old = Pattern(1000, 9);
  struct Case {
    int64_t offset;
    Bytes want;
  };
  const Case cases[] = {
      {0, ToBytes("new")},
      {500, [&] {
         Bytes b(old.begin(), old.begin() + 500);
         b.insert(b.end(), {'n', 'e', 'w'});
         return b;
       }()},
      {1002, [&] {
         Bytes b = old;
         b.insert(b.end(), {0, 0, 'n', 'e', 'w'});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(dir / "f.part", old));
    auto w = sink.Open(0, {}, c.offset);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write(ToBytes("new")).ok());
    ASSERT_TRUE((*w)->Close().ok());
    EXPECT_EQ(ReadFile(dir / "f.part"), c.want) << c.offset;
  }
}

// The length of a ".part" file is always what was written, and a file left
// unfinished keeps no room reserved beyond it.
TEST(DirSink, UnfinishedFileHoldsOnlyWhatWasWritten) {
  TempDir dir;
  DirSink sink(dir.path(), nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"f"})).ok());
  protocol::FileEntry entry{"f", int64_t{200} << 20, "", 0};
  Bytes piece = Pattern(1 << 20, 3);
  for (int64_t offset : {int64_t{0}, int64_t{3} << 20}) {
    auto w = sink.Open(0, entry, offset);
    ASSERT_TRUE(w) << w.error().Message();
    for (int i = 0; i < 3; i++) ASSERT_TRUE((*w)->Write(piece).ok());
    struct stat st;
    ASSERT_EQ(stat((dir / "f.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, offset + (3 << 20));
    ASSERT_TRUE((*w)->Close().ok());
    ASSERT_EQ(stat((dir / "f.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, offset + (3 << 20));
    EXPECT_LE(st.st_blocks * 512, offset + (4 << 20)) << "blocks reserved beyond the end stay allocated";
  }
  EXPECT_EQ(ReadFile(dir / "f.part").size(), size_t{6} << 20);
}

TEST(DirSink, DoesNotWriteThroughALinkedPartFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "outside", AsBytes("keep")));
  std::filesystem::create_directories(dir / "dest");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "dest/f.part").c_str()), 0);
  DirSink sink(dir / "dest", nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"f"})).ok());
  EXPECT_FALSE(sink.Open(0, {}, 0));
  EXPECT_EQ(ReadFile(dir / "outside"), ToBytes("keep"));
}

TEST(DirSink, OpenFailsWhereAFileBlocksTheFolder) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "a", AsBytes("file, not folder")));
  DirSink sink(dir.path(), nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"a/b"})).ok());
  auto w = sink.Open(0, {}, 0);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find(dir / "a"), std::string::npos) << w.error().Message();
}

TEST(DirSink, FinishStopsAtTheFirstFailedRename) {
  TempDir dir;
  DirSink sink(dir.path(), nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"1", "2", "3"})).ok());
  for (int i = 0; i < 3; i++) {
    auto w = sink.Open(i, {}, 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Close().ok());
  }
  std::filesystem::create_directories(dir / "2/inside");  // a folder holds the final name
  Error err = sink.Finish();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("2.part"), std::string::npos) << err.Message();
  EXPECT_EQ(ListTree(dir.path()), (std::vector<std::string>{"1", "2", "2.part", "2/inside", "3.part"}));
}


TEST(DirSink, FinishKeepsFilesWhoseNamesAreOtherFilesPartNames) {
  // "x" is written as x.part, and "x.part" as x.part.part: renaming the
  // second one first would replace the first one's data.
  struct Case {
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"x.part", "x"}},
      {{"x.part.part", "x.part", "x"}},
      {{"x", "x.part.part", "x.part"}},
      {{"d/x.part", "d/x", "e"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DirSink sink(dir.path(), nullptr);
    ASSERT_TRUE(sink.Accept(manifestOf(c.names)).ok());
    for (size_t i = 0; i < c.names.size(); i++) {
      auto w = sink.Open(static_cast<int>(i), {}, 0);
      ASSERT_TRUE(w) << w.error().Message();
      ASSERT_TRUE((*w)->Write(AsBytes("data of " + c.names[i])).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
    ASSERT_TRUE(sink.Finish().ok()) << c.names[0];
    for (const auto& name : c.names) {
      EXPECT_EQ(ReadFile(dir / name), ToBytes("data of " + name)) << name;
    }
    std::vector<std::string> want = c.names;
    if (want.back() == "e") want.insert(want.begin(), "d");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListTree(dir.path()), want);
  }
}

}  // namespace
}  // namespace tolvek::client
