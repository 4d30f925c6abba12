// The rules of local files that hold on Windows only: backslashes, drive
// and stream colons, device names, long and non-ASCII paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "client/engine/files.h"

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
  for (auto [in, want] : cases) EXPECT_EQ(CleanLocalPath(in), want) << in;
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
  EXPECT_EQ(finals[0], CleanLocalPath(utf8(fs::absolute(out))) + "\\docs\\old.txt");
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

// Names that this file system takes for one name: such an offer is
// refused before anything is created, where otherwise one file would
// silently take the other's place. Letter case folds as the file system
// folds it, non-ASCII letters included; one folder under two spellings is
// still one folder.
TEST(DirSinkWindows, NamesThatFoldToOne) {
  const std::string same = " would be the same file in this folder";
  const std::string both = " would be both a file and the folder that holds ";
  struct Case {
    std::vector<std::string> names;
    std::string refusal;  // "" when accepted
  };
  const Case cases[] = {
      {{"Zeta", "zeta"}, "client: refusing the offer: \"Zeta\" and \"zeta\"" + same},
      {{"docs/Report.TXT", "docs/report.txt"}, "client: refusing the offer: \"docs/Report.TXT\" and \"docs/report.txt\"" + same},
      {{"a/B/c", "A/b/C"}, "client: refusing the offer: \"a/B/c\" and \"A/b/C\"" + same},
      {{"\xc3\x84rger", "\xc3\xa4rger"}, "client: refusing the offer: \"\xc3\x84rger\" and \"\xc3\xa4rger\"" + same},
      {{"\xce\xa3\xce\xa5", "\xcf\x83\xcf\x85"}, "client: refusing the offer: \"\xce\xa3\xce\xa5\" and \"\xcf\x83\xcf\x85\"" + same},
      {{"Data", "data/x"}, "client: refusing the offer: \"Data\"" + both + "\"data/x\""},
      {{"a", "a/b"}, "client: refusing the offer: \"a\"" + both + "\"a/b\""},
      {{"Dir/a", "dir/b", "DIR/sub/c"}, ""},
      {{"stra\xc3\x9f" "e", "STRASSE"}, ""},  // no single capital of the sharp s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    TempDir dir;
    protocol::Manifest m;
    for (const auto& n : c.names) m.Files.push_back({n, 1, "", 0});
    DirSink sink(utf8(dir.path / "out"), nullptr);
    Error err = sink.Accept(m);
    EXPECT_EQ(err.Message(), c.refusal);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(sink.finalPaths().empty());
      EXPECT_FALSE(fs::exists(dir.path / "out"));
      continue;
    }
    for (size_t i = 0; i < c.names.size(); i++) ASSERT_TRUE(writeAll(sink, int(i), 0, std::to_string(i)).ok());
    ASSERT_TRUE(sink.Finish().ok());
    for (size_t i = 0; i < c.names.size(); i++) EXPECT_EQ(readFile(dir.path / "out" / fromUtf8(c.names[i])), std::to_string(i));
  }
}

