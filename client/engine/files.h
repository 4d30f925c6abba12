// Local files: where sent files come from and where received files go.
//
// The transfer flows never touch the file system themselves: the sending
// flow reads through a Source, the receiving flow writes through a Sink.
// FileSource offers the files and folders named on the command line;
// DirSink writes into a destination folder, each file under its final name
// plus ".part" until Finish gives every file its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/records.h"

namespace tolvek::client {

// A readable, closable stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: the count read, 0 at the end of the file.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// A writable, closable stream.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Error Write(ByteView data) = 0;
  virtual Error Close() = 0;
};

// Where sent files come from. Safe for several transfers at once.
class Source {
 public:
  virtual ~Source() = default;
  // The offer; it does not change.
  virtual const protocol::Manifest& Manifest() const = 0;
  // A reader positioned at offset of the file at index.
  virtual Result<std::unique_ptr<Reader>> Open(int index, int64_t offset) = 0;
};

// Where received files go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Agrees to receive the manifest, or refuses it with an error.
  virtual Error Accept(const protocol::Manifest& m) = 0;
  // A writer that writes the file at index from offset on; whatever the sink
  // held beyond offset is discarded.
  virtual Result<std::unique_ptr<Writer>> Open(int index, const protocol::FileEntry& entry,
                                               int64_t offset) = 0;
  // Bytes of an accepted file that the sink already holds safely from an
  // earlier run and can continue from; 0 when it holds none it can trust.
  virtual int64_t Held(int /*index*/, const protocol::FileEntry& /*entry*/) { return 0; }
  // Gives back a writer that Open handed out and that nothing was written
  // with, for a file whose turn did not come after all (the transfer ended
  // first): the sink may undo what that Open made.
  virtual void Unused(int /*index*/, std::unique_ptr<Writer> w) { (void)w->Close(); }
};

// What the walk of NewFileSource found and left out of the offer.
struct Skipped {
  int64_t links = 0, pipes = 0, devices = 0, sockets = 0;
  // Folders that hold no file at all (a folder that holds only empty
  // folders counts once).
  int64_t emptyFolders = 0;
  bool any() const { return links || pipes || devices || sockets || emptyFolders; }
};

// The files named on the command line. Read only once made.
class FileSource : public Source {
 public:
  const protocol::Manifest& Manifest() const override { return manifest_; }
  // Opens the file afresh for each call.
  Result<std::unique_ptr<Reader>> Open(int index, int64_t offset) override;
  // The local path of each file, parallel to Manifest().Files.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  friend Result<std::shared_ptr<FileSource>> NewFileSource(const std::vector<std::string>& paths,
                                                           Skipped* skipped);
  // Sorts the entries by name in ascending byte order, paths alongside.
  void byName();
  protocol::Manifest manifest_;
  std::vector<std::string> paths_;
};

// "client: nothing to send"
extern const Error errNothingToSend;

// An error kind: the offer would hold one name twice, or a name both as a
// file and as a folder of another file. Each clash names the offered name
// and the local paths that would arrive under it.
struct NameClashes {
  struct Clash {
    std::string name;
    std::vector<std::string> paths;
    bool folder = false;  // the second path needs `name` as a folder
  };
  std::vector<Clash> clashes;
};
// The names of m (files parallel to paths) that would arrive twice, or as a
// file and as a folder at once; empty when there are none.
NameClashes FindClashes(const protocol::Manifest& m, const std::vector<std::string>& paths);
// How a folder tells names apart: the form two names share when the file
// system takes them for the same name. An empty fold compares exactly.
using NameFold = std::function<std::string(std::string_view)>;
// The fold of this system's file systems: on Windows letter case is ignored
// with the system's own upper-case table (one UTF-16 unit to one, as the
// file system does it); elsewhere names are compared exactly (empty).
NameFold FileNameFold();
// Refuses an offer that cannot land in one folder without one file taking
// another's place: two names that fold to the same name, or a name that is a
// file and also, folded, a folder on the way to another file.
Error RefuseClashingNames(const protocol::Manifest& m, const NameFold& fold);

// An error kind: regular files that cannot be opened for reading, with the
// system's reason for each.
struct Unreadable {
  std::vector<std::pair<std::string, std::string>> files;  // path, reason
};

// Walks each named path (symbolic links are not followed; folders in lexical
// order, depth first) and offers every regular file found, named relative to
// the folder that holds the named path. A walk error is returned unchanged;
// files that cannot be opened for reading give an Unreadable error, names
// that would arrive twice a NameClashes error; no regular file at all gives
// errNothingToSend. What was left out is counted in *skipped (when given),
// also when the call fails.
Result<std::shared_ptr<FileSource>> NewFileSource(const std::vector<std::string>& paths,
                                                  Skipped* skipped = nullptr);

