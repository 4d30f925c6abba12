// Files for tests, benchmarks and fuzz targets: a temporary folder of their
// own and the digest of a file. Never linked into a product program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvek {

// A fresh, empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  // Named prefix plus random characters, under parent, or under the system's
  // temporary folder ($TMPDIR, else /tmp) when parent is empty.
  explicit TempDir(const std::string& prefix = "tolvek-test.", const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when no folder could be made; path() is then empty.
  bool ok() const { return !path_.empty(); }
  // The folder, in UTF-8.
  const std::string& path() const { return path_; }
  // A path below the folder: rel joined with "/".
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The SHA-256 of the first `limit` bytes of a file (all of it when
// negative), in lower-case hex; "missing" when the file cannot be read.
std::string FileSHA256(const std::filesystem::path& path, int64_t limit = -1);

}  // namespace tolvek
