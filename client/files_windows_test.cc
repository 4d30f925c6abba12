// The rules of local files that hold on Windows only: backslashes, drive
// and stream colons, device names, long and non-ASCII paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/files.h"
#include "client/files.h"

namespace tolvek::client {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The shared temporary folder as a std::filesystem path, names below it
// joined with the system's separator.
struct TempDir : tolvek::TempDir {
  TempDir() : tolvek::TempDir("tolvek-files-") {}
  std::string operator/(const std::string& rel) const { return utf8(path / fromUtf8(rel)); }
  fs::path path = fromUtf8(tolvek::TempDir::path());
};

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

protocol::Manifest offer(std::initializer_list<std::string> names) {
  protocol::Manifest m;
  for (const auto& n : names) {
    protocol::FileEntry e;
    e.Name = n;
    e.Size = 4;
    m.Files.push_back(e);
  }
  return m;
}

Error writeAll(DirSink& sink, int index, int64_t offset, const std::string& data) {
  protocol::FileEntry e;
  auto w = sink.Open(index, e, offset);
  if (!w) return w.error();
  if (Error err = (*w)->Write(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size())); !err.ok()) {
    return err;
  }
  return (*w)->Close();
}

TEST(CleanLocalPathWindows, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a\\b"},
      {"a\\\\b\\", "a\\b"},
      {".\\a/./b", "a\\b"},
      {"a\\..\\b", "b"},
      {"..\\a\\..", ".."},
      {"C:\\a\\..\\b", "C:\\b"},
      {"c:/a//b/", "c:\\a\\b"},
      {"C:\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:a\\b", "C:a\\b"},  // drive-relative stays so
      {"\\a\\..\\..", "\\"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanLocalPath(in), want) << in;
}

TEST(DirSinkWindows, RefusesNamesUnsafeHereAndCreatesNothing) {
  // Each of these would name a drive, a stream of another file, a device or
  // a place above the folder on this system.
  const char* unsafe[] = {
      "a:b",     "C:/x",      "file.txt:stream", "CON",      "dir/NUL",  "aux.txt", "lpt1",
      "COM\xC2\xB9", "CONIN$", "x/../../y",     "a\\b",     "\\\\srv\\share", "trail.", "trail ",
  };
  TempDir dir;
  for (const char* name : unsafe) {
    DirSink sink(utf8(dir.path / "out"), nullptr);
    Error err = sink.Accept(offer({"fine.txt", name}));
    ASSERT_FALSE(err.ok()) << name;
    EXPECT_EQ(err.Message().rfind("client: refusing unsafe path ", 0), 0u) << err.Message();
  }
  EXPECT_FALSE(fs::exists(dir.path / "out"));
  DirSink sink(utf8(dir.path / "out"), nullptr);
  EXPECT_TRUE(sink.Accept(offer({"CONSOLE.txt", "com10", "dir/file.txt"})).ok());
}

TEST(DirSinkWindows, WritesWithBackslashesAndReplacesAtTheEnd) {
  TempDir dir;
  fs::path out = dir.path / "out";
  writeFile(out / "docs" / "old.txt", "previous");
  DirSink sink(utf8(out), nullptr);
  ASSERT_TRUE(sink.Accept(offer({"docs/old.txt", "docs/deep/new.txt"})).ok());
  auto finals = sink.finalPaths();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0], cleanLocalPath(utf8(fs::absolute(out))) + "\\docs\\old.txt");
  EXPECT_EQ(finals[1].find('/'), std::string::npos) << finals[1];

  ASSERT_TRUE(writeAll(sink, 0, 0, "new!").ok());
  ASSERT_TRUE(writeAll(sink, 1, 0, "0123456789").ok());
  EXPECT_EQ(readFile(out / "docs" / "old.txt.part"), "new!");
  EXPECT_EQ(readFile(out / "docs" / "old.txt"), "previous");  // untouched until Finish
  // Open at an offset: the file is cut to it and written from there.
  ASSERT_TRUE(writeAll(sink, 1, 4, "AB").ok());
  EXPECT_EQ(readFile(out / "docs" / "deep" / "new.txt.part"), "0123AB");
  // And extended to it when shorter.
  ASSERT_TRUE(writeAll(sink, 1, 8, "Z").ok());
  EXPECT_EQ(readFile(out / "docs" / "deep" / "new.txt.part"), std::string("0123AB\0\0Z", 9));

  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(readFile(out / "docs" / "old.txt"), "new!");
  EXPECT_FALSE(fs::exists(out / "docs" / "old.txt.part"));
  EXPECT_TRUE(LocalPathExists(utf8(out / "docs" / "deep" / "new.txt")));
  EXPECT_FALSE(LocalPathExists(utf8(out / "docs" / "missing")));
}

