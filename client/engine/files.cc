#include "client/engine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "client/engine/file_sink.h"
#include "client/engine/file_walk.h"
#include "client/engine/part_marker.h"
#include "protocol/path.h"
#include "protocol/wire.h"

namespace tolvek::client {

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

// A system call again for as long as a signal interrupts it: its result,
// with errno set when that is negative.
template <class Call>
int retryEINTR(Call call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  return retryEINTR([&] { return ::open(path, flags, mode); });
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

// ---- The receiving side ----
//
// Every path below the destination is reached from a handle on the
// destination itself, one element at a time, with O_NOFOLLOW: a link that a
// sender could have placed there (or that was there before) is never
// followed, and a name that would have to pass through one is refused.

constexpr size_t kNameMax = 255;             // bytes of one file name element
constexpr int64_t kFlushStep = 32 << 20;     // a growing file is flushed this often
constexpr size_t kSyncWorkers = 4;           // flushes that may run at once
constexpr size_t kSyncQueue = 64;            // flushes waiting, at most
constexpr size_t kBatchFiles = 256;          // finished files waiting for one flush of them all, at most
constexpr size_t kBatchWake = 64;            // a flush of them all starts once this many are gathered,
constexpr auto kBatchWait = std::chrono::milliseconds(50);  // or once the first has waited this long
constexpr char kMarkerName[] = "user.tolvek.part";
using detail::decodeMarker;
using detail::encodeMarker;
using detail::kMarkerSize;
using detail::markState;
using detail::sinkFile;

std::string errnoText(int e) { return std::generic_category().message(e); }

// Makes dir and any missing folder above it (0755), following links: this
// is the folder the user named. Every folder made is added to made.
Error mkdirAll(const std::string& dir, std::vector<std::string>& made) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = baseOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, made); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, e);
  }
  made.push_back(dir);
  return Error();
}

