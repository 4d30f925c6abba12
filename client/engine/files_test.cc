#include "client/engine/files.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
  for (auto [in, want] : cases) EXPECT_EQ(CleanLocalPath(in), want) << in;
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

// Offers that cannot land in one folder without one file taking another's
// place, with names compared exactly and, as on a file system that ignores
// letter case, with ASCII case folded.
TEST(RefuseClashingNames, SameFileOrAFileWhereAFolderMustBe) {
  const NameFold asciiFold = [](std::string_view s) { return LowerASCII(s); };
  const std::string same = " would be the same file in this folder";
  struct Case {
    std::vector<std::string> names;
    std::string exact, folded;  // the refusal, "" for none
  };
  const Case cases[] = {
      {{"Zeta", "zeta"}, "", "client: refusing the offer: \"Zeta\" and \"zeta\"" + same},
      {{"a/B.txt", "A/b.TXT", "c"}, "", "client: refusing the offer: \"a/B.txt\" and \"A/b.TXT\"" + same},
      {{"dup", "x", "dup"}, "client: refusing the offer: \"dup\" and \"dup\"" + same,
       "client: refusing the offer: \"dup\" and \"dup\"" + same},
      {{"a", "a/b"}, "client: refusing the offer: \"a\" would be both a file and the folder that holds \"a/b\"",
       "client: refusing the offer: \"a\" would be both a file and the folder that holds \"a/b\""},
      {{"A", "a/b/c"}, "", "client: refusing the offer: \"A\" would be both a file and the folder that holds \"a/b/c\""},
      {{"x/Y", "X/y/z"}, "", "client: refusing the offer: \"x/Y\" would be both a file and the folder that holds \"X/y/z\""},
      // One folder under two spellings is one folder: nothing clashes.
      {{"Dir/a", "dir/b", "DIR/sub/c"}, "", ""},
      {{"x", "X.part", "x.part.PART"}, "", ""},
      {{"ab", "a/b", "a b"}, "", ""},
      // Only ASCII letters fold here.
      {{"\xc3\x84", "\xc3\xa4"}, "", ""},
  };
  for (const auto& c : cases) {
    protocol::Manifest m = manifestOf(c.names);
    SCOPED_TRACE(c.names[0] + ", " + c.names[1]);
    EXPECT_EQ(RefuseClashingNames(m, nullptr).Message(), c.exact);
    EXPECT_EQ(RefuseClashingNames(m, asciiFold).Message(), c.folded);
  }
}

TEST(DirSink, RefusesAFileThatIsAlsoAFolderAndCreatesNothing) {
  TempDir dir;
  DirSink sink(dir / "dest", nullptr);
  Error err = sink.Accept(manifestOf({"a", "a/b"}));
  EXPECT_EQ(err.Message(), "client: refusing the offer: \"a\" would be both a file and the folder that holds \"a/b\"");
  EXPECT_TRUE(sink.finalPaths().empty());
  EXPECT_TRUE(ListTree(dir.path()).empty());
  // Names of one letter case apart are two files on this system.
  DirSink both(dir / "dest", nullptr);
  ASSERT_TRUE(both.Accept(manifestOf({"Zeta", "zeta"})).ok());
  for (int i = 0; i < 2; i++) {
    auto w = both.Open(i, {}, 0);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes(std::string(size_t(i) + 1, 'z'))).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  ASSERT_TRUE(both.Finish().ok());
  EXPECT_EQ(ReadFile(dir / "dest/Zeta"), ToBytes("z"));
  EXPECT_EQ(ReadFile(dir / "dest/zeta"), ToBytes("zz"));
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
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    ASSERT_TRUE(WriteFile(dir / "dest/top", AsBytes("old contents")));
    ASSERT_TRUE(sink.Finish().ok());
    EXPECT_EQ(ListTree(dir / "dest"), (std::vector<std::string>{"A", "A/b.txt", "a", "a/b.txt", "top"}));
    EXPECT_EQ(ReadFile(dir / "dest/top"), ToBytes("hello 1"));  // replaced
  });
}