TEST(DirSinkWindows, LongAndNonAsciiPaths) {
  TempDir dir;
  // Well past the old 260-character limit of Windows paths.
  std::string element(120, 'd');
  std::string deep = element + "/" + element + "/" + element + "/\xE6\x97\xA5\xE8\xA8\x98 \xC3\xA6.txt";
  DirSink sink(utf8(dir.path / "out"), nullptr);
  ASSERT_TRUE(sink.Accept(offer({deep})).ok());
  ASSERT_GT(sink.finalPaths()[0].size(), 400u);
  Error err = writeAll(sink, 0, 0, "data");
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_TRUE(LocalPathExists(sink.finalPaths()[0]));

  // The sending side reads it back under the same name, with "/" between
  // the elements.
  auto src = NewFileSource({utf8(dir.path / "out" / fromUtf8(element))});
  ASSERT_TRUE(src) << src.error().Message();
  ASSERT_EQ((*src)->Manifest().Files.size(), 1u);
  EXPECT_EQ((*src)->Manifest().Files[0].Name, deep);
  EXPECT_EQ((*src)->Manifest().Files[0].Size, 4);
  auto r = (*src)->Open(0, 2);
  ASSERT_TRUE(r) << r.error().Message();
  uint8_t buf[8];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ta");
}

TEST(DirSinkWindows, PartNameTakenByAFolderIsRefused) {
  TempDir dir;
  fs::create_directories(dir.path / "out" / "x.part");
  DirSink sink(utf8(dir.path / "out"), nullptr);
  ASSERT_TRUE(sink.Accept(offer({"x"})).ok());
  protocol::FileEntry e;
  EXPECT_FALSE(sink.Open(0, e, 0));
}

TEST(FileSourceWindows, NamesUseSlashesAndSortByName) {
  TempDir dir;
  writeFile(dir.path / "data" / "b.txt", "bb");
  writeFile(dir.path / "data" / "sub" / "a.txt", "a");
  writeFile(dir.path / "data" / "A.txt", "A");
  fs::create_directories(dir.path / "data" / "empty");
  // Named with either separator.
  for (std::string named : {dir / "data", dir / "data/", utf8(dir.path / "data") + "\\."}) {
    auto src = NewFileSource({named});
    ASSERT_TRUE(src) << named << ": " << src.error().Message();
    std::vector<std::string> got;
    for (const auto& f : (*src)->Manifest().Files) got.push_back(f.Name);
    EXPECT_EQ(got, (std::vector<std::string>{"data/A.txt", "data/b.txt", "data/sub/a.txt"})) << named;
    // Modified: milliseconds since 1970, so within a day of now.
    int64_t now = int64_t(std::time(nullptr)) * 1000;
    EXPECT_LT(std::abs((*src)->Manifest().Files[0].Modified - now), 86400000) << named;
  }
  auto missing = NewFileSource({dir / "nothing-here"});
  EXPECT_FALSE(missing);
  auto empty = NewFileSource({dir / "data/empty"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(errNothingToSend));
}

TEST(FileSourceWindows, CountsEmptyFoldersAndRefusesClashes) {
  TempDir dir;
  writeFile(dir.path / "one" / "x.txt", "1");
  writeFile(dir.path / "two" / "x.txt", "2");
  fs::create_directories(dir.path / "one" / "hollow" / "inner");
  Skipped skipped;
  auto ok = NewFileSource({dir / "one"}, &skipped);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(skipped.emptyFolders, 1);  // hollow, with its empty inner folder, counts once
  // Both folders' x.txt would arrive as "x.txt" when named by their files.
  auto twice = NewFileSource({dir / "one/x.txt", dir / "two/x.txt"});
  ASSERT_FALSE(twice);
  const NameClashes* c = twice.error().As<NameClashes>();
  ASSERT_NE(c, nullptr) << twice.error().Message();
  ASSERT_EQ(c->clashes.size(), 1u);
  EXPECT_EQ(c->clashes[0].name, "x.txt");
  EXPECT_EQ(c->clashes[0].paths.size(), 2u);
}

TEST(DirSinkWindows, ProbeBelowSeesFilesAndBlockingElements) {
  TempDir dir;
  writeFile(dir.path / "out" / "plain", "p");
  writeFile(dir.path / "out" / "sub" / "have", "h");
  const struct {
    const char* name;
    bool exists, blocked;
  } cases[] = {
      {"fresh", false, false},        {"plain", true, false},   {"sub/have", true, false},
      {"sub/fresh/deeper", false, false}, {"plain/inside", false, true},
  };
  for (const auto& c : cases) {
    PathProbe p = probeBelow(utf8(dir.path / "out"), c.name);
    EXPECT_EQ(p.exists, c.exists) << c.name;
    EXPECT_EQ(!p.blocked.ok(), c.blocked) << c.name;
  }
  // A destination that does not exist yet holds nothing.
  EXPECT_FALSE(probeBelow(dir / "missing", "plain").exists);
  // Accept refuses a name that needs a file as a folder, before creating anything.
  DirSink sink(utf8(dir.path / "out"), nullptr);
  Error err = sink.Accept(offer({"plain/inside"}));
  EXPECT_NE(err.Message().find("is not a folder"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace tolvek::client
