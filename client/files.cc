#include "client/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "protocol/path.h"

namespace tolvek::client {

const Error errNothingToSend = Error::New("client: nothing to send");

namespace {

// A failed system call, in the platform's own words: "open /a/b: No such
// file or directory".
Error sysError(const char* op, const std::string& path, int e) {
  return Error::New(std::string(op) + " " + path + ": " + std::generic_category().message(e));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The folder part of a cleaned path: everything before its last element.
std::string baseOf(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  size_t pos = cleaned.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return cleaned.substr(0, pos);
}

// path relative to base; path is base itself or lies below it.
std::string relativeTo(const std::string& base, const std::string& path) {
  if (base == ".") return path;
  if (path == base) return ".";
  if (base == "/") return path.substr(1);
  return path.substr(base.size() + 1);
}

// Whether p is a relative path that stays below its start: not empty, not
// beginning with a separator, no ".." that climbs above the start.
bool isLocalPath(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  long depth = 0;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view e(p.data() + i, j - i);
    if (e == "..") {
      if (--depth < 0) return false;
    } else if (!e.empty() && e != ".") {
      depth++;
    }
    i = j + 1;
  }
  return true;
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class fdReader : public Reader {
 public:
  fdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (fd_ < 0) return Error::New("read " + path_ + ": file already closed");
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return sysError("read", path_, errno);
    }
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

// The writable stream that DirSink hands out: the open ".part" file and the
// path the file takes at the end. Closing closes the file and nothing else.
//
// While it writes, it reserves the file's blocks a little ahead of the write
// position without changing the file's length (on file systems that can):
// writing into reserved blocks costs the file system markedly less than
// allocating them page by page. A file closed before its end gives back
// what was reserved beyond its length.
class partFile : public Writer {
 public:
  partFile(int fd, std::string part, std::string final, int64_t pos, int64_t size)
      : fd_(fd), part_(std::move(part)), final_(std::move(final)), pos_(pos), reserved_(pos), size_(size) {}
  ~partFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(ByteView data) override {
    if (fd_ < 0) return Error::New("write " + part_ + ": file already closed");
    if (pos_ + static_cast<int64_t>(data.size()) > reserved_) reserveAhead();
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write", part_, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
      pos_ += w;
    }
    return Error();
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    fd_ = -1;
    // Cutting to the same length drops the blocks reserved beyond it.
    if (reserved_ > pos_) (void)::ftruncate(fd, static_cast<off_t>(pos_));
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", part_, errno);
    return Error();
  }

 private:
  static constexpr int64_t kReserveStep = 32 << 20;

  void reserveAhead() {
#ifdef FALLOC_FL_KEEP_SIZE
    int64_t from = std::max(reserved_, pos_);
    int64_t len = std::min(kReserveStep, size_ - from);
    if (len <= 0) return;
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(len)) != 0) {
      size_ = 0;  // not supported here, or no room: the writes themselves will tell
      return;
    }
    reserved_ = from + len;
#endif
  }

  int fd_;
  std::string part_;
  std::string final_;
  int64_t pos_;       // the write position
  int64_t reserved_;  // blocks are reserved up to here
  int64_t size_;      // the file's size in the manifest
};

// Makes dir and any missing folder above it (0755).
Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = baseOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, e);
  }
  return Error();
}

// What one walk gathers besides the offer.
struct walkNotes {
  Skipped skipped;
  Unreadable unreadable;
  int64_t others() const { return skipped.links + skipped.pipes + skipped.devices + skipped.sockets; }
};

