/*
 * Makes temporary folders and digests files for tests. TempDir's constructor either makes a new
 * folder and stores its name in path_ or leaves path_ empty, and the destructor goes by path_
 * alone, so a failed object removes nothing. FileSHA256 is independent of it and reads in pieces,
 * so large files need little memory.
 */
#include "base/testing/files.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Paths are kept in UTF-8, which is what the system takes on POSIX systems
// and what std::filesystem must be told on Windows.
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

#ifdef _WIN32
std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
#endif

std::string systemTemp() {
#ifdef _WIN32
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string() : utf8(p);
#else
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
#endif
}

}  // namespace

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string base = parent.empty() ? systemTemp() : parent;
  if (base.empty()) return;
#ifdef _WIN32
  // No mkdtemp: random names until one is new (creating a folder fails when
  // the name exists).
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && path_.empty(); attempt++) {
    std::string name = prefix;
    for (int i = 0; i < 12; i++) name += "0123456789abcdef"[rd() % 16];
    fs::path p = fromUtf8(base) / fromUtf8(name);
    std::error_code ec;
    if (fs::create_directory(p, ec)) path_ = utf8(p);
  }
#else
  // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards. It
  // makes no missing parents: path_ then stays empty.
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data())) path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(fromUtf8(path_), ec);
}

std::string FileSHA256(const fs::path& path, int64_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "missing";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // A negative limit becomes a count no file reaches, so only the end of the file stops the loop.
  int64_t left = limit < 0 ? INT64_MAX : limit;
  while (left > 0 && f) {
    f.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    // The last read may be short, so gcount and not the requested size says what to hash.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(f.gcount()));
    left -= f.gcount();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xba gives "b", then "a".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace tolvek