// The first open of a file in a run starts it afresh; a later open (a new
// connection of the same run) keeps what came before its offset.
TEST(DirSink, OpenSetsTheExactLength) {
  TempDir dir;
  DirSink sink(dir.path(), nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"f"})).ok());
  Bytes old = Pattern(1000, 9);
  ASSERT_TRUE(WriteFile(dir / "f.part", Pattern(3000, 1)));  // left by someone else
  {
    auto w = sink.Open(0, {}, 0);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(ReadFile(dir / "f.part"), Bytes());
    ASSERT_TRUE((*w)->Write(old).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  struct Case {
    int64_t offset;
    Bytes want;
  };
  const Case cases[] = {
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
      {0, ToBytes("new")},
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

// A destination prepared by someone hostile (or merely unlucky): links and
// files where the offer needs folders. Each offer is refused before
// anything is written, with a sentence that names the path, and nothing
// appears outside the destination.
TEST(DirSink, RefusesNamesThatPassThroughALinkOrAFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dest, const std::string& outside)> prepare;
    std::string name;
    std::string blocked;  // relative to the destination
    bool link;
  };
  const Case cases[] = {
      {"folder link to a folder outside",
       [](const std::string& d, const std::string& o) { ASSERT_EQ(symlink(o.c_str(), (d + "/lnk").c_str()), 0); },
       "lnk/x", "lnk", true},
      {"folder link to the root",
       [](const std::string& d, const std::string&) { ASSERT_EQ(symlink("/", (d + "/root").c_str()), 0); },
       "root/tmp/x", "root", true},
      {"link deeper down",
       [](const std::string& d, const std::string& o) {
         std::filesystem::create_directories(d + "/a/b");
         ASSERT_EQ(symlink(o.c_str(), (d + "/a/b/c").c_str()), 0);
       },
       "a/b/c/d/x", "a/b/c", true},
      {"relative link that climbs out",
       [](const std::string& d, const std::string&) { ASSERT_EQ(symlink("../outside", (d + "/up").c_str()), 0); },
       "up/x", "up", true},
      {"a file where a folder must be",
       [](const std::string& d, const std::string&) { ASSERT_TRUE(WriteFile(d + "/a", AsBytes("file"))); },
       "a/b", "a", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string dest = dir / "dest", outside = dir / "outside";
    std::filesystem::create_directories(dest);
    std::filesystem::create_directories(outside);
    c.prepare(dest, outside);
    auto before = ListTree(dir.path());
    std::string want = dest + "/" + c.blocked +
                       (c.link ? " is a symbolic link; received files are never written through one"
                               : " is not a folder, but the offer puts files inside it");
    PathProbe probe = ProbeBelow(dest, c.name);
    EXPECT_EQ(probe.blocked.Message(), want) << c.what;
    DirSink sink(dest, nullptr);
    Error err = sink.Accept(manifestOf({"fine", c.name}));
    EXPECT_EQ(err.Message(), want) << c.what;
    EXPECT_TRUE(sink.finalPaths().empty());
    EXPECT_EQ(ListTree(dir.path()), before) << c.what;
  }
}

// One prober for a whole offer says for every name what a walk of its own
// says: what it learnt of a folder for one name (a link, a file, missing)
// still holds for the next name in it, and past the folders it keeps open.
TEST(PathProber, SeesWhatAWalkOfEachNameSees) {
  TempDir dir;
  std::string dest = dir / "dest", outside = dir / "outside";
  std::filesystem::create_directories(dest + "/a/b");
  std::filesystem::create_directories(outside + "/sub");
  ASSERT_TRUE(WriteFile(dest + "/a/b/there", AsBytes("x")));
  ASSERT_TRUE(WriteFile(dest + "/a/file", AsBytes("x")));
  ASSERT_TRUE(WriteFile(outside + "/sub/x", AsBytes("x")));
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/a/lnk").c_str()), 0);
  std::vector<std::string> names = {
      "a/b/there", "a/b/free",      "a/lnk/sub/x", "a/lnk/y", "a/file/z", "a/file/w/v",
      "a/b/there", "missing/f",     "missing/g/h", "a/lnk",   "a/b",      "top",
  };
  // More folders than the prober keeps open, then the same names again.
  for (int k = 0; k < 80; k++) {
    std::filesystem::create_directories(dest + "/many/d" + std::to_string(k));
    if (k % 3 == 0) {
      ASSERT_TRUE(WriteFile(dest + "/many/d" + std::to_string(k) + "/f", AsBytes("x")));
    }
    names.push_back("many/d" + std::to_string(k) + "/f");
  }
  for (const char* again : {"a/lnk/y", "a/file/z", "a/b/there", "missing/f"}) names.push_back(again);

  PathProber prober(dest);
  int blocked = 0, exists = 0;
  for (const auto& name : names) {
    PathProbe alone = ProbeBelow(dest, name);
    PathProbe shared = prober.Probe(name);
    EXPECT_EQ(shared.exists, alone.exists) << name;
    EXPECT_EQ(shared.blocked.Message(), alone.blocked.Message()) << name;
    blocked += !alone.blocked.ok();
    exists += alone.exists;
  }
  // The table covers each kind of answer: four names through a/lnk or
  // a/file, two of them twice; a/b/there three times, a/lnk, a/b and every
  // third of the many.
  EXPECT_EQ(blocked, 6);
  EXPECT_EQ(exists, 3 + 2 + 27);
  EXPECT_EQ(ProbeBelow(dest, "a/lnk/y").blocked.Message(),
            dest + "/a/lnk is a symbolic link; received files are never written through one");

  // A destination that does not exist holds nothing.
  PathProber none(dir / "nowhere");
  EXPECT_FALSE(none.Probe("a/b").exists);
  EXPECT_TRUE(none.Probe("a/b").blocked.ok());
}

// The same layouts, made after the offer was accepted: the walk from the
// destination's handle still never goes through them.
TEST(DirSink, OpenNeverGoesThroughALinkMadeAfterAccept) {
  TempDir dir;
  std::string dest = dir / "dest", outside = dir / "outside";
  std::filesystem::create_directories(dest);
  std::filesystem::create_directories(outside);
  DirSink sink(dest, nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"lnk/x", "f/y", "ok/z"})).ok());
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/lnk").c_str()), 0);
  ASSERT_TRUE(WriteFile(dest + "/f", AsBytes("file")));
  auto w = sink.Open(0, {}, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), dest + "/lnk is a symbolic link; received files are never written through one");
  w = sink.Open(1, {}, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), dest + "/f is not a folder, but the offer puts files inside it");
  EXPECT_TRUE(ListTree(outside).empty());
  // The destination itself may be a link: the user chose it.
  std::string viaLink = dir / "chosen";
  ASSERT_EQ(symlink(dest.c_str(), viaLink.c_str()), 0);
  DirSink chosen(viaLink, nullptr);
  ASSERT_TRUE(chosen.Accept(manifestOf({"ok/z"})).ok());
  auto z = chosen.Open(0, {"ok/z", 2, "", 0}, 0);
  ASSERT_TRUE(z) << z.error().Message();
  ASSERT_TRUE((*z)->Write(AsBytes("zz")).ok());
  ASSERT_TRUE((*z)->Close().ok());
  ASSERT_TRUE(chosen.Finish().ok());
  EXPECT_EQ(ReadFile(dest + "/ok/z"), ToBytes("zz"));
}