// One named path of the command line: every regular file at or below path.
Error walk(const std::string& path, const std::string& base, protocol::Manifest& m,
           std::vector<std::string>& paths, walkNotes& notes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path, errno);
  if (S_ISREG(st.st_mode)) {
    // Found now rather than by a receiver halfway through: a file that
    // cannot be read. O_NONBLOCK keeps a file under a mandatory lock or a
    // lease from holding the walk up.
    int fd = openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      notes.unreadable.files.emplace_back(path, std::generic_category().message(errno));
      return Error();
    }
    ::close(fd);
    protocol::FileEntry e;
    e.Name = relativeTo(base, path);
    e.Size = static_cast<int64_t>(st.st_size);
    e.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    m.Files.push_back(std::move(e));
    paths.push_back(path);
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) {
    Skipped& s = notes.skipped;
    if (S_ISLNK(st.st_mode)) {
      s.links++;
    } else if (S_ISFIFO(st.st_mode)) {
      s.pipes++;
    } else if (S_ISSOCK(st.st_mode)) {
      s.sockets++;
    } else {
      s.devices++;
    }
    return Error();
  }
  const size_t filesBefore = m.Files.size() + notes.unreadable.files.size();
  const int64_t othersBefore = notes.others();
  const int64_t emptyBefore = notes.skipped.emptyFolders;

  int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return sysError("open", path, e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return sysError("readdirent", path, e);
      break;
    }
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (Error err = walk(joinPath(path, n), base, m, paths, notes); !err.ok()) return err;
  }
  // Nothing at all below this folder: one empty folder, however many empty
  // folders it holds.
  if (m.Files.size() + notes.unreadable.files.size() == filesBefore && notes.others() == othersBefore) {
    notes.skipped.emptyFolders = emptyBefore + 1;
  }
  return Error();
}

