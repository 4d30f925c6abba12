// Local files on Windows: the same FileSource and DirSink as on POSIX
// systems, over the wide-character file API.
//
// Paths are handed to the system in the long form ("\\?\C:\..."), which
// takes them literally (no length limit, no trimming of dots and spaces, no
// device names) and in UTF-16, so every name works. The local form uses the
// backslash; "/" is accepted on input.
//
// Below the destination folder nothing is followed: each folder on the way
// to a ".part" file is opened without following a reparse point (a symbolic
// link or a junction), refused if it is one, and kept open without delete
// sharing until the file is open, so it cannot be renamed or swapped for a
// link in between. The ".part" file itself is opened the same way.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "client/engine/file_sink.h"
#include "client/engine/file_walk.h"
#include "client/engine/files.h"
#include "client/engine/part_marker.h"
#include "protocol/path.h"

namespace tolvek::client {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, size_t len) {
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, int(len), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(len), s.data(), n, nullptr, nullptr);
  return s;
}

// "open C:\a\b: No such file or directory": failures that have a portable
// meaning are worded as on POSIX systems, so that messages (and what the
// command line makes of them) are the same on both; others in the system's
// own words.
std::string sysReason(DWORD code) {
  std::error_condition portable = std::system_category().default_error_condition(int(code));
  if (portable.category() == std::generic_category()) return portable.message();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n > 0 && text ? narrow(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

Error sysError(const char* op, const std::string& path, DWORD code) {
  return Error::New(std::string(op) + " " + path + ": " + sysReason(code));
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the root of a path in local form: "C:\" (3), "C:" (2),
// "\" (1), "\\server\share\" (through the separator after the share), or 0
// for a relative path.
size_t rootLength(const std::string& p) {
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    size_t server = p.find_first_of("\\/", 2);
    if (server == std::string::npos) return p.size();
    size_t share = p.find_first_of("\\/", server + 1);
    return share == std::string::npos ? p.size() : share + 1;
  }
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return p.size() >= 3 && isSep(p[2]) ? 3 : 2;
  }
  return !p.empty() && isSep(p[0]) ? 1 : 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && isSep(dir.back())) return dir + name;
  if (dir.size() == 2 && dir[1] == ':') return dir + name;
  return dir + "\\" + name;
}

// The folder part of a cleaned path: everything before its last element.
std::string baseOf(const std::string& cleaned) {
  size_t root = rootLength(cleaned);
  size_t pos = cleaned.rfind('\\');
  if (pos == std::string::npos || pos < root) return root > 0 ? cleaned.substr(0, root) : ".";
  return cleaned.substr(0, pos);
}

// path relative to base; path is base itself or lies below it.
std::string relativeTo(const std::string& base, const std::string& path) {
  if (base == ".") return path;
  if (path == base) return ".";
  if (isSep(base.back()) || (base.size() == 2 && base[1] == ':')) return path.substr(base.size());
  return path.substr(base.size() + 1);
}

// The form the system takes literally: "\\?\C:\dir\file", "\\?\UNC\server\share\file".
std::wstring longPath(const std::string& p) {
  std::string abs = p;
  if (rootLength(p) < 3 || (p.size() >= 2 && p[1] == ':' && rootLength(p) == 2)) {
    std::wstring w = wide(p);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    abs = CleanLocalPath(narrow(full.data(), full.size()));
  }
  if (abs.size() >= 2 && abs[0] == '\\' && abs[1] == '\\') return L"\\\\?\\UNC\\" + wide(abs.substr(2));
  return L"\\\\?\\" + wide(abs);
}

int64_t unixMillis(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01.
  uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return int64_t(ticks / 10000) - 11644473600000LL;
}

// A handle that closes itself.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~Handle() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE v = h;
    h = INVALID_HANDLE_VALUE;
    return v;
  }
};

class handleReader : public Reader {
 public:
  handleReader(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (!h_.ok()) return Error::New("read " + path_ + ": file already closed");
    DWORD got = 0;
    DWORD want = DWORD(std::min<size_t>(n, 1u << 30));
    if (!ReadFile(h_.h, buf, want, &got, nullptr)) return sysError("read", path_, GetLastError());
    return size_t(got);
  }
  Error Close() override {
    if (!h_.ok()) return Error();
    if (!CloseHandle(h_.release())) return sysError("close", path_, GetLastError());
    return Error();
  }