// A link or another file at a final name is replaced, never followed.
TEST(DirSink, FinishReplacesALinkAtTheFinalName) {
  TempDir dir;
  std::string dest = dir / "dest";
  std::filesystem::create_directories(dest);
  ASSERT_TRUE(WriteFile(dir / "victim", AsBytes("keep")));
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dest + "/x").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (dest + "/d").c_str()), 0);
  DirSink sink(dest, nullptr);
  ASSERT_TRUE(sink.Accept(manifestOf({"x", "d"})).ok());
  for (int i = 0; i < 2; i++) {
    auto w = sink.Open(i, {"", 3, "", 0}, 0);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes("new")).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(ReadFile(dir / "victim"), ToBytes("keep"));
  for (const char* n : {"x", "d"}) {
    struct stat st;
    ASSERT_EQ(lstat((dest + "/" + n).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(ReadFile(dest + "/" + n), ToBytes("new")) << n;
  }
}

// Whatever has the ".part" name when a file is first opened goes, and a new
// file of this user with the usual mode takes its place: a pipe (which must
// not hang the open), a set-uid file, a link to a file outside.
TEST(DirSink, FirstOpenReplacesWhateverHasThePartName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& part, const std::string& outside)> plant;
  };
  const Case cases[] = {
      {"pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
      {"set-uid file",
       [](const std::string& p, const std::string&) {
         ASSERT_TRUE(WriteFile(p, AsBytes("old")));
         ASSERT_EQ(chmod(p.c_str(), 04777), 0);
       }},
      {"link to a file outside",
       [](const std::string& p, const std::string& o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
      {"hard link to a file outside",
       [](const std::string& p, const std::string& o) { ASSERT_EQ(link(o.c_str(), p.c_str()), 0); }},
  };
  mode_t mask = umask(0);
  umask(mask);
  for (const auto& c : cases) {
    TempDir dir;
    std::string dest = dir / "dest";
    std::filesystem::create_directories(dest);
    ASSERT_TRUE(WriteFile(dir / "outside", AsBytes("keep")));
    c.plant(dest + "/f.part", dir / "outside");
    DirSink sink(dest, nullptr);
    ASSERT_TRUE(sink.Accept(manifestOf({"f"})).ok());
    auto w = sink.Open(0, {"f", 3, "", 0}, 0);
    ASSERT_TRUE(w) << c.what << ": " << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes("new")).ok());
    ASSERT_TRUE((*w)->Close().ok());
    ASSERT_TRUE(sink.Finish().ok());
    struct stat st;
    ASSERT_EQ(lstat((dest + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << c.what;
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    EXPECT_EQ(ReadFile(dest + "/f"), ToBytes("new")) << c.what;
    EXPECT_EQ(ReadFile(dir / "outside"), ToBytes("keep")) << c.what;
  }
}

// Every element of up to 255 bytes can be received, though its ".part"
// name would be longer than that; the final name is the offered one.
TEST(DirSink, ReceivesNamesUpToTheFileNameLimit) {
  TempDir dir;
  std::vector<std::string> names;
  for (size_t n = 250; n <= 255; n++) names.push_back("d/" + std::string(n - 5, 'a') + std::to_string(n) + "é");
  // The cut of the ".part" name falls inside the two bytes of "é".
  names.push_back(std::string(232, 'b') + "é" + std::string(21, 'b'));
  names.push_back(std::string(255, 'c'));
  DirSink sink(dir.path(), nullptr);
  protocol::Manifest m = manifestOf(names);
  ASSERT_TRUE(sink.Accept(m).ok());
  for (size_t i = 0; i < names.size(); i++) {
    auto w = sink.Open(static_cast<int>(i), {names[i], 3, "", 0}, 0);
    ASSERT_TRUE(w) << names[i].size() << ": " << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes(std::to_string(i) + "..")).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  for (const auto& entry : ListTree(dir.path())) {
    std::string last = entry.substr(entry.rfind('/') + 1);
    EXPECT_LE(last.size(), 255u) << entry;
  }
  EXPECT_EQ(ListTree(dir.path()).size(), names.size() + 1);  // the folder d and one ".part" each
  ASSERT_TRUE(sink.Finish().ok());
  std::vector<std::string> want = names;
  want.push_back("d");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListTree(dir.path()), want);
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(ReadFile(dir / names[i]), ToBytes(std::to_string(i) + "..")) << names[i];
  }
}

// The calls that make the files durable, recorded in order, any of which
// can be made to fail; and a model of the disk: a file is durable once a
// flush of it, or of the whole file system, ran after its last byte was
// written. A rename of a file that is not durable yet is a violation.
class recordingOps : public DurableOps {
 public:
  int syncFile(int fd, const std::string& path) override {
    int r = note("sync file " + path, DurableOps::syncFile(fd, path));
    struct stat st;
    if (r == 0 && fstat(fd, &st) == 0) settle(path, st.st_size);
    return r;
  }
  int syncFolder(int fd, const std::string& path) override {
    return note("sync folder " + path, DurableOps::syncFolder(fd, path));
  }
  int syncFileSystem(int fd, const std::string& path) override {
    if (fsDelay.count() > 0) std::this_thread::sleep_for(fsDelay);  // a slow disk
    int r = note("sync fs " + path, DurableOps::syncFileSystem(fd, path));
    if (r != 0) return r;
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [file, size] : sizes) {
      struct stat st;
      if (stat((file + ".part").c_str(), &st) == 0 && st.st_size == size) durable.insert(file);
    }
    return r;
  }
  int renameAt(int dirfd, const std::string& from, const std::string& to, const std::string& path) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (sizes.count(path) && !durable.count(path)) early.push_back(path);
    }
    return note("rename " + path, DurableOps::renameAt(dirfd, from, to, path));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu);
    return log;
  }
  // Files renamed before their data was on the disk.
  std::vector<std::string> renamedEarly() {
    std::lock_guard<std::mutex> lk(mu);
    return early;
  }
  // The final size of each file that the model follows, by its shown path.
  void expect(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lk(mu);
    sizes[path] = size;
  }
  std::set<std::string> failing;  // these calls fail with EIO
  std::chrono::milliseconds fsDelay{0};

 private:
  int note(const std::string& call, int result) {
    std::lock_guard<std::mutex> lk(mu);
    log.push_back(call);
    return failing.count(call) ? EIO : result;
  }
  void settle(const std::string& path, int64_t size) {
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = sizes.find(path); it != sizes.end() && it->second == size) durable.insert(path);
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, int64_t> sizes;
  std::set<std::string> durable;
  std::vector<std::string> early;
};

