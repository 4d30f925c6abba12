// The offer of the files named on the command line, the same on every
// system; each system walks its own file system (detail::WalkNamedPath).
#include <openssl/rand.h>

#include <algorithm>
#include <numeric>

#include "base/scope_exit.h"
#include "base/text.h"
#include "client/file_walk.h"
#include "client/files.h"

namespace tolvek::client {

const Error errNothingToSend = Error::New("client: nothing to send");

// Files and paths_ are parallel: entry i of one describes entry i of the other. Sorting a list of
// indexes and applying it to both keeps the pairs together; names b, a give the order 1, 0.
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
  // Each index occurs once in order, so no entry is moved from twice.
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
  detail::WalkNotes notes;
  // Declared after notes, so it runs while notes still exists, and on the error returns below too:
  // the caller gets the counts even when the offer fails.
  ScopeExit tell([&] {
    if (skipped) *skipped = notes.skipped;
  });
  for (const auto& p : paths) {
    if (Error err = detail::WalkNamedPath(CleanLocalPath(p), src->manifest_, src->paths_, notes); !err.ok()) {
      return err;
    }
  }
  if (!notes.unreadable.files.empty()) {
    // These are references into notes.unreadable, so the message has to be built before the move
    // below.
    const auto& [path, reason] = notes.unreadable.files.front();
    std::string msg = "cannot read " + path + ": " + reason;
    return Error::Of(std::move(notes.unreadable), std::move(msg));
  }
  // Checked before sorting, so a clash lists its paths in the order they were walked.
  if (NameClashes c = findClashes(src->manifest_, src->paths_); !c.clashes.empty()) {
    std::string msg = "client: the name " + c.clashes.front().name + " would be offered twice";
    return Error::Of(std::move(c), std::move(msg));
  }
  // Reached only when nothing was unreadable; a folder holding just unreadable files gets that
  // error instead.
  if (src->manifest_.Files.empty()) return errNothingToSend;
  src->byName();
  return src;
}

}  // namespace tolvek::client