// "X.PART" offered beside "x" is x's ".part" file here: it is given its
// final name only after x has left it, so both keep their own data.
TEST(DirSinkWindows, FinishKeepsAFileWhoseNameFoldsToAnotherFilesPartName) {
  TempDir dir;
  DirSink sink(utf8(dir.path / "out"), nullptr);
  ASSERT_TRUE(sink.Accept(offer({"X.PART", "x"})).ok());
  ASSERT_TRUE(writeAll(sink, 0, 0, "UPPR").ok());
  ASSERT_TRUE(writeAll(sink, 1, 0, "lowr").ok());
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(readFile(dir.path / "out" / "X.PART"), "UPPR");
  EXPECT_EQ(readFile(dir.path / "out" / "x"), "lowr");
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
    PathProbe p = ProbeBelow(utf8(dir.path / "out"), c.name);
    EXPECT_EQ(p.exists, c.exists) << c.name;
    EXPECT_EQ(!p.blocked.ok(), c.blocked) << c.name;
  }
  // A destination that does not exist yet holds nothing.
  EXPECT_FALSE(ProbeBelow(dir / "missing", "plain").exists);
  // Accept refuses a name that needs a file as a folder, before creating anything.
  DirSink sink(utf8(dir.path / "out"), nullptr);
  Error err = sink.Accept(offer({"plain/inside"}));
  EXPECT_NE(err.Message().find("is not a folder"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace tolvek::client

namespace tolvek::client {
namespace {

// One receiving run into out: accepts m from origin, reports what each
// file's ".part" holds from an earlier run.
struct Receiving {
  DirSink sink;
  std::vector<std::string> notices;
  Receiving(const fs::path& out, const std::string& origin, const protocol::Manifest& m, std::shared_ptr<DurableOps> ops = nullptr)
      : sink(utf8(out), nullptr, std::move(ops)) {
    sink.setOrigin(origin);
    sink.setNotice([this](const std::string& s) { notices.push_back(s); });
    EXPECT_TRUE(sink.Accept(m).ok());
  }
  int64_t Held(const protocol::Manifest& m, int i) { return sink.Held(i, m.Files[size_t(i)]); }
  Error Write(const protocol::Manifest& m, int i, int64_t offset, const std::string& data) {
    auto w = sink.Open(i, m.Files[size_t(i)], offset);
    if (!w) return w.error();
    if (Error err = (*w)->Write(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size())); !err.ok()) {
      return err;
    }
    return (*w)->Close();
  }
};

protocol::Manifest sized(const std::string& name, int64_t size, int64_t modified = 1700000000000) {
  protocol::Manifest m;
  m.ID = "offer";
  protocol::FileEntry e;
  e.Name = name;
  e.Size = size;
  e.Modified = modified;
  m.Files.push_back(e);
  return m;
}

TEST(DirSinkWindows, ResumesAPartialFileOfTheSameOfferInALaterRun) {
  TempDir dir;
  fs::path out = dir.path / "out";
  const std::string data = "0123456789abcdefghij";
  auto m = sized("sub/file.bin", int64_t(data.size()));
  {
    Receiving first(out, "share-1", m);
    EXPECT_EQ(first.Held(m, 0), 0);
    ASSERT_TRUE(first.Write(m, 0, 0, data.substr(0, 12)).ok());
    EXPECT_EQ(first.sink.kept().bytes, 12);
    EXPECT_EQ(first.sink.kept().files, 1);
    EXPECT_TRUE(first.notices.empty()) << first.notices[0];
  }  // the process ends here, say

  Receiving second(out, "share-1", m);
  ASSERT_EQ(second.Held(m, 0), 12);
  EXPECT_EQ(second.sink.kept().bytes, 12);
  ASSERT_TRUE(second.Write(m, 0, 12, data.substr(12)).ok());
  ASSERT_TRUE(second.sink.Finish().ok());
  EXPECT_EQ(readFile(out / "sub" / "file.bin"), data);
  // Neither the ".part" file nor its marker is left (under wine the marker
  // would show as a file of its own).
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out / "sub")) left.push_back(utf8(e.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"file.bin"});
  EXPECT_FALSE(LocalPathExists(utf8(out / "sub" / "file.bin.part")));
}

TEST(DirSinkWindows, APartialFileIsContinuedOnlyWhenItsMarkerVouchesForIt) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    std::string origin;      // of the second run
    int64_t size;            // of the file in the second run's offer
    int64_t cutTo;           // the ".part" file cut to this length between the runs; -1: left alone
    bool replacePart;        // the ".part" file replaced by another file between the runs
    int64_t held;
  } cases[] = {
      {"the same offer", "share-1", 10, -1, false, 6},
      {"another share", "share-2", 10, -1, false, 0},
      {"the file changed size at the sender", "share-1", 11, -1, false, 0},
      {"fewer bytes on the disk than the marker says", "share-1", 10, 4, false, 0},
      {"a \".part\" file that is not the one marked", "share-1", 10, -1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path out = dir.path / "out";
    auto m = sized("f.txt", 10);
    {
      Receiving first(out, "share-1", m);
      ASSERT_TRUE(first.Write(m, 0, 0, data.substr(0, 6)).ok());
    }
    fs::path part = out / "f.txt.part";
    if (c.cutTo >= 0) fs::resize_file(part, uintmax_t(c.cutTo));
    if (c.replacePart) {
      // Made while the old one still exists, so that it is another file
      // (wine gives a new file the index of one just deleted).
      writeFile(out / "other", "XXXXXXXX");
      fs::rename(out / "other", part);
    }
    auto m2 = sized("f.txt", c.size);
    Receiving second(out, c.origin, m2);
    EXPECT_EQ(second.Held(m2, 0), c.held);
    EXPECT_EQ(second.sink.kept().bytes, c.held);
    if (c.held > 0) continue;
    // Started afresh: nothing of the old file remains.
    ASSERT_TRUE(second.Write(m2, 0, 0, "new").ok());
    ASSERT_TRUE(second.sink.Finish().ok());
    EXPECT_EQ(readFile(out / "f.txt"), "new");
  }
}

