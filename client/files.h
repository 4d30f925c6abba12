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

// Writes into the folder dir. Accept checks every name and creates nothing;
// Open creates the folders and the ".part" file; Finish renames.
class DirSink : public Sink {
 public:
  // confirm may be empty; an error from it refuses the manifest unchanged.
  DirSink(std::string dir, std::function<Error(const protocol::Manifest&)> confirm);

  // "client: refusing unsafe path %q" for a name that is not clean or not a
  // local path.
  Error Accept(const protocol::Manifest& m) override;
  // Opens final path + ".part" (0644), sets its length to exactly offset and
  // writes from there; missing folders are made (0755).
  Result<std::unique_ptr<Writer>> Open(int index, const protocol::FileEntry& entry,
                                       int64_t offset) override;
  // Renames every ".part" file to its final name, in manifest order,
  // replacing an existing file; stops at the first failure.
  Error Finish();

  const std::string& dir() const { return dir_; }
  // The final absolute path of each accepted file; empty before Accept.
  std::vector<std::string> finalPaths();

 private:
  const std::string dir_;
  const std::function<Error(const protocol::Manifest&)> confirm_;
  std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
};

// Lexical cleaning of a local path: repeated separators collapsed, "."
// dropped, ".." resolved against the element before it, no trailing
// separator; "." for an empty result.
std::string cleanLocalPath(const std::string& p);

}  // namespace tolvek::client