bool xattrsWork(const std::string& dir);

TEST(DirSink, EveryFileIsFlushedBeforeItsRenameAndEveryFolderAfter) {
  TempDir dir;
  std::string dest = dir / "dest";
  auto ops = std::make_shared<recordingOps>();
  DirSink sink(dest, nullptr, ops);
  std::vector<std::string> names{"a/1", "a/2", "b/c/3", "top"};
  for (const auto& n : names) ops->expect(dest + "/" + n, 4);
  ASSERT_TRUE(sink.Accept(manifestOf(names)).ok());
  for (size_t i = 0; i < names.size(); i++) {
    auto w = sink.Open(static_cast<int>(i), {names[i], 4, "", 0}, 0);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes("data")).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(ops->renamedEarly(), std::vector<std::string>{});
  std::vector<std::string> calls = ops->calls();
  auto at = [&](const std::string& call) {
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  };
  int lastRename = -1;
  for (const auto& n : names) {
    int rename = at("rename " + dest + "/" + n);
    ASSERT_GE(rename, 0) << n;
    lastRename = std::max(lastRename, rename);
  }
  // Each folder that gained an entry, and the folder above the destination,
  // which was made for it.
  for (const auto& folder : {dest, dest + "/a", dest + "/b", dest + "/b/c", dir.path()}) {
    EXPECT_GT(at("sync folder " + folder), lastRename) << folder;
  }
  // Where the file system can be flushed at once, finished files are not
  // flushed one by one.
  int probe = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  bool atOnce = DurableOps().syncFileSystem(probe, "") == 0;
  close(probe);
  if (atOnce) {
    EXPECT_GE(at("sync fs " + dest), 0);
    for (const auto& n : names) EXPECT_EQ(at("sync file " + dest + "/" + n), -1) << n;
  }
}