TEST(DirSinkWindows, ContinuingAFileThatChangedAfterTheCheckFails) {
  TempDir dir;
  fs::path out = dir.path / "out";
  auto m = sized("f.txt", 10);
  {
    Receiving first(out, "share-1", m);
    ASSERT_TRUE(first.Write(m, 0, 0, "012345").ok());
  }
  Receiving second(out, "share-1", m);
  ASSERT_EQ(second.Held(m, 0), 6);
  fs::resize_file(out / "f.txt.part", 2);
  auto w = second.sink.Open(0, m.Files[0], 6);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "cannot continue " + CleanLocalPath(utf8(out / "f.txt")) + ": its partial file changed since it was checked");
}

// The bytes of the file that KilledReceiverResumes receives.
std::string killedPiece(int64_t at, size_t n) {
  std::string b(n, '\0');
  for (size_t k = 0; k < n; k++) b[k] = char((uint64_t(at) + k) * 131 >> 3);
  return b;
}
constexpr int64_t kKilledSize = int64_t{48} << 20, kKilledWritten = int64_t{40} << 20;
const protocol::Manifest killedOffer = sized("big/file.bin", kKilledSize);

// Run by KilledReceiverResumes in a process of its own (skipped otherwise):
// writes most of a file, says so, and waits to be killed.
TEST(DirSinkWindowsChild, WritesUntilKilled) {
  const char* out = std::getenv("TOLVEK_KILLED_RECEIVER_OUT");
  if (!out) GTEST_SKIP() << "run by KilledReceiverResumes only";
  Receiving run(fromUtf8(out), "share-k", killedOffer);
  auto w = run.sink.Open(0, killedOffer.Files[0], 0);
  ASSERT_TRUE(w) << w.error().Message();
  for (int64_t at = 0; at < kKilledWritten; at += 1 << 20) {
    std::string piece = killedPiece(at, 1 << 20);
    ASSERT_TRUE((*w)->Write(ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())).ok());
  }
  writeFile(fromUtf8(out) / "written", "yes");
  Sleep(60000);  // killed long before this ends
}