// The calls that make received files durable and give them their final
// names. Each returns 0 or an errno value; `path` names the file or folder in
// messages. Tests replace them to see their order or to make them fail.
class DurableOps {
 public:
  virtual ~DurableOps() = default;
  // Flushes a file's data to the device.
  virtual int syncFile(int fd, const std::string& path);
  // Flushes a folder's entries to the device.
  virtual int syncFolder(int fd, const std::string& path);
  // Flushes everything written to the file system that holds fd (a handle
  // opened before the data was written) to the device, and says whether
  // any of it failed to get there since fd was opened: one call for many
  // finished files. ENOSYS where the system has no such call or cannot say.
  virtual int syncFileSystem(int fd, const std::string& path);
  // Renames from to to, both in the folder dirfd.
  virtual int renameAt(int dirfd, const std::string& from, const std::string& to, const std::string& path);
};

// How one offered name looks below a destination folder, walked from a
// handle on the folder, one element at a time, never through a link.
struct PathProbe {
  bool exists = false;  // something (a file, a folder, a link) has the full name
  Error blocked;        // a folder element is a link or not a folder: why, naming the path
};
// dir is the destination as the user gave it (it may itself be a link); a
// destination that does not exist yet holds nothing.
PathProbe ProbeBelow(const std::string& dir, const std::string& name);

// ProbeBelow for many names below one destination: what it learnt of a
// folder (missing, blocked, or open) serves every later name in it, so that
// an offer of many files in few folders costs a look at each folder and one
// at each file, not a walk from the destination for every name. For one
// check of an offer, not for holding: it keeps folders open while it lives.
class PathProber {
 public:
  explicit PathProber(std::string dir);
  ~PathProber();
  PathProber(const PathProber&) = delete;
  PathProber& operator=(const PathProber&) = delete;

  PathProbe Probe(const std::string& name);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Writes into the folder dir. Accept checks every name and creates nothing;
// Open creates the folders and the ".part" file; Finish renames.
//
// Everything below dir is reached from a handle on dir, one element at a
// time, never through a link. A ".part" file is created afresh the first
// time a file is opened, unless it carries this program's marker for the
// same offer, and then it continues from the count the marker says is on
// the disk. Every file is flushed to the device when its last byte is in
// (on worker threads, while the next files arrive; finished files together,
// with one flush of the destination's file system where the system can),
// and Finish returns only when every file and every folder that gained an
// entry is on the disk.
class DirSink : public Sink {
 public:
  // confirm may be empty; an error from it refuses the manifest unchanged.
  // ops may be null: the real system calls.
  DirSink(std::string dir, std::function<Error(const protocol::Manifest&)> confirm,
          std::shared_ptr<DurableOps> ops = nullptr);
  ~DirSink() override;
  DirSink(const DirSink&) = delete;
  DirSink& operator=(const DirSink&) = delete;

  // Where the offer comes from (the share's identifier), part of the marker
  // that a later run checks before it continues a ".part" file.
  void setOrigin(std::string origin);
  // Called at most once, with a sentence, when this file system cannot keep
  // the marker, so that a later run would start again from zero.
  void setNotice(std::function<void(const std::string&)> notice);

  // "client: refusing unsafe path %q" for a name that is not clean or not a
  // local path; a sentence naming the path for a name that would pass
  // through a link or a non-folder below dir.
  Error Accept(const protocol::Manifest& m) override;
  // What a ".part" file from an earlier run holds that can be continued.
  int64_t Held(int index, const protocol::FileEntry& entry) override;
  // Opens the ".part" file and writes from offset on: a fresh file (0666
  // less the umask) at the first open of a file, unless offset is what Held
  // found; later opens cut it to offset. Missing folders are made (0755).
  Result<std::unique_ptr<Writer>> Open(int index, const protocol::FileEntry& entry,
                                       int64_t offset) override;
  // A ".part" file that this Open made afresh goes again; one that goes on
  // from an earlier run stays as it was.
  void Unused(int index, std::unique_ptr<Writer> w) override;
  // Waits for every file to be on the disk, renames every ".part" file to
  // its final name, in manifest order, replacing an existing file or link
  // (never following it), then flushes every folder that gained an entry.
  // Stops at the first failure.
  Error Finish();

  // What the ".part" files hold on the disk for a later run to continue
  // (waits for pending flushes first).
  struct Kept {
    int64_t bytes = 0;
    int files = 0;
  };
  Kept kept();

  const std::string& dir() const { return dir_; }
  // The final absolute path of each accepted file; empty before Accept.
  std::vector<std::string> finalPaths();

  struct impl;

 private:
  const std::string dir_;
  const std::function<Error(const protocol::Manifest&)> confirm_;
  std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
  std::unique_ptr<impl> impl_;
};

// Lexical cleaning of a local path: repeated separators collapsed, "."
// dropped, ".." resolved against the element before it, no trailing
// separator; "." for an empty result.
std::string CleanLocalPath(const std::string& p);

// Whether something exists at the local path, without following a link at
// its end (a dangling link exists).
bool LocalPathExists(const std::string& path);

}  // namespace tolvek::client