// A flush that fails is the receive's failure, with the file's name; every
// file keeps its ".part" name, and the markers claim only what a flush that
// succeeded covered. A failed flush of the whole file system is not a
// failure by itself: each file is then flushed on its own.
TEST(DirSink, AFailedFlushFailsFinish) {
  struct Case {
    std::set<std::string> failing;
    std::string message;  // empty: Finish succeeds
    std::vector<std::string> left;
    int kept;  // files whose marker says they are whole
  };
  TempDir dir;
  std::string dest = dir / "dest";
  std::filesystem::create_directories(dest);
  const bool marks = xattrsWork(dest);
  const Case cases[] = {
      {{"sync fs " + dest, "sync file " + dest + "/b"},
       "cannot flush " + dest + "/b to the disk: Input/output error",
       {"a.part", "b.part", "c.part"},
       2},
      {{"sync fs " + dest, "sync file " + dest + "/a", "sync file " + dest + "/b", "sync file " + dest + "/c"},
       "cannot flush " + dest + "/a to the disk: Input/output error",
       {"a.part", "b.part", "c.part"},
       0},
      {{"sync fs " + dest}, "", {"a", "b", "c"}, 0},
      {{"sync folder " + dest}, "cannot flush the folder " + dest + " to the disk: Input/output error",
       {"a", "b", "c"}, 0},
  };
  for (const auto& c : cases) {
    std::string what = *c.failing.begin() + (c.failing.size() > 1 ? " and more" : "");
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    auto ops = std::make_shared<recordingOps>();
    ops->failing = c.failing;
    DirSink sink(dest, nullptr, ops);
    ASSERT_TRUE(sink.Accept(manifestOf({"a", "b", "c"})).ok());
    for (int i = 0; i < 3; i++) {
      auto w = sink.Open(i, {"", 1, "", 0}, 0);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->Write(AsBytes("x")).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
    Error err = sink.Finish();
    EXPECT_EQ(err.Message(), c.message) << what;
    EXPECT_EQ(ListTree(dest), c.left) << what;
    if (marks && !c.message.empty() && c.left[0].ends_with(".part")) {
      DirSink::Kept k = sink.kept();
      EXPECT_EQ(k.files, c.kept) << what;
      EXPECT_EQ(k.bytes, c.kept) << what;
      // What a later run of the same offer trusts.
      DirSink again(dest, nullptr);
      ASSERT_TRUE(again.Accept(manifestOf({"a", "b", "c"})).ok());
      int held = 0;
      for (int i = 0; i < 3; i++) held += again.Held(i, {"", 1, "", 0}) == 1;
      EXPECT_EQ(held, c.kept) << what;
    }
  }
}

// Many files of mixed sizes, flushed on the worker threads while the next
// ones are written, some left unfinished and continued, on a disk fast and
// slow (a slow one gathers more finished files than a batch may hold):
// everything ends on the disk with the right bytes, nothing is renamed
// before it is on the disk, run after run.
TEST(DirSink, StressManyFilesFlushedWhileOthersAreWritten) {
  for (int run = 0; run < 4; run++) {
    TempDir dir;
    auto ops = std::make_shared<recordingOps>();
    if (run % 2 == 1) ops->fsDelay = std::chrono::milliseconds(40);
    DirSink sink(dir.path(), nullptr, ops);
    std::vector<std::string> names;
    std::vector<Bytes> data;
    for (int i = 0; i < 600; i++) {
      names.push_back("f" + std::to_string(i / 50) + "/" + std::to_string(i));
      size_t n = (i % 29 == 0) ? (size_t{1} << 20) + static_cast<size_t>(i) : static_cast<size_t>(i * 13 % 5000);
      data.push_back(Pattern(n, static_cast<uint32_t>(i + run)));
      ops->expect(dir / names.back(), static_cast<int64_t>(n));
    }
    protocol::Manifest m = manifestOf(names);
    for (size_t i = 0; i < names.size(); i++) m.Files[i].Size = static_cast<int64_t>(data[i].size());
    ASSERT_TRUE(sink.Accept(m).ok());
    for (size_t i = 0; i < names.size(); i++) {
      size_t cut = i % 5 == 0 ? data[i].size() / 2 : 0;
      if (cut > 0) {  // broken off half way, then continued over a new connection
        auto w = sink.Open(static_cast<int>(i), m.Files[i], 0);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->Write(ByteView(data[i].data(), cut)).ok());
        ASSERT_TRUE((*w)->Close().ok());
      }
      auto w = sink.Open(static_cast<int>(i), m.Files[i], static_cast<int64_t>(cut));
      ASSERT_TRUE(w) << w.error().Message();
      ASSERT_TRUE((*w)->Write(ByteView(data[i].data() + cut, data[i].size() - cut)).ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
    ASSERT_TRUE(sink.Finish().ok());
    EXPECT_EQ(ops->renamedEarly(), std::vector<std::string>{}) << "run " << run;
    for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(ReadFile(dir / names[i]), data[i]) << names[i];
  }
}

// ---- Continuing across runs ----

bool xattrsWork(const std::string& dir) {
  std::string p = dir + "/.probe";
  if (!WriteFile(p, AsBytes(""))) return false;
  bool ok = setxattr(p.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(p.c_str());
  return ok;
}

// A run that stopped half way: "big" left 3 MiB of 8 on the disk.
struct halfRun {
  protocol::Manifest m;
  Bytes big = Pattern(8 << 20, 5);
  halfRun() {
    m = manifestOf({"d/big", "small"});
    m.Files[0].Size = static_cast<int64_t>(big.size());
    m.Files[0].Modified = 1700000000000;
  }
  void run(const std::string& dest, const std::string& origin) {
    DirSink sink(dest, nullptr);
    sink.setOrigin(origin);
    ASSERT_TRUE(sink.Accept(m).ok());
    auto w = sink.Open(0, m.Files[0], 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(ByteView(big.data(), 3 << 20)).ok());
    ASSERT_TRUE((*w)->Close().ok());  // a clean stop records what is on the disk
    DirSink::Kept k = sink.kept();
    EXPECT_EQ(k.bytes, 3 << 20);
    EXPECT_EQ(k.files, 1);
  }
};

TEST(DirSink, ContinuesOnlyAPartFileOfTheSameOffer) {
  TempDir probe;
  if (!xattrsWork(probe.path())) GTEST_SKIP() << "no extended attributes here";
  struct Case {
    const char* what;
    std::string origin;
    std::function<void(protocol::Manifest&, const std::string& part)> change;
    int64_t want;
  };
  const Case cases[] = {
      {"the same share and offer", "share1", nullptr, 3 << 20},
      {"another share", "share2", nullptr, 0},
      {"another size", "share1", [](protocol::Manifest& m, const std::string&) { m.Files[0].Size++; }, 0},
      {"another time", "share1", [](protocol::Manifest& m, const std::string&) { m.Files[0].Modified++; }, 0},
      {"shorter than its marker", "share1",
       [](protocol::Manifest&, const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0); }, 0},
      {"another name leads to it", "share1",
       [](protocol::Manifest&, const std::string& p) { ASSERT_EQ(link(p.c_str(), (p + ".other").c_str()), 0); }, 0},
      {"replaced by a link to it", "share1",
       [](protocol::Manifest&, const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".moved").c_str()), 0);
         ASSERT_EQ(symlink((p + ".moved").c_str(), p.c_str()), 0);
       },
       0},
      {"marker removed", "share1",
       [](protocol::Manifest&, const std::string& p) { ASSERT_EQ(removexattr(p.c_str(), "user.tolvek.part"), 0); },
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    halfRun h;
    h.run(dir.path(), "share1");
    protocol::Manifest m = h.m;
    std::string part = dir / "d/big.part";
    if (c.change) c.change(m, part);
    DirSink sink(dir.path(), nullptr);
    sink.setOrigin(c.origin);
    ASSERT_TRUE(sink.Accept(m).ok());
    EXPECT_EQ(sink.Held(0, m.Files[0]), c.want) << c.what;
    EXPECT_EQ(sink.Held(1, m.Files[1]), 0) << c.what;
    auto w = sink.Open(0, m.Files[0], c.want);
    ASSERT_TRUE(w) << c.what << ": " << w.error().Message();
    ASSERT_TRUE((*w)->Write(ByteView(h.big.data() + c.want, h.big.size() - static_cast<size_t>(c.want))).ok());
    ASSERT_TRUE((*w)->Close().ok());
    // Only what the marker vouched for was kept; the rest was written now.
    EXPECT_EQ(ReadFile(part), h.big) << c.what;
    auto s = sink.Open(1, m.Files[1], 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write(Pattern(10, 1)).ok());
    ASSERT_TRUE((*s)->Close().ok());
    ASSERT_TRUE(sink.Finish().ok()) << c.what;
    char v[64];
    EXPECT_LT(getxattr((dir / "d/big").c_str(), "user.tolvek.part", v, sizeof v), 0) << c.what << ": marker left";
  }
}

