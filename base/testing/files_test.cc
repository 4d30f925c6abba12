/*
 * Checks the temporary folders and the file digest against the real file system. The folder tests
 * use inner scopes, so that a destructor runs before the checks on what it left behind. The digest
 * test compares fixed SHA-256 values, then two digests with each other.
 */
#include "base/testing/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the data can be read back at once.
// It makes no folders; those must exist.
void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(TempDir, FreshFolderRemovedWithItsContents) {
  std::string kept;
  {
    // Both use one prefix, so only the random part can make the paths differ.
    TempDir a("tolvek-tempdir-test."), b("tolvek-tempdir-test.");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("tolvek-tempdir-test.", 0), 0u) << a.path();
    EXPECT_EQ(a / "x/y", a.path() + "/x/y");
    fs::create_directories(a / "sub/deeper");
    write(a / "sub/deeper/f", "data");
    // Copied because a is gone when the path is checked.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, UnderAGivenParent) {
  TempDir parent;
  ASSERT_TRUE(parent.ok());
  {
    TempDir child("in.", parent.path());
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(fs::path(child.path()).parent_path(), fs::path(parent.path()));
  }
  // The child's removal must take its own folder and leave the parent in place.
  EXPECT_TRUE(fs::is_empty(parent.path()));
  TempDir nowhere("x.", parent / "no/such/folder");
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.path(), "");
}

TEST(FileSHA256, KnownAnswersAndPrefixes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  write(dir / "abc", "abc");
  write(dir / "empty", "");
  struct Case {
    std::string file;
    int64_t limit;
    std::string want;
  };
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const Case cases[] = {
      {"abc", -1, abc},
      {"abc", 3, abc},
      {"abc", 100, abc},
      {"abc", 0, empty},
      {"empty", -1, empty},
      {"nothing-here", -1, "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSHA256(dir / c.file, c.limit), c.want) << c.file << " " << c.limit;
  // "ab" is a prefix of "abc": the limit cuts the file, not the digest.
  write(dir / "ab", "ab");
  EXPECT_EQ(FileSHA256(dir / "abc", 2), FileSHA256(dir / "ab"));
}

}  // namespace
}  // namespace tolvek