 private:
  Handle h_;
  std::string path_;
};

// Opens path without following a reparse point at its end.
Handle openNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return Handle(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                            flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A folder opened without following a link, held so that it cannot be
// renamed or deleted while it is open (no delete sharing).
Result<Handle> holdFolder(const std::wstring& path, const std::string& shown, bool create) {
  for (int attempt = 0; attempt < 2; attempt++) {
    Handle h = openNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (h.ok()) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(h.h, &info)) return sysError("stat", shown, GetLastError());
      if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return Error::New("mkdir " + shown + ": refusing to follow a link or junction");
      }
      if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return sysError("mkdir", shown, ERROR_DIRECTORY);
      return h;
    }
    DWORD e = GetLastError();
    if (!create || (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)) return sysError("open", shown, e);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return sysError("mkdir", shown, GetLastError());
    }
  }
  return sysError("mkdir", shown, ERROR_PATH_NOT_FOUND);
}

// Whether an element of a local path is safe to create on this system: no
// drive or stream colon, no reserved device name.
bool safeElement(std::string_view e) {
  if (e.find(':') != std::string_view::npos) return false;
  return !protocol::ReservedName(e);
}

}  // namespace

Result<detail::WalkEntry> detail::LookAt(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA attr;
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &attr)) {
    return sysError("lstat", path, GetLastError());
  }
  WalkEntry e;
  // A link or junction is neither offered nor walked into.
  if (attr.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    e.kind = WalkEntry::link;
  } else if (attr.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = WalkEntry::folder;
  } else if (attr.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    e.kind = WalkEntry::device;
  } else {
    e.size = (int64_t(attr.nFileSizeHigh) << 32) | attr.nFileSizeLow;
    e.modified = unixMillis(attr.ftLastWriteTime);
  }
  return e;
}

std::string detail::Unreadable(const std::string& path) {
  Handle probe(CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr));
  return probe.ok() ? std::string() : sysReason(GetLastError());
}