// A writer given back unused undoes a fresh open only: the part file it
// made goes (and a later open makes it afresh), while one that goes on from
// an earlier run, or one already written to, stays as it was.
TEST(DirSink, UnusedUndoesOnlyAFreshOpen) {
  TempDir dir;
  if (!xattrsWork(dir.path())) GTEST_SKIP() << "no extended attributes here";
  halfRun h;
  h.run(dir.path(), "share1");
  DirSink sink(dir.path(), nullptr);
  sink.setOrigin("share1");
  ASSERT_TRUE(sink.Accept(h.m).ok());
  const int64_t held = sink.Held(0, h.m.Files[0]);
  ASSERT_GT(held, 0);
  auto cont = sink.Open(0, h.m.Files[0], held);
  ASSERT_TRUE(cont) << cont.error().Message();
  sink.Unused(0, std::move(*cont));
  auto fresh = sink.Open(1, h.m.Files[1], 0);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "small.part"));
  sink.Unused(1, std::move(*fresh));
  EXPECT_FALSE(std::filesystem::exists(dir / "small.part"));
  // What the earlier run left is still there for the next run to go on from.
  EXPECT_EQ(ListTree(dir.path()), (std::vector<std::string>{"d", "d/big.part"}));
  {
    DirSink next(dir.path(), nullptr);
    next.setOrigin("share1");
    ASSERT_TRUE(next.Accept(h.m).ok());
    EXPECT_EQ(next.Held(0, h.m.Files[0]), held);
  }
  // The same file opened again, written to, then given back: kept.
  fresh = sink.Open(1, h.m.Files[1], 0);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Write(Pattern(4, 2)).ok());
  sink.Unused(1, std::move(*fresh));
  EXPECT_EQ(ReadFile(dir / "small.part"), Pattern(4, 2));
}