// The elements of a clean relative name.
std::vector<std::string> elementsOf(const std::string& name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    out.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinRel(const std::string& folder, const std::string& elem) {
  return folder.empty() ? elem : folder + "/" + elem;
}

// The sentences for a name that cannot be received without passing through
// something that is not a folder of ours.
Error linkInTheWay(const std::string& shown) {
  return Error::New(shown + " is a symbolic link; received files are never written through one");
}
Error notAFolder(const std::string& shown) {
  return Error::New(shown + " is not a folder, but the offer puts files inside it");
}

// Why the element elem of the folder at fd cannot be walked into.
Error blockedBy(int fd, const std::string& elem, const std::string& shown) {
  struct stat st;
  if (::fstatat(fd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return linkInTheWay(shown);
  }
  return notAFolder(shown);
}

int openDir(const char* path) { return openRetry(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int openBelow(int dirfd, const std::string& elem, int flags, mode_t mode = 0) {
  return retryEINTR([&] { return ::openat(dirfd, elem.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode); });
}

// The ".part" name of one element: the element and ".part", or, where that
// would pass the file-name limit, a prefix of the element (cut at a
// character boundary), "~" and a digest of the whole element.
std::string partName(const std::string& elem) {
  if (elem.size() + 5 <= kNameMax) return elem + ".part";
  protocol::Digest d = protocol::SHA256(AsBytes(elem));
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "~";
  for (size_t k = 0; k < 8; k++) {
    tag += kHex[d[k] >> 4];
    tag += kHex[d[k] & 15];
  }
  size_t keep = kNameMax - 5 - tag.size();
  while (keep > 0 && (static_cast<uint8_t>(elem[keep]) & 0xC0) == 0x80) keep--;
  return elem.substr(0, keep) + tag + ".part";
}

// Whether an open ".part" file may be written into and trusted: a regular
// file of this user that no other name leads to.
bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The count a marker holds, or -1 when it is missing or for another offer.
int64_t readMarker(int fd, const protocol::Digest& tag) {
  uint8_t v[kMarkerSize + 1];
  ssize_t n = ::fgetxattr(fd, kMarkerName, v, sizeof v);
  if (n < 0) return -1;
  return decodeMarker(v, static_cast<size_t>(n), tag);
}

// 0 or the errno value of writing the marker.
int writeMarker(int fd, const protocol::Digest& tag, int64_t count) {
  uint8_t v[kMarkerSize];
  encodeMarker(v, tag, count);
  return ::fsetxattr(fd, kMarkerName, v, sizeof v, 0) == 0 ? 0 : errno;
}

// An open file descriptor shared by a writer and the flushes it queued.
struct ownedFd {
  explicit ownedFd(int f) : fd(f) {}
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int fd;
};

}  // namespace

int DurableOps::syncFile(int fd, const std::string&) {
  return retryEINTR([fd] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

int DurableOps::syncFolder(int fd, const std::string&) {
  return retryEINTR([fd] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

#ifdef __linux__
namespace {
// syncfs says whether the data it flushed reached the device only since
// Linux 5.8; before that a failed write would pass for success.
bool syncfsTellsFailures() {
  static const bool tells = [] {
    struct utsname u;
    if (::uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return tells;
}
}  // namespace
#endif

int DurableOps::syncFileSystem(int fd, const std::string&) {
#ifdef __linux__
  if (!syncfsTellsFailures()) return ENOSYS;
  return retryEINTR([fd] { return ::syncfs(fd); }) == 0 ? 0 : errno;
#else
  (void)fd;
  return ENOSYS;
#endif
}

int DurableOps::renameAt(int dirfd, const std::string& from, const std::string& to, const std::string&) {
  return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0 ? 0 : errno;
}

namespace {

// A DirSink's side on the disk.
class posixSink : public detail::sinkSystem {
 public:
  explicit posixSink(std::shared_ptr<DurableOps> o) : ops(std::move(o)) {}

  int64_t held(const std::string& dir, const sinkFile& f, const std::string& finalPath, int64_t limit) override;
  Result<std::unique_ptr<Writer>> open(const std::string& dir, sinkFile& f, const std::string& finalPath,
                                       int64_t offset, int64_t size, detail::sinkNotice& notice) override;
  void unused(const std::string& dir, sinkFile& f, std::unique_ptr<Writer> w) override;
  Error startFinish(const std::string& dir) override;
  Error finish(const std::string& dir, sinkFile& f, const std::string& finalPath) override;
  Error finishFolders(const std::string& dir) override;

  std::shared_ptr<DurableOps> ops;

  // Guarded by the sink's mu_.
  int root = -1;
  std::vector<std::string> madeAbove;  // folders made on the way to the destination
  std::set<std::string> gained;        // folders below the destination that gained an entry
  std::map<std::string, int> folders;  // open folder handles by relative path
  std::map<std::string, dev_t> folderDevs;  // and the file system of each
  std::set<std::string> missing;            // folders that held found missing
  bool rootMissing = false;                 // and the destination

  // The flushes, on worker threads. A file that grows is flushed on its
  // own every few tens of MiB. Finished files are gathered instead, and one
  // worker at a time puts all of those gathered so far on the disk with one
  // flush of the destination's file system: on a journalling file system a
  // flush of each small file costs a commit of its own, a flush of the file
  // system one for all of them (and each commit holds up the files being
  // created meanwhile). A batch is flushed once enough files gathered, once
  // the first of them waited a little, or when someone waits for the disk;
  // while one batch is flushed, the next gathers. A file on another
  // file system than the destination (a mount below it), and every file of
  // a batch whose flush failed or that this system cannot flush at once, is
  // flushed on its own, so that each file's own result decides.
  struct job {
    std::shared_ptr<ownedFd> fd;
    std::shared_ptr<markState> mark;
    std::string shown;
    int64_t count;
    bool last;
    dev_t dev = 0;  // the file system that holds the file
  };
  // One condition per kind of waiter, each woken only by what it waits for:
  // with one shared condition every queued flush woke every worker, the
  // writer and the drain (many thread wake-ups per file of a tree).
  std::mutex qmu;
  std::condition_variable jobCv;    // workers: a job, a batch or the stop
  std::condition_variable spaceCv;  // the writer: room in the queue or the batch
  std::condition_variable idleCv;   // drain: nothing queued, gathered or running
  std::deque<job> queue;
  std::vector<job> batch;     // finished files gathered for the next flush of them all
  std::chrono::steady_clock::time_point batchSince;  // when the first of them came
  bool batchRunning = false;  // a worker flushes a batch
  int draining = 0;           // callers of drain waiting
  bool batching = true;       // false once the file system cannot be flushed at once
  int syncFd = -1;            // the destination's handle, opened before any file was written
  dev_t syncDev = 0;          // and its file system
  std::string syncShown;      // the destination, for messages
  size_t busy = 0;
  bool stopping = false;
  Error failed;  // the first flush that failed
  std::vector<std::thread> workers;

  ~posixSink() override {
    {
      std::lock_guard<std::mutex> lk(qmu);
      stopping = true;
    }
    jobCv.notify_all();
    for (auto& t : workers) t.join();
    closeFolders();
    if (root >= 0) ::close(root);
  }

  void closeFolders() {
    for (auto& [_, fd] : folders) ::close(fd);
    folders.clear();
    folderDevs.clear();
  }

  std::string shownFolder(const std::string& dir, const std::string& rel) const {
    return CleanLocalPath(dir + "/" + rel);
  }

  // The handle on the destination; made first when create is set. -1 with
  // no error when it does not exist and create is not set.
  Result<int> openRoot(const std::string& dir, bool create) {
    if (root >= 0) return root;
    if (create) {
      if (Error err = mkdirAll(dir, madeAbove); !err.ok()) return err;
    }
    int fd = openDir(dir.c_str());
    if (fd < 0) {
      if (!create && errno == ENOENT) return -1;
      return sysError("open", dir, errno);
    }
    root = fd;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      std::lock_guard<std::mutex> lk(qmu);
      syncFd = fd;
      syncDev = st.st_dev;
      syncShown = dir;
    }
    return root;
  }

  // The handle on a folder below the destination, walked from the root one
  // element at a time without following links; missing folders are made
  // when create is set. -1 with no error when one is missing otherwise.
  Result<int> openFolder(const std::string& dir, const std::string& rel, bool create) {
    if (rel.empty()) return root;
    if (auto it = folders.find(rel); it != folders.end()) return it->second;
    if (folders.size() >= 64) closeFolders();
    int fd = root;
    std::string at;
    for (const auto& e : elementsOf(rel)) {
      std::string next = joinRel(at, e);
      int sub = openBelow(fd, e, O_RDONLY | O_DIRECTORY);
      if (sub < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd, e.c_str(), 0755) == 0) {
          gained.insert(at);
        } else if (errno != EEXIST) {
          int err = errno;
          if (fd != root) ::close(fd);
          return sysError("mkdir", shownFolder(dir, next), err);
        }
        sub = openBelow(fd, e, O_RDONLY | O_DIRECTORY);
      }
      if (sub < 0) {
        int err = errno;
        Error why;
        if (err == ENOENT && !create) {
          why = Error();
        } else if (err == ELOOP || err == ENOTDIR) {
          why = blockedBy(fd, e, shownFolder(dir, next));
        } else {
          why = sysError("open", shownFolder(dir, next), err);
        }
        if (fd != root) ::close(fd);
        if (why.ok()) return -1;
        return why;
      }
      if (fd != root) ::close(fd);
      fd = sub;
      at = next;
    }
    folders.emplace(rel, fd);
    return fd;
  }

  // The file system of the folder rel below dir, open as dirfd.
  Result<dev_t> folderDev(const std::string& dir, int dirfd, const std::string& rel) {
    if (auto it = folderDevs.find(rel); it != folderDevs.end()) return it->second;
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return sysError("stat", shownFolder(dir, rel), errno);
    folderDevs.emplace(rel, st.st_dev);
    return st.st_dev;
  }

  // Marks a fresh ".part" file; says once when this file system cannot.
  void mark(int fd, markState& m, const std::string& shown, detail::sinkNotice& notice) {
    int e = writeMarker(fd, m.tag, 0);
    m.marked = e == 0;
    if (e == ENOTSUP || e == EOPNOTSUPP) {
      notice.say("This folder's file system cannot mark partial files (extended attributes are not "
          "supported), so an interrupted receive will start again from the beginning.");
    } else if (e != 0) {
      notice.say("Cannot mark the partial file " + shown + " (" + errnoText(e) +
          "), so an interrupted receive will start it again from the beginning.");
    }
  }

  // Records count as on the disk, after a flush that covered it.
  static void record(markState& m, int fd, int64_t count) {
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.marked || count <= m.recorded) return;
    if (writeMarker(fd, m.tag, count) == 0) m.recorded = count;
  }

  void enqueue(job j) {
    std::unique_lock<std::mutex> lk(qmu);
    if (workers.empty()) {
      for (size_t k = 0; k < kSyncWorkers; k++) workers.emplace_back([this] { work(); });
    }
    if (j.last && batching && syncFd >= 0) {
      spaceCv.wait(lk, [&] { return batch.size() < kBatchFiles; });
      if (batch.empty()) batchSince = std::chrono::steady_clock::now();
      batch.push_back(std::move(j));
      // A worker starts waiting for the batch to be due with its first file,
      // and is woken again when it is full enough.
      if (!batchRunning && (batch.size() == 1 || batch.size() == kBatchWake)) jobCv.notify_one();
      return;
    }
    spaceCv.wait(lk, [&] { return queue.size() < kSyncQueue; });
    queue.push_back(std::move(j));
    jobCv.notify_one();
  }

  bool idle() const { return queue.empty() && batch.empty() && busy == 0; }

  // Whether the gathered files are to be flushed now.
  bool batchDue() const {
    return batch.size() >= kBatchWake || draining > 0 || stopping ||
           std::chrono::steady_clock::now() - batchSince >= kBatchWait;
  }

  void work() {
    std::unique_lock<std::mutex> lk(qmu);
    for (;;) {
      if (!queue.empty()) {
        job j = std::move(queue.front());
        queue.pop_front();
        busy++;
        spaceCv.notify_all();
        lk.unlock();
        int e = flushOne(j);
        lk.lock();
        if (e != 0 && failed.ok()) failed = flushError(j, e);
      } else if (!batch.empty() && !batchRunning && batchDue()) {
        flushBatch(lk);
      } else if (stopping) {
        return;  // what is left is another worker's batch in flight
      } else {
        if (!batch.empty() && !batchRunning) {
          jobCv.wait_until(lk, batchSince + kBatchWait);
        } else {
          jobCv.wait(lk);
        }
        continue;
      }
      busy--;
      if (idle()) idleCv.notify_all();
    }
  }

  // One file's flush, and its marker after it; 0 or the errno value.
  int flushOne(job& j) {
    int e = ops->syncFile(j.fd->fd, j.shown);
    if (e == 0) done(j);
    j.fd.reset();
    return e;
  }

  // The data of j, up to its count, is on the disk.
  static void done(job& j) {
    record(*j.mark, j.fd->fd, j.count);
    if (j.last) {
      std::lock_guard<std::mutex> mk(j.mark->mu);
      j.mark->synced = true;
    }
  }

  static Error flushError(const job& j, int e) {
    return Error::New("cannot flush " + j.shown + " to the disk: " + errnoText(e));
  }

  // Takes every gathered file and puts them on the disk; lk is held on the
  // way in and out, not during the flushes.
  void flushBatch(std::unique_lock<std::mutex>& lk) {
    std::vector<job> b;
    b.swap(batch);
    batchRunning = true;
    busy++;
    spaceCv.notify_all();
    const int fd = syncFd;
    const dev_t dev = syncDev;
    const std::string shown = syncShown;
    lk.unlock();
    int all = ops->syncFileSystem(fd, shown);
    Error first;
    for (job& j : b) {
      if (all == 0 && j.dev == dev) {
        done(j);
        j.fd.reset();
      } else if (int e = flushOne(j); e != 0 && first.ok()) {
        first = flushError(j, e);
      }
    }
    lk.lock();
    if (all == ENOSYS) batching = false;
    if (!first.ok() && failed.ok()) failed = first;
    batchRunning = false;  // the files gathered meanwhile are this worker's next batch
  }

  // Waits until no flush is queued, gathered or running; the first failure.
  Error drain() override {
    std::unique_lock<std::mutex> lk(qmu);
    draining++;
    jobCv.notify_one();
    idleCv.wait(lk, [&] { return idle(); });
    draining--;
    return failed;
  }
};


// The writable stream that DirSink hands out: the open ".part" file. While
// it writes, it queues a flush every few tens of MiB, after which the
// marker records the count that is on the disk; closing at the end of the
// file queues the last flush, and closing before the end flushes at once
// and records how far the file got.
//
// It also reserves the file's blocks a little ahead of the write position
// without changing the file's length (on file systems that can): writing
// into reserved blocks costs the file system markedly less than allocating
// them page by page. A file closed before its end gives back what was
// reserved beyond its length.
class partFile : public Writer {
 public:
  // fresh: the file was made by this open.
  partFile(posixSink& sink, int fd, dev_t dev, std::shared_ptr<markState> mark, std::string part,
           std::string shown, int64_t pos, int64_t size, bool fresh = false)
      : sink_(sink), fd_(std::make_shared<ownedFd>(fd)), dev_(dev), mark_(std::move(mark)), part_(std::move(part)),
        shown_(std::move(shown)), pos_(pos), reserved_(pos), flushed_(pos), size_(size), reserveTo_(size),
        fresh_(fresh) {}

  // Made by its open, nothing written to it and not closed: closing its
  // handle undoes nothing that a flush would have to keep.
  bool untouched() const { return fresh_ && fd_ && pos_ == 0; }
  void drop() { fd_.reset(); }

  Error Write(ByteView data) override {
    if (!fd_) return Error::New("write " + part_ + ": file already closed");
    int fd = fd_->fd;
    // Nothing is reserved for the write that ends the file: it allocates
    // its blocks in one go anyway (a small file's only write, for one).
    const int64_t end = pos_ + static_cast<int64_t>(data.size());
    if (end > reserved_ && end < size_) reserveAhead();
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write", part_, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
      pos_ += w;
    }
    if (pos_ - flushed_ >= kFlushStep && pos_ < size_) {
      flushed_ = pos_;
      sink_.enqueue({fd_, mark_, shown_, pos_, false, dev_});
    }
    return Error();
  }

  Error Close() override {
    if (!fd_) return Error();
    std::shared_ptr<ownedFd> f = std::move(fd_);
    // Cutting to the same length drops the blocks reserved beyond it.
    if (reserved_ > pos_) (void)::ftruncate(f->fd, static_cast<off_t>(pos_));
    if (pos_ == size_) {
      sink_.enqueue({std::move(f), mark_, shown_, pos_, true, dev_});
      return Error();
    }
    if (int e = sink_.ops->syncFile(f->fd, shown_); e != 0) {
      return Error::New("cannot flush " + shown_ + " to the disk: " + errnoText(e));
    }
    posixSink::record(*mark_, f->fd, pos_);
    return Error();
  }

 private:
  static constexpr int64_t kReserveStep = 32 << 20;

  void reserveAhead() {
#ifdef FALLOC_FL_KEEP_SIZE
    int64_t from = std::max(reserved_, pos_);
    int64_t len = std::min(kReserveStep, reserveTo_ - from);
    if (len <= 0) return;
    if (::fallocate(fd_->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(len)) != 0) {
      reserveTo_ = 0;  // not supported here, or no room: the writes themselves will tell
      return;
    }
    reserved_ = from + len;
#endif
  }

  posixSink& sink_;
  std::shared_ptr<ownedFd> fd_;
  dev_t dev_;  // the file system that holds the file
  std::shared_ptr<markState> mark_;
  std::string part_;   // the ".part" file's path, for messages
  std::string shown_;  // the final name as the user sees it
  int64_t pos_;        // the write position
  int64_t reserved_;   // blocks are reserved up to here
  int64_t flushed_;    // the last flush was queued here
  int64_t size_;       // the file's size in the manifest
  int64_t reserveTo_;  // no reserving beyond here
  const bool fresh_;
};

}  // namespace

Result<detail::WalkEntry> detail::LookAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path, errno);
  WalkEntry e;
  if (S_ISREG(st.st_mode)) {
    e.size = static_cast<int64_t>(st.st_size);
    e.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = WalkEntry::folder;
  } else if (S_ISLNK(st.st_mode)) {
    e.kind = WalkEntry::link;
  } else if (S_ISFIFO(st.st_mode)) {
    e.kind = WalkEntry::pipe;
  } else if (S_ISSOCK(st.st_mode)) {
    e.kind = WalkEntry::socket;
  } else {
    e.kind = WalkEntry::device;
  }
  return e;
}

std::string detail::Unreadable(const std::string& path) {
  // O_NONBLOCK keeps a file under a mandatory lock or a lease from holding
  // the walk up.
  int fd = openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::generic_category().message(errno);
  ::close(fd);
  return std::string();
}

Result<std::vector<std::string>> detail::ListFolder(const std::string& path) {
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
  return names;
}

std::string detail::FolderOf(const std::string& cleaned) { return baseOf(cleaned); }
std::string detail::OfferedName(const std::string& base, const std::string& path) { return relativeTo(base, path); }

std::string CleanLocalPath(const std::string& p) {
  return detail::CleanPath(p, !p.empty() && p[0] == '/' ? 1 : 0, "/", '/');
}

Result<std::unique_ptr<Reader>> FileSource::Open(int index, int64_t offset) {
  if (index < 0 || static_cast<size_t>(index) >= paths_.size()) {
    return Error::New(Sprintf("client: no file with index %d", index));
  }
  const std::string& path = paths_[static_cast<size_t>(index)];
  int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  // A fresh handle reads from 0 already.
  if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return sysError("seek", path, e);
  }
  // Reading ahead pays for a file read in more than one go.
  const protocol::FileEntry& entry = manifest_.Files[static_cast<size_t>(index)];
  if (entry.Size - offset > protocol::kDefaultChunkSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<Reader>(new fdReader(fd, path));
}

PathProbe ProbeBelow(const std::string& dir, const std::string& name) { return PathProber(dir).Probe(name); }

// What the prober knows of one folder below the destination.
struct folderLook {
  int fd = -1;    // open, when it is a folder that can be looked into
  Error blocked;  // a link or not a folder, naming it
};

struct PathProber::impl {
  std::string dir;
  bool opened = false;  // the destination was looked at
  int root = -1;        // and is open, when it exists
  std::map<std::string, folderLook> folders;  // by relative path

  ~impl() {
    closeAll();
    if (root >= 0) ::close(root);
  }

  void closeAll() {
    for (auto& [_, f] : folders) {
      if (f.fd >= 0) ::close(f.fd);
    }
    folders.clear();
  }

  // The folder rel (not empty), looked into from its parent's handle.
  const folderLook& folder(const std::string& rel, int parentFd, const std::string& elem) {
    if (auto it = folders.find(rel); it != folders.end()) return it->second;
    folderLook look;
    struct stat st;
    if (parentFd >= 0 && ::fstatat(parentFd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::string shown = CleanLocalPath(dir + "/" + rel);
      if (S_ISLNK(st.st_mode)) {
        look.blocked = linkInTheWay(shown);
      } else if (!S_ISDIR(st.st_mode)) {
        look.blocked = notAFolder(shown);
      } else {
        look.fd = openBelow(parentFd, elem, O_RDONLY | O_DIRECTORY);
        if (look.fd < 0 && (errno == ELOOP || errno == ENOTDIR)) look.blocked = blockedBy(parentFd, elem, shown);
      }
    }
    return folders.emplace(rel, std::move(look)).first->second;
  }

  static constexpr size_t kMaxFolders = 64;
};

PathProber::PathProber(std::string dir) : impl_(std::make_unique<impl>()) { impl_->dir = std::move(dir); }

PathProber::~PathProber() = default;

PathProbe PathProber::Probe(const std::string& name) {
  PathProbe out;
  impl& p = *impl_;
  if (!p.opened) {
    p.opened = true;
    p.root = openDir(p.dir.c_str());
  }
  if (p.root < 0) return out;  // nothing there yet, or nothing to examine
  std::vector<std::string> elems = elementsOf(name);
  if (elems.empty()) return out;
  // Names come in manifest order, folder by folder: a few handles at once.
  // (Never during a walk, which holds the handles of its folders.)
  if (p.folders.size() >= impl::kMaxFolders) p.closeAll();
  int fd = p.root;
  std::string at;
  for (size_t k = 0; k + 1 < elems.size(); k++) {
    at = joinRel(at, elems[k]);
    const folderLook& f = p.folder(at, fd, elems[k]);
    if (!f.blocked.ok()) {
      out.blocked = f.blocked;
      return out;
    }
    if (f.fd < 0) return out;  // free from here on
    fd = f.fd;
  }
  struct stat st;
  out.exists = ::fstatat(fd, elems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return out;
}

namespace {

// The ".part" file elem in the folder dirfd, opened for writing if it can be
// continued: a regular file of this user that only this name leads to,
// whose marker matches tag and counts at least `least` bytes, and which is
// at least that long. The count, or -1 (fd then closed).
int64_t openHeld(int dirfd, const std::string& elem, const protocol::Digest& tag, int64_t least,
                 int64_t limit, int* fdOut) {
  *fdOut = -1;
  struct stat st;
  if (::fstatat(dirfd, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownRegularFile(st)) return -1;
  int fd = openBelow(dirfd, elem, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat now;
  int64_t count = -1;
  if (::fstat(fd, &now) == 0 && ownRegularFile(now) && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    count = readMarker(fd, tag);
    if (count < least || count > limit || count > static_cast<int64_t>(now.st_size)) count = -1;
  }
  if (count < 0) {
    ::close(fd);
    return -1;
  }
  *fdOut = fd;
  return count;
}


}  // namespace

std::unique_ptr<detail::sinkSystem> detail::newSinkSystem(std::shared_ptr<DurableOps> ops) {
  return std::make_unique<posixSink>(std::move(ops));
}

Result<std::string> detail::absoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Error::New("abs " + dir + ": " + ec.message());
  return CleanLocalPath(abs.string());
}

// On this system "/" is the separator, so the local form is the name.
std::string detail::localForm(const std::string& name) { return name; }
// Not beginning with a separator, and staying below its start.
bool detail::isLocalPath(const std::string& local) {
  return !local.starts_with('/') && detail::StaysBelow(local, "/");
}
std::string detail::joinLocal(const std::string& dir, const std::string& name) { return joinPath(dir, name); }
std::string detail::partElement(const std::string& elem) { return partName(elem); }

int64_t posixSink::held(const std::string& dir, const sinkFile& f, const std::string&, int64_t limit) {
  if (rootMissing) return -1;
  auto root = openRoot(dir, false);
  if (root && *root < 0) rootMissing = true;
  if (!root || *root < 0) return -1;
  // A folder found missing is not looked for again for the next file in it
  // (until a file is opened, which makes folders).
  if (missing.count(f.folder)) return -1;
  auto dirfd = openFolder(dir, f.folder, false);
  if (dirfd && *dirfd < 0) missing.insert(f.folder);
  if (!dirfd || *dirfd < 0) return -1;
  int fd;
  int64_t count = openHeld(*dirfd, f.part, f.mark->tag, 1, limit, &fd);
  if (count >= 0) ::close(fd);
  return count;
}

Result<std::unique_ptr<Writer>> posixSink::open(const std::string& dir, sinkFile& f, const std::string& finalPath,
                                                 int64_t offset, int64_t size, detail::sinkNotice& notice) {
  std::string part = finalPath.substr(0, finalPath.size() - f.elem.size()) + f.part;
  missing.clear();
  rootMissing = false;
  if (auto root = openRoot(dir, true); !root) return root.error();
  auto dirfd = openFolder(dir, f.folder, true);
  if (!dirfd) return dirfd.error();
  markState& mark = *f.mark;

  int fd = -1;
  if (!f.opened && offset > 0) {
    // Continuing what an earlier run left: only what Held vouched for.
    if (offset != f.held || openHeld(*dirfd, f.part, mark.tag, offset, size, &fd) < 0) {
      return Error::New("cannot continue " + f.shown + ": its partial file changed since it was checked");
    }
    std::lock_guard<std::mutex> mk(mark.mu);
    mark.marked = true;
    mark.recorded = offset;
  } else if (!f.opened) {
    // A fresh file: whatever has the name goes (a file of another offer or
    // mode or owner, a link, a pipe), and a new one takes its place.
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY;
    fd = openBelow(*dirfd, f.part, create, 0666);
    if (fd < 0 && errno == EEXIST) {
      if (::unlinkat(*dirfd, f.part.c_str(), 0) != 0 && errno != ENOENT) return sysError("remove", part, errno);
      fd = openBelow(*dirfd, f.part, create, 0666);
    }
    if (fd < 0) return sysError("open", part, errno);
    gained.insert(f.folder);
    {
      std::lock_guard<std::mutex> mk(mark.mu);
      mark.recorded = 0;
      mark.synced = false;
      this->mark(fd, mark, f.shown, notice);
    }
    // Made here, empty and at position 0: a regular file on the file system
    // of the folder that holds it, with nothing to cut or seek.
    auto dev = folderDev(dir, *dirfd, f.folder);
    if (!dev) {
      ::close(fd);
      return dev.error();
    }
    f.opened = true;
    return std::unique_ptr<Writer>(new partFile(*this, fd, *dev, f.mark, std::move(part), f.shown, 0, size, true));
  } else {
    fd = openBelow(*dirfd, f.part, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return sysError("open", part, errno);
    std::lock_guard<std::mutex> mk(mark.mu);
    mark.synced = false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + part + ": not a regular file");
  }
  f.opened = true;
  // Only a file of another length is cut or extended: ext4, for one, takes
  // a cut to zero as a file being replaced and then writes all of it out
  // when it is closed, which would stall the end of every fresh file.
  if (st.st_size != static_cast<off_t>(offset) && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("truncate", part, e);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return sysError("seek", part, e);
  }
  return std::unique_ptr<Writer>(new partFile(*this, fd, st.st_dev, f.mark, std::move(part), f.shown, offset, size));
}


void posixSink::unused(const std::string& dir, sinkFile& f, std::unique_ptr<Writer> w) {
  auto* p = dynamic_cast<partFile*>(w.get());
  if (!p || !p->untouched()) {
    (void)w->Close();
    return;
  }
  p->drop();
  w.reset();
  // The name leads to the file made moments ago, as when it was made: what
  // has it goes, the way a fresh open replaces it.
  if (auto dirfd = openFolder(dir, f.folder, false); dirfd && *dirfd >= 0) {
    (void)::unlinkat(*dirfd, f.part.c_str(), 0);
  }
  f.opened = false;
  std::lock_guard<std::mutex> mk(f.mark->mu);
  f.mark->marked = false;
  f.mark->recorded = 0;
  f.mark->synced = false;
}

Error posixSink::startFinish(const std::string& dir) {
  if (auto root = openRoot(dir, false); !root || *root < 0) {
    return root ? sysError("open", dir, ENOENT) : root.error();
  }
  return Error();
}

Error posixSink::finish(const std::string& dir, sinkFile& f, const std::string& finalPath) {
  std::string part = finalPath.substr(0, finalPath.size() - f.elem.size()) + f.part;
  auto dirfd = openFolder(dir, f.folder, false);
  if (!dirfd) return dirfd.error();
  if (*dirfd < 0) return sysError("rename", part, ENOENT);
  bool synced, marked;
  {
    std::lock_guard<std::mutex> mk(f.mark->mu);
    synced = f.mark->synced;
    marked = f.mark->marked;
  }
  if (!synced || marked) {
    // The marker goes once the data is known to be on the disk; a file
    // that no flush has covered yet is flushed here.
    int fd = openBelow(*dirfd, f.part, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return sysError("open", part, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error::New("open " + part + ": not a regular file");
    }
    int e = synced ? 0 : ops->syncFile(fd, f.shown);
    if (e == 0 && marked) (void)::fremovexattr(fd, kMarkerName);
    ::close(fd);
    if (e != 0) return Error::New("cannot flush " + f.shown + " to the disk: " + errnoText(e));
    std::lock_guard<std::mutex> mk(f.mark->mu);
    f.mark->synced = true;
    f.mark->marked = false;
  }
  if (int e = ops->renameAt(*dirfd, f.part, f.elem, f.shown); e != 0) {
    return Error::New("rename " + part + " " + finalPath + ": " + errnoText(e));
  }
  gained.insert(f.folder);
  return Error();
}

Error posixSink::finishFolders(const std::string& dir) {
  // Every folder that gained an entry, then the folders above the
  // destination that gained one when it was made.
  for (const std::string& rel : gained) {
    std::string shown = CleanLocalPath(dir + "/" + rel);
    auto fd = openFolder(dir, rel, false);
    if (!fd) return fd.error();
    if (*fd < 0) return sysError("open", shown, ENOENT);
    if (int e = ops->syncFolder(*fd, shown); e != 0) {
      return Error::New("cannot flush the folder " + shown + " to the disk: " + errnoText(e));
    }
  }
  gained.clear();
  for (const std::string& made : madeAbove) {
    std::string parent = baseOf(made);
    int fd = openDir(parent.c_str());
    if (fd < 0) return sysError("open", parent, errno);
    int e = ops->syncFolder(fd, parent);
    ::close(fd);
    if (e != 0) return Error::New("cannot flush the folder " + parent + " to the disk: " + errnoText(e));
  }
  madeAbove.clear();
  return Error();
}

}  // namespace tolvek::client