// Names that would arrive twice, or as a file and as a folder at once.
NameClashes findClashes(const protocol::Manifest& m, const std::vector<std::string>& paths) {
  NameClashes out;
  std::unordered_map<std::string, size_t> byName;  // name -> index of its clash entry, or of the file
  std::unordered_map<std::string, size_t> first;   // name -> first file with it
  for (size_t i = 0; i < m.Files.size(); i++) {
    auto [it, fresh] = first.emplace(m.Files[i].Name, i);
    if (fresh) continue;
    auto c = byName.find(m.Files[i].Name);
    if (c == byName.end()) {
      byName.emplace(m.Files[i].Name, out.clashes.size());
      out.clashes.push_back({m.Files[i].Name, {paths[it->second], paths[i]}, false});
    } else {
      out.clashes[c->second].paths.push_back(paths[i]);
    }
  }
  for (size_t i = 0; i < m.Files.size(); i++) {
    const std::string& name = m.Files[i].Name;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      auto f = first.find(name.substr(0, slash));
      if (f != first.end()) {
        out.clashes.push_back({f->first, {paths[f->second], paths[i]}, true});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string cleanLocalPath(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view e(p.data() + i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

void FileSource::byName() {
  std::vector<size_t> order(paths_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return manifest_.Files[a].Name < manifest_.Files[b].Name;
  });
  std::vector<protocol::FileEntry> files;
  std::vector<std::string> paths;
  files.reserve(order.size());
  paths.reserve(order.size());
  for (size_t k : order) {
    files.push_back(std::move(manifest_.Files[k]));
    paths.push_back(std::move(paths_[k]));
  }
  manifest_.Files = std::move(files);
  paths_ = std::move(paths);
}

Result<std::shared_ptr<FileSource>> NewFileSource(const std::vector<std::string>& paths, Skipped* skipped) {
  uint8_t id[16];
  if (RAND_bytes(id, sizeof id) != 1) return Error::New("client: system random source failed");
  auto src = std::shared_ptr<FileSource>(new FileSource());
  src->manifest_.ID = Base64URLEncode(ByteView(id, sizeof id));
  walkNotes notes;
  struct report {
    walkNotes& notes;
    Skipped* out;
    ~report() {
      if (out) *out = notes.skipped;
    }
  } tell{notes, skipped};
  for (const auto& p : paths) {
    std::string cleaned = cleanLocalPath(p);
    if (Error err = walk(cleaned, baseOf(cleaned), src->manifest_, src->paths_, notes); !err.ok()) return err;
  }
  if (!notes.unreadable.files.empty()) {
    const auto& [path, reason] = notes.unreadable.files.front();
    std::string msg = "cannot read " + path + ": " + reason;
    return Error::Of(std::move(notes.unreadable), std::move(msg));
  }
  if (NameClashes c = findClashes(src->manifest_, src->paths_); !c.clashes.empty()) {
    std::string msg = "client: the name " + c.clashes.front().name + " would be offered twice";
    return Error::Of(std::move(c), std::move(msg));
  }
  if (src->manifest_.Files.empty()) return errNothingToSend;
  src->byName();
  return src;
}

Result<std::unique_ptr<Reader>> FileSource::Open(int index, int64_t offset) {
  if (index < 0 || static_cast<size_t>(index) >= paths_.size()) {
    return Error::New(Sprintf("client: no file with index %d", index));
  }
  const std::string& path = paths_[static_cast<size_t>(index)];
  int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return sysError("seek", path, e);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<Reader>(new fdReader(fd, path));
}

DirSink::DirSink(std::string dir, std::function<Error(const protocol::Manifest&)> confirm)
    : dir_(std::move(dir)), confirm_(std::move(confirm)) {}

Error DirSink::Accept(const protocol::Manifest& m) {
  if (confirm_) {
    if (Error err = confirm_(m); !err.ok()) return err;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir_, ec);
  if (ec) return Error::New("abs " + dir_ + ": " + ec.message());
  std::string root = cleanLocalPath(abs.string());
  std::vector<std::string> finals;
  finals.reserve(m.Files.size());
  for (const auto& f : m.Files) {
    // On this system "/" is the separator, so the local form is the name.
    const std::string& local = f.Name;
    auto cleaned = protocol::CleanPath(f.Name);
    if (!cleaned || *cleaned != f.Name || !isLocalPath(local)) {
      return Error::New("client: refusing unsafe path " + Quote(f.Name));
    }
    finals.push_back(joinPath(root, local));
  }
  std::lock_guard<std::mutex> lk(mu_);
  paths_ = std::move(finals);
  return Error();
}

Result<std::unique_ptr<Writer>> DirSink::Open(int index, const protocol::FileEntry& entry,
                                              int64_t offset) {
  std::string final;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (index < 0 || static_cast<size_t>(index) >= paths_.size()) {
      return Error::New(Sprintf("client: no accepted file with index %d", index));
    }
    final = paths_[static_cast<size_t>(index)];
  }
  if (offset < 0) return Error::New(Sprintf("client: negative offset %lld", static_cast<long long>(offset)));
  if (Error err = mkdirAll(baseOf(final)); !err.ok()) return err;
  std::string part = final + ".part";
  // O_NOFOLLOW: the ".part" file is ours; a link planted under that name is
  // refused rather than written through.
  int fd = openRetry(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return sysError("open", part, errno);
  // Only a file of another length is cut or extended: ext4, for one, takes
  // a cut to zero as a file being replaced and then writes all of it out
  // when it is closed, which would stall the end of every fresh file.
  struct stat st;
  bool sameLength = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(offset);
  if (!sameLength && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("truncate", part, e);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return sysError("seek", part, e);
  }
  return std::unique_ptr<Writer>(new partFile(fd, std::move(part), std::move(final), offset, entry.Size));
}

Error DirSink::Finish() {
  std::lock_guard<std::mutex> lk(mu_);
  // Files are renamed in manifest order, except that a file whose final name
  // is another file's ".part" name ("x.part" offered beside "x") waits until
  // that other file has been renamed: renaming it first would replace the
  // other file's data before it reached its own name. Such chains only get
  // longer (x, x.part, x.part.part, ...), so this always ends.
  std::unordered_map<std::string, size_t> byPart;
  byPart.reserve(paths_.size());
  for (size_t i = 0; i < paths_.size(); i++) byPart.emplace(paths_[i] + ".part", i);
  std::vector<bool> renamed(paths_.size(), false);
  for (size_t first = 0; first < paths_.size(); first++) {
    // The chain of files that must go before `first`, innermost last.
    std::vector<size_t> chain{first};
    for (size_t i = first;;) {
      auto it = byPart.find(paths_[i]);
      if (it == byPart.end() || renamed[it->second] || it->second == first) break;
      i = it->second;
      chain.push_back(i);
    }
    for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
      if (renamed[*k]) continue;
      const std::string& p = paths_[*k];
      std::string part = p + ".part";
      if (::rename(part.c_str(), p.c_str()) != 0) {
        return Error::New("rename " + part + " " + p + ": " + std::generic_category().message(errno));
      }
      renamed[*k] = true;
    }
  }
  return Error();
}

std::vector<std::string> DirSink::finalPaths() {
  std::lock_guard<std::mutex> lk(mu_);
  return paths_;
}

}  // namespace tolvek::client