Result<std::vector<std::string>> detail::ListFolder(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((longPath(path) + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return sysError("open", path, GetLastError());
  std::vector<std::string> names;
  for (;;) {
    std::string n = narrow(fd.cFileName, wcslen(fd.cFileName));
    if (n != "." && n != "..") names.push_back(std::move(n));
    if (!FindNextFileW(find, &fd)) {
      DWORD e = GetLastError();
      FindClose(find);
      if (e != ERROR_NO_MORE_FILES) return sysError("readdirent", path, e);
      break;
    }
  }
  return names;
}

std::string detail::FolderOf(const std::string& cleaned) { return baseOf(cleaned); }
std::string detail::OfferedName(const std::string& base, const std::string& path) {
  std::string rel = relativeTo(base, path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Letter case is ignored the way NTFS does it: each UTF-16 unit through the
// system's upper-case table, the same in every locale; characters with no
// single-unit capital (such as "ß") and those beyond U+FFFF stay as they are.
NameFold FileNameFold() {
  return [](std::string_view name) {
    std::wstring w = wide(std::string(name));
    if (w.empty()) return std::string(name);
    std::wstring up(w.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), up.data(),
                          int(up.size()), nullptr, nullptr, 0);
    if (n == int(w.size())) return narrow(up.data(), up.size());
    std::string ascii(name);  // the system could not map it: ASCII letters at least
    for (char& c : ascii) {
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return ascii;
  };
}

bool LocalPathExists(const std::string& path) {
  return GetFileAttributesW(longPath(CleanLocalPath(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string CleanLocalPath(const std::string& p) { return detail::CleanPath(p, rootLength(p), "\\/", '\\'); }

Result<std::unique_ptr<Reader>> FileSource::Open(int index, int64_t offset) {
  if (index < 0 || static_cast<size_t>(index) >= paths_.size()) {
    return Error::New(Sprintf("client: no file with index %d", index));
  }
  const std::string& path = paths_[static_cast<size_t>(index)];
  Handle h(CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.ok()) return sysError("open", path, GetLastError());
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (!SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN)) return sysError("seek", path, GetLastError());
  return std::unique_ptr<Reader>(new handleReader(h.release(), path));
}

// On Windows the descriptor arguments carry handles (HandleToLong, which
// keeps every handle value the system gives out). Results are errno values
// where the system's error has a portable meaning, EIO otherwise.
namespace {
int errnoOf(DWORD code) {
  std::error_condition c = std::system_category().default_error_condition(int(code));
  return c.category() == std::generic_category() ? c.value() : EIO;
}
}  // namespace

int DurableOps::syncFile(int fd, const std::string&) {
  return FlushFileBuffers(LongToHandle(fd)) ? 0 : errnoOf(GetLastError());
}
// A rename is written through to the disk before MoveFileExW returns (see
// renameAt), and a folder has no flush of its own on Windows: there is
// nothing left to do for it.
int DurableOps::syncFolder(int, const std::string&) { return 0; }
// Each file is flushed on its own here.
int DurableOps::syncFileSystem(int, const std::string&) { return ENOSYS; }
// from and to are whole local paths here; the folder argument is unused.
int DurableOps::renameAt(int, const std::string& from, const std::string& to, const std::string&) {
  return MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : errnoOf(GetLastError());
}

namespace {

Error linkInTheWay(const std::string& shown) {
  return Error::New(shown + " is a symbolic link; received files are never written through one");
}
Error notAFolder(const std::string& shown) {
  return Error::New(shown + " is not a folder, but the offer puts files inside it");
}

}  // namespace

// Each element is looked at by its full path without following a reparse
// point at its end; an element that is a link, a junction or not a folder
// blocks the name. Unlike the POSIX side this is not walked from a handle, so
// it is an early check: Open still holds every folder on the way open and
// refuses a reparse point there.
PathProbe ProbeBelow(const std::string& dir, const std::string& name) {
  PathProbe out;
  std::string base = CleanLocalPath(dir.empty() ? "." : dir);
  DWORD top = GetFileAttributesW(longPath(base).c_str());
  if (top == INVALID_FILE_ATTRIBUTES || !(top & FILE_ATTRIBUTE_DIRECTORY)) return out;
  std::string at = base;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    at = joinPath(at, name.substr(i, j - i));
    DWORD a = GetFileAttributesW(longPath(at).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) break;  // free from here on
    if (j == name.size()) {
      out.exists = true;
      break;
    }
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      out.blocked = linkInTheWay(at);
      break;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
      out.blocked = notAFolder(at);
      break;
    }
    i = j + 1;
  }
  return out;
}

// Each name is looked at on its own: there is no handle to walk from here.
struct PathProber::impl {
  std::string dir;
};

PathProber::PathProber(std::string dir) : impl_(std::make_unique<impl>()) { impl_->dir = std::move(dir); }

PathProber::~PathProber() = default;

PathProbe PathProber::Probe(const std::string& name) { return ProbeBelow(impl_->dir, name); }

namespace {

// The marker of a ".part" file lives in its alternate data stream of this
// name. Where the system keeps no such streams but takes the name anyway
// (wine makes a file of that name beside the ".part" file), the marker is
// just as good: it is always reached through the ".part" file's name, written
// afresh with each fresh file and removed before the rename.
constexpr wchar_t kMarkerStream[] = L":tolvek.part";

std::wstring markerPath(const std::string& part) { return longPath(part) + kMarkerStream; }

// The tag that a marker holds for the open ".part" file h: the offer's tag
// bound to the file itself (its volume and file index), so that a marker
// vouches for no other file under the same name.
protocol::Digest boundTo(const protocol::Digest& tag, HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return protocol::Digest{};
  Bytes b(tag.begin(), tag.end());
  for (DWORD v : {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}) {
    for (int k = 0; k < 4; k++) b.push_back(uint8_t(v >> (8 * k)));
  }
  return protocol::SHA256(b);
}

// 0 or the system's error code of writing the marker, flushed to the disk.
DWORD writeMarker(HANDLE file, const std::string& part, const protocol::Digest& tag, int64_t count) {
  uint8_t v[detail::kMarkerSize];
  detail::encodeMarker(v, boundTo(tag, file), count);
  Handle h = openNoFollow(markerPath(part), GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (!h.ok()) return GetLastError();
  DWORD done = 0;
  if (!WriteFile(h.h, v, DWORD(sizeof v), &done, nullptr) || done != sizeof v) return GetLastError();
  if (!FlushFileBuffers(h.h)) return GetLastError();
  return 0;
}

// The count the marker holds, or -1 when it is missing or for another offer.
int64_t readMarker(HANDLE file, const std::string& part, const protocol::Digest& tag) {
  Handle h = openNoFollow(markerPath(part), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (!h.ok()) return -1;
  uint8_t v[detail::kMarkerSize + 1];
  DWORD got = 0;
  if (!ReadFile(h.h, v, DWORD(sizeof v), &got, nullptr)) return -1;
  return detail::decodeMarker(v, got, boundTo(tag, file));
}

void removeMarker(const std::string& part) { (void)DeleteFileW(markerPath(part).c_str()); }

// Whether an open ".part" file may be written into and trusted: a regular
// file that no other name leads to. Its length goes to *size.
bool ownRegularFile(HANDLE h, int64_t* size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return false;
  }
  *size = (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return info.nNumberOfLinks == 1;
}

// What a ".part" file from an earlier run holds that can be continued: at
// least `least` and at most `limit` bytes that its marker for tag vouches
// for, and no more than its length; -1 otherwise.
int64_t heldCount(const std::string& part, const protocol::Digest& tag, int64_t least, int64_t limit) {
  Handle h = openNoFollow(longPath(part), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  int64_t size = 0;
  if (!h.ok() || !ownRegularFile(h.h, &size)) return -1;
  int64_t count = readMarker(h.h, part, tag);
  if (count < least || count > limit || count > size) return -1;
  return count;
}

using detail::markState;
using detail::sinkFile;

// A DirSink's side on the disk.
class winSink : public detail::sinkSystem {
 public:
  explicit winSink(std::shared_ptr<DurableOps> o) : ops(std::move(o)) {}

  int64_t held(const std::string&, const sinkFile& f, const std::string& finalPath, int64_t limit) override {
    return heldCount(finalPath + ".part", f.mark->tag, 1, limit);
  }
  Result<std::unique_ptr<Writer>> open(const std::string& dir, sinkFile& f, const std::string& finalPath,
                                       int64_t offset, int64_t size, detail::sinkNotice& notice) override;
  void unused(const std::string& dir, sinkFile& f, std::unique_ptr<Writer> w) override;
  Error finish(const std::string& dir, sinkFile& f, const std::string& finalPath) override;

  // Marks a fresh ".part" file; says once when this file system cannot.
  static void mark(HANDLE file, const std::string& part, markState& m, const std::string& shown,
                   detail::sinkNotice& notice) {
    DWORD e = writeMarker(file, part, m.tag, 0);
    m.marked = e == 0;
    m.recorded = 0;
    if (e == ERROR_INVALID_NAME || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER) {
      notice.say("This folder's file system cannot mark partial files (alternate data streams are not "
                 "supported), so an interrupted receive will start again from the beginning.");
    } else if (e != 0) {
      notice.say("Cannot mark the partial file " + shown + " (" + sysReason(e) +
                 "), so an interrupted receive will start it again from the beginning.");
    }
  }

  std::shared_ptr<DurableOps> ops;
};


// A growing file is flushed, and its marker moved on, this often.
constexpr int64_t kFlushStep = 32 << 20;

// The writable stream that DirSink hands out: the open ".part" file, with
// the folders on the way to it held open so that its name keeps leading to
// it. While it writes, it flushes the file every few tens of MiB and then
// records the count in the marker, so that a run that is killed leaves what
// it had on the disk for the next one; closing flushes it and records how
// far it got.
class partFile : public Writer {
 public:
  // fresh: the file was made by this open.
  partFile(Handle h, std::vector<Handle> folders, std::shared_ptr<DurableOps> ops, std::shared_ptr<markState> mark,
           std::string part, std::string shown, int64_t pos, int64_t size, bool fresh)
      : h_(std::move(h)), folders_(std::move(folders)), ops_(std::move(ops)), mark_(std::move(mark)),
        part_(std::move(part)), shown_(std::move(shown)), pos_(pos), flushed_(pos), size_(size), fresh_(fresh) {}

  // Made by its open, nothing written to it and not closed.
  bool untouched() const { return fresh_ && h_.ok() && pos_ == 0; }
  // Closes it without a flush; its path, to remove it by.
  std::string drop() {
    h_ = Handle();
    folders_.clear();
    return part_;
  }
  Error Write(ByteView data) override {
    if (!h_.ok()) return Error::New("write " + part_ + ": file already closed");
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      DWORD done = 0;
      if (!WriteFile(h_.h, p, DWORD(std::min<size_t>(left, 1u << 30)), &done, nullptr)) {
        return sysError("write", part_, GetLastError());
      }
      p += done;
      left -= done;
      pos_ += done;
    }
    if (pos_ - flushed_ >= kFlushStep && pos_ < size_) {
      flushed_ = pos_;
      if (Error err = flushAndRecord(h_.h); !err.ok()) return err;
    }
    return Error();
  }
  Error Close() override {
    if (!h_.ok()) return Error();
    Handle h(h_.release());
    if (Error err = flushAndRecord(h.h); !err.ok()) return err;
    if (!CloseHandle(h.release())) return sysError("close", part_, GetLastError());
    folders_.clear();
    return Error();
  }

 private:
  Handle h_;
  std::vector<Handle> folders_;
  std::shared_ptr<DurableOps> ops_;
  std::shared_ptr<markState> mark_;
  // Flushes the file, then records the write position as on the disk.
  Error flushAndRecord(HANDLE h) {
    if (int e = ops_->syncFile(HandleToLong(h), shown_); e != 0) {
      return Error::New("cannot flush " + shown_ + " to the disk: " + std::generic_category().message(e));
    }
    std::lock_guard<std::mutex> lk(mark_->mu);
    if (mark_->marked && pos_ > mark_->recorded && writeMarker(h, part_, mark_->tag, pos_) == 0) {
      mark_->recorded = pos_;
    }
    return Error();
  }

  std::string part_;
  std::string shown_;
  int64_t pos_;
  int64_t flushed_;  // the last flush was made here
  int64_t size_;     // the file's size in the manifest
  bool fresh_;
};

}  // namespace

std::unique_ptr<detail::sinkSystem> detail::newSinkSystem(std::shared_ptr<DurableOps> ops) {
  return std::make_unique<winSink>(std::move(ops));
}

Result<std::string> detail::absoluteDir(const std::string& dir) {
  std::wstring w = wide(dir.empty() ? "." : dir);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return sysError("abs", dir, GetLastError());
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return CleanLocalPath(narrow(full.data(), full.size()));
}

std::string detail::localForm(const std::string& name) {
  std::string local = name;
  std::replace(local.begin(), local.end(), '/', '\\');
  return local;
}
// No root of any kind, staying below its start, and elements that are safe
// to create here.
bool detail::isLocalPath(const std::string& local) {
  return rootLength(local) == 0 && detail::StaysBelow(local, "\\/", safeElement);
}
std::string detail::joinLocal(const std::string& dir, const std::string& name) { return joinPath(dir, name); }
std::string detail::partElement(const std::string& elem) { return elem + ".part"; }

Result<std::unique_ptr<Writer>> winSink::open(const std::string& dir, sinkFile& f, const std::string& finalPath,
                                               int64_t offset, int64_t fileSize, detail::sinkNotice& notice) {
  markState& mark = *f.mark;

  // The destination folder itself may be anything the user named; below it
  // every folder is held open, checked not to be a link, and made if missing.
  auto abs = detail::absoluteDir(dir);
  if (!abs) return abs.error();
  const std::string& root = *abs;
  std::vector<Handle> held;
  std::string at = root;
  auto top = holdFolder(longPath(root), root, true);
  if (!top) return top.error();
  held.push_back(std::move(*top));
  std::string rest = relativeTo(root, baseOf(finalPath));
  if (rest != ".") {
    size_t i = 0;
    while (i <= rest.size()) {
      size_t j = rest.find('\\', i);
      if (j == std::string::npos) j = rest.size();
      at = joinPath(at, rest.substr(i, j - i));
      auto h = holdFolder(longPath(at), at, true);
      if (!h) return h.error();
      held.push_back(std::move(*h));
      i = j + 1;
    }
  }

  std::string part = finalPath + ".part";
  // The ".part" file is ours: a link planted under that name is refused
  // rather than written through.
  Handle h;
  bool fresh = false;
  if (!f.opened && offset > 0) {
    // Continuing what an earlier run left: only what Held vouched for.
    h = openNoFollow(longPath(part), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    int64_t size = 0, count = -1;
    if (h.ok() && ownRegularFile(h.h, &size)) count = readMarker(h.h, part, mark.tag);
    if (offset != f.held || count < offset || count > fileSize || size < offset) {
      return Error::New("cannot continue " + f.shown + ": its partial file changed since it was checked");
    }
    std::lock_guard<std::mutex> mk(mark.mu);
    mark.marked = true;
    mark.recorded = offset;
  } else if (!f.opened) {
    fresh = true;
    // A fresh file: whatever has the name goes (a file of another offer, one
    // that other names lead to as well, a link), and a new one takes its place.
    removeMarker(part);
    if (!DeleteFileW(longPath(part).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return sysError("remove", part, GetLastError());
    }
    h = openNoFollow(longPath(part), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    if (!h.ok()) return sysError("open", part, GetLastError());
    std::lock_guard<std::mutex> mk(mark.mu);
    winSink::mark(h.h, part, mark, f.shown, notice);
  } else {
    h = openNoFollow(longPath(part), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    if (!h.ok()) return sysError("open", part, GetLastError());
    // The marker never vouches for more than the file is about to hold.
    std::lock_guard<std::mutex> mk(mark.mu);
    if (mark.marked && offset < mark.recorded) {
      mark.marked = writeMarker(h.h, part, mark.tag, offset) == 0;
      mark.recorded = offset;
    }
  }
  int64_t size = 0;
  if (!ownRegularFile(h.h, &size)) return Error::New("open " + part + ": not a regular file");
  f.opened = true;
  LARGE_INTEGER pos;
  pos.QuadPart = offset;
  if (!SetFilePointerEx(h.h, pos, nullptr, FILE_BEGIN)) return sysError("seek", part, GetLastError());
  if (size != offset && !SetEndOfFile(h.h)) return sysError("truncate", part, GetLastError());
  return std::unique_ptr<Writer>(
      new partFile(std::move(h), std::move(held), ops, f.mark, std::move(part), f.shown, offset, fileSize, fresh));
}

void winSink::unused(const std::string&, sinkFile& f, std::unique_ptr<Writer> w) {
  auto* p = dynamic_cast<partFile*>(w.get());
  if (!p || !p->untouched()) {
    (void)w->Close();
    return;
  }
  // Made moments ago by this path, as a fresh open replaces what has it.
  std::string part = p->drop();
  w.reset();
  removeMarker(part);
  (void)DeleteFileW(longPath(part).c_str());
  f.opened = false;
  std::lock_guard<std::mutex> mk(f.mark->mu);
  f.mark->marked = false;
  f.mark->recorded = 0;
}


Error winSink::finish(const std::string&, sinkFile& f, const std::string& finalPath) {
  // Every writer flushed its file when it closed; the marker goes before
  // the file takes its final name.
  std::string part = finalPath + ".part";
  {
    std::lock_guard<std::mutex> mk(f.mark->mu);
    removeMarker(part);
    f.mark->marked = false;
  }
  if (int e = ops->renameAt(-1, part, finalPath, f.shown); e != 0) {
    return Error::New("rename " + part + " " + finalPath + ": " + std::generic_category().message(e));
  }
  return Error();
}

}  // namespace tolvek::client