// Asking to continue from more than the marker vouches for is refused.
TEST(DirSink, NeverContinuesFromAnUnverifiedTail) {
  TempDir dir;
  if (!xattrsWork(dir.path())) GTEST_SKIP() << "no extended attributes here";
  halfRun h;
  h.run(dir.path(), "s");
  DirSink sink(dir.path(), nullptr);
  sink.setOrigin("s");
  ASSERT_TRUE(sink.Accept(h.m).ok());
  EXPECT_FALSE(sink.Open(0, h.m.Files[0], 4 << 20));
  EXPECT_FALSE(sink.Open(0, h.m.Files[0], 1 << 20));
}

// A writer that is dropped without being closed (the process killed)
// leaves the count of its last periodic flush.
TEST(DirSink, PeriodicFlushRecordsTheCountOnTheDisk) {
  TempDir dir;
  if (!xattrsWork(dir.path())) GTEST_SKIP() << "no extended attributes here";
  protocol::Manifest m = manifestOf({"big"});
  m.Files[0].Size = int64_t{80} << 20;
  Bytes piece = Pattern(1 << 20, 2);
  {
    DirSink sink(dir.path(), nullptr);
    ASSERT_TRUE(sink.Accept(m).ok());
    auto w = sink.Open(0, m.Files[0], 0);
    ASSERT_TRUE(w);
    for (int i = 0; i < 40; i++) ASSERT_TRUE((*w)->Write(piece).ok());
    w->reset();  // no Close: nothing more is recorded
    EXPECT_EQ(sink.kept().bytes, int64_t{32} << 20);
  }
  DirSink again(dir.path(), nullptr);
  ASSERT_TRUE(again.Accept(m).ok());
  EXPECT_EQ(again.Held(0, m.Files[0]), int64_t{32} << 20);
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
