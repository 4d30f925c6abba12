// The offer of the files named on the command line, the same on every
// system; each system looks at its own file system (file_walk.h).
#include <openssl/rand.h>

#include <algorithm>
#include <numeric>

#include "base/scope_exit.h"
#include "base/text.h"
#include "client/engine/file_walk.h"
#include "client/engine/files.h"

namespace tolvek::client {

// Builds a manifest and a parallel list of local paths, where entry i of one belongs to entry i of
// the other. NewFileSource walks the named paths in turn into the same two lists and notes, then
// refuses unreadable files, clashing names and an empty offer, in that order, and sorts last. A
// failed look or listing ends the whole walk, while an unreadable file is only noted, so that one
// error carries all of them.
const Error errNothingToSend = Error::New("client: nothing to send");

// Sorts indexes first, then moves both lists by them, so a path keeps the index of its entry,
// which Open relies on. Names b, a give the order 1, 0.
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

namespace {

// Every regular file at or below path, named relative to base.
Error walk(const std::string& path, const std::string& base, protocol::Manifest& m,
           std::vector<std::string>& paths, detail::WalkNotes& notes) {
  auto entry = detail::LookAt(path);
  if (!entry) return entry.error();
  Skipped& s = notes.skipped;
  switch (entry->kind) {
    case detail::WalkEntry::regular: {
      // Found now rather than by a receiver halfway through: a file that
      // cannot be read.
      if (std::string why = detail::Unreadable(path); !why.empty()) {
        notes.unreadable.files.emplace_back(path, std::move(why));
        return Error();
      }
      protocol::FileEntry e;
      e.Name = detail::OfferedName(base, path);
      e.Size = entry->size;
      e.Modified = entry->modified;
      m.Files.push_back(std::move(e));
      paths.push_back(path);
      return Error();
    }
    case detail::WalkEntry::link:
      s.links++;
      return Error();
    case detail::WalkEntry::pipe:
      s.pipes++;
      return Error();
    case detail::WalkEntry::socket:
      s.sockets++;
      return Error();
    case detail::WalkEntry::device:
      s.devices++;
      return Error();
    case detail::WalkEntry::folder:
      break;
  }
  // Unreadable files, links, pipes, sockets and devices count as content, so a folder holding only
  // one of these is not reported as empty.
  const size_t filesBefore = m.Files.size() + notes.unreadable.files.size();
  const int64_t othersBefore = notes.others();
  const int64_t emptyBefore = notes.skipped.emptyFolders;
  auto names = detail::ListFolder(path);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    if (Error err = walk(detail::joinLocal(path, n), base, m, paths, notes); !err.ok()) return err;
  }
  // Nothing at all below this folder: one empty folder, however many empty
  // folders it holds.
  if (m.Files.size() + notes.unreadable.files.size() == filesBefore && notes.others() == othersBefore) {
    // Set from the count before the listing, not added to the current one: with 0 before and two
    // empty subfolders, the count stands at 2 here and goes back to 1.
    notes.skipped.emptyFolders = emptyBefore + 1;
  }
  return Error();
}

}  // namespace

Error detail::WalkNamedPath(const std::string& cleaned, protocol::Manifest& m, std::vector<std::string>& paths,
                            WalkNotes& notes) {
  return walk(cleaned, FolderOf(cleaned), m, paths, notes);
}

Result<std::shared_ptr<FileSource>> NewFileSource(const std::vector<std::string>& paths, Skipped* skipped) {
  uint8_t id[16];
  if (RAND_bytes(id, sizeof id) != 1) return Error::New("client: system random source failed");
  auto src = std::shared_ptr<FileSource>(new FileSource());
  src->manifest_.ID = Base64URLEncode(ByteView(id, sizeof id));
  detail::WalkNotes notes;
  // Runs on every return below, so the caller gets the counts gathered so far after a failure too.
  ScopeExit tell([&] {
    if (skipped) *skipped = notes.skipped;
  });
  for (const auto& p : paths) {
    if (Error err = detail::WalkNamedPath(CleanLocalPath(p), src->manifest_, src->paths_, notes); !err.ok()) {
      return err;
    }
  }
  if (!notes.unreadable.files.empty()) {
    // These refer into notes.unreadable, so the message is built before that is moved away.
    const auto& [path, reason] = notes.unreadable.files.front();
    std::string msg = "cannot read " + path + ": " + reason;
    return Error::Of(std::move(notes.unreadable), std::move(msg));
  }
  if (NameClashes c = FindClashes(src->manifest_, src->paths_); !c.clashes.empty()) {
    std::string msg = "client: the name " + c.clashes.front().name + " would be offered twice";
    return Error::Of(std::move(c), std::move(msg));
  }
  if (src->manifest_.Files.empty()) return errNothingToSend;
  // Walk order is not name order: folder a is walked before file a.txt, yet a.txt sorts before a/x
  // because "." is less than "/".
  src->byName();
  return src;
}

}  // namespace tolvek::client
