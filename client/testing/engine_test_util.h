// Helpers shared by the transfer engine's tests: files with known contents,
// in-memory sources and sinks with injectable failures; temporary folders
// and file digests come from base/testing/files.h.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/testing/files.h"
#include "base/text.h"
#include "client/engine/files.h"
#include "protocol/records.h"

namespace tolvek::client::testutil {

inline const Bytes& SessionKey() {
  static const Bytes k = [] {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(7 * i + 3);
    return b;
  }();
  return k;
}

// A path of the file system from a UTF-8 string (on Windows the narrow
// form would be read in the system's code page).
inline std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// fopen of a UTF-8 path.
inline FILE* OpenFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(FsPath(path).c_str(), wmode.c_str());
#else
  return fopen(path.c_str(), mode);
#endif
}

// The shared test folders (base/testing/files.h).
using tolvek::TempDir;

// Hex SHA-256 of a file named in UTF-8 ("missing" when it cannot be read).
inline std::string FileSHA256(const std::string& path) { return tolvek::FileSHA256(FsPath(path)); }

// Deterministic contents: byte k of a file with seed s.
inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline bool WriteFile(const std::string& path, ByteView data) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path).parent_path(), ec);
  FILE* f = OpenFile(path, "wb");
  if (!f) return false;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// Writes n pattern bytes in pieces, without holding them all in memory.
inline bool WriteBigFile(const std::string& path, size_t n, uint32_t seed) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path).parent_path(), ec);
  FILE* f = OpenFile(path, "wb");
  if (!f) return false;
  Bytes piece = Pattern(1 << 20, seed);
  bool ok = true;
  for (size_t done = 0; done < n && ok;) {
    size_t k = std::min(piece.size(), n - done);
    ok = fwrite(piece.data(), 1, k, f) == k;
    done += k;
    piece[0]++;  // vary the pieces
  }
  return fclose(f) == 0 && ok;
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = OpenFile(path, "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Every path below root (files and folders), relative, sorted.
inline std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(FsPath(root), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // "/"-separated and in UTF-8 on every system.
    std::u8string rel = std::filesystem::relative(it->path(), FsPath(root), ec).generic_u8string();
#if defined(_WIN32)
    // A name with a colon is a stream of a file on Windows, which a listing
    // never shows; wine keeps the marker stream of a ".part" file as a file
    // of its own beside it.
    if (rel.find(u8':') != std::u8string::npos) continue;
#endif
    out.emplace_back(rel.begin(), rel.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A Source over bytes in memory; a file may be set to fail on open or after
// a number of bytes read.
class MemSource : public Source {
 public:
  struct File {
    std::string name;
    Bytes data;
    int64_t size = -1;        // manifest size; -1: data.size()
    bool failOpen = false;
    int64_t failReadAt = -1;  // read error once this many bytes are read
  };
  explicit MemSource(std::vector<File> files) : files_(std::move(files)) {
    m_.ID = "test-offer";
    for (auto& f : files_) {
      protocol::FileEntry e;
      e.Name = f.name;
      e.Size = f.size >= 0 ? f.size : static_cast<int64_t>(f.data.size());
      m_.Files.push_back(e);
    }
  }
  const protocol::Manifest& Manifest() const override { return m_; }
  Result<std::unique_ptr<Reader>> Open(int index, int64_t offset) override {
    opens.fetch_add(1);
    const File& f = files_.at(static_cast<size_t>(index));
    if (f.failOpen) return Error::New("open " + f.name + ": permission denied");
    return std::unique_ptr<Reader>(new memReader(f, offset, unalignedReads));
  }
  std::atomic<int> opens{0};
  // Reads into a buffer that does not start on a 64-byte boundary.
  std::atomic<int> unalignedReads{0};

 private:
  class memReader : public Reader {
   public:
    memReader(const File& f, int64_t off, std::atomic<int>& unaligned)
        : f_(f), pos_(static_cast<size_t>(off)), unaligned_(unaligned) {}
    Result<size_t> Read(uint8_t* buf, size_t n) override {
      if (reinterpret_cast<uintptr_t>(buf) % 64 != 0) unaligned_.fetch_add(1);
      if (f_.failReadAt >= 0 && static_cast<int64_t>(pos_) >= f_.failReadAt) {
        return Error::New("read " + f_.name + ": input/output error");
      }
      size_t left = pos_ < f_.data.size() ? f_.data.size() - pos_ : 0;
      if (f_.failReadAt >= 0) {
        left = std::min(left, static_cast<size_t>(f_.failReadAt) - pos_);
      }
      size_t k = std::min(n, left);
      std::copy(f_.data.begin() + pos_, f_.data.begin() + pos_ + k, buf);
      pos_ += k;
      return k;
    }
    Error Close() override { return Error(); }

   private:
    const File& f_;
    size_t pos_;
    std::atomic<int>& unaligned_;
  };
  std::vector<File> files_;
  protocol::Manifest m_;
};

// A Sink in memory that records what it is asked, with injectable failures.
class MemSink : public Sink {
 public:
  Error acceptErr;
  Error openErr;
  Error writeErr;
  Error closeErr;
  int accepts = 0;
  std::vector<std::pair<int, int64_t>> openCalls;
  std::map<int, Bytes> files;

  Error Accept(const protocol::Manifest&) override {
    accepts++;
    return acceptErr;
  }
  Result<std::unique_ptr<Writer>> Open(int index, const protocol::FileEntry&, int64_t offset) override {
    openCalls.emplace_back(index, offset);
    if (!openErr.ok()) return openErr;
    Bytes& b = files[index];
    b.resize(static_cast<size_t>(offset));
    return std::unique_ptr<Writer>(new memWriter(*this, b));
  }

 private:
  class memWriter : public Writer {
   public:
    memWriter(MemSink& s, Bytes& b) : s_(s), b_(b) {}
    Error Write(ByteView d) override {
      if (!s_.writeErr.ok()) return s_.writeErr;
      b_.insert(b_.end(), d.begin(), d.end());
      return Error();
    }
    Error Close() override { return s_.closeErr; }

   private:
    MemSink& s_;
    Bytes& b_;
  };
};

}  // namespace tolvek::client::testutil