// A receiving process killed in the middle of a file leaves what its last
// periodic flush put on the disk marked, and the next run continues from
// there rather than from the beginning.
TEST(DirSinkWindows, KilledReceiverResumes) {
  TempDir dir;
  fs::path out = dir.path / "out";
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=DirSinkWindowsChild.WritesUntilKilled";
  ASSERT_TRUE(SetEnvironmentVariableW(L"TOLVEK_KILLED_RECEIVER_OUT", out.c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TOLVEK_KILLED_RECEIVER_OUT", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  bool written = false;
  for (int i = 0; i < 1200 && !written; i++) {  // 60 s at most
    written = fs::exists(out / "written");
    DWORD code = STILL_ACTIVE;
    if (!written && GetExitCodeProcess(pi.hProcess, &code) && code != STILL_ACTIVE) break;
    if (!written) Sleep(50);
  }
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(written) << "the writing process did not get far enough";

  Receiving next(out, "share-k", killedOffer);
  int64_t held = next.Held(killedOffer, 0);
  EXPECT_EQ(held, int64_t{32} << 20);  // the last flush before the kill
  ASSERT_GT(held, 0);
  ASSERT_TRUE(next.Write(killedOffer, 0, held, killedPiece(held, size_t(kKilledSize - held))).ok());
  ASSERT_TRUE(next.sink.Finish().ok());
  std::string got = readFile(out / "big" / "file.bin");
  ASSERT_EQ(got.size(), size_t(kKilledSize));
  EXPECT_TRUE(got == killedPiece(0, size_t(kKilledSize)));
}

// The calls that make received files durable, seen and made to fail.
class recordingOps : public DurableOps {
 public:
  std::vector<std::string> calls;
  int failSync = 0, failRename = 0;
  int syncFile(int fd, const std::string& path) override {
    calls.push_back("sync file " + path);
    return failSync ? failSync : DurableOps::syncFile(fd, path);
  }
  int renameAt(int dirfd, const std::string& from, const std::string& to, const std::string& path) override {
    calls.push_back("rename " + path);
    return failRename ? failRename : DurableOps::renameAt(dirfd, from, to, path);
  }
};

TEST(DirSinkWindows, FilesAreFlushedBeforeTheyAreRenamedAndFailuresAreReported) {
  TempDir dir;
  fs::path out = dir.path / "out";
  protocol::Manifest m = offer({"a.txt", "b.txt"});
  std::string shownA = CleanLocalPath(utf8(out / "a.txt")), shownB = CleanLocalPath(utf8(out / "b.txt"));
  {
    auto ops = std::make_shared<recordingOps>();
    Receiving run(out, "s", m, ops);
    ASSERT_TRUE(run.Write(m, 0, 0, "aaaa").ok());
    ASSERT_TRUE(run.Write(m, 1, 0, "bbbb").ok());
    ASSERT_TRUE(run.sink.Finish().ok());
    EXPECT_EQ(ops->calls, (std::vector<std::string>{"sync file " + shownA, "sync file " + shownB,
                                                    "rename " + shownA, "rename " + shownB}));
    EXPECT_EQ(readFile(out / "b.txt"), "bbbb");
  }
  {
    auto ops = std::make_shared<recordingOps>();
    ops->failSync = EIO;
    Receiving run(out, "s", m, ops);
    Error err = run.Write(m, 0, 0, "AAAA");
    EXPECT_EQ(err.Message(), "cannot flush " + shownA + " to the disk: Input/output error");
    // Nothing was vouched for.
    EXPECT_EQ(run.sink.kept().bytes, 0);
  }
  {
    auto ops = std::make_shared<recordingOps>();
    ops->failRename = ENOSPC;
    Receiving run(out, "s", m, ops);
    ASSERT_TRUE(run.Write(m, 0, 0, "AAAA").ok());
    ASSERT_TRUE(run.Write(m, 1, 0, "BBBB").ok());
    Error err = run.sink.Finish();
    EXPECT_EQ(err.Message(), "rename " + shownA + ".part " + shownA + ": No space left on device");
    EXPECT_EQ(readFile(out / "a.txt"), "aaaa");  // the earlier file stays
  }
}

}  // namespace
}  // namespace tolvek::client

namespace tolvek::client {
namespace {

// A ".part" file that another name leads to as well is replaced, never
// written into: the other file keeps its data.
TEST(DirSinkWindows, AFreshPartFileNeverWritesThroughAnotherName) {
  TempDir dir;
  fs::path out = dir.path / "out";
  writeFile(dir.path / "elsewhere.txt", "keep me");
  fs::create_directories(out);
  ASSERT_TRUE(CreateHardLinkW((out / "f.txt.part").c_str(), (dir.path / "elsewhere.txt").c_str(), nullptr))
      << GetLastError();
  DirSink sink(utf8(out), nullptr);
  ASSERT_TRUE(sink.Accept(offer({"f.txt"})).ok());
  ASSERT_TRUE(writeAll(sink, 0, 0, "new!").ok());
  ASSERT_TRUE(sink.Finish().ok());
  EXPECT_EQ(readFile(out / "f.txt"), "new!");
  EXPECT_EQ(readFile(dir.path / "elsewhere.txt"), "keep me");
}

}  // namespace
}  // namespace tolvek::client
