// The seam between the offer, which is the same on every system
// (file_source.cc), and each system's walk of its own file system
// (files.cc, files_windows.cc); and the path cleaning that both systems
// share (local_path.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/engine/files.h"
#include "protocol/records.h"

namespace tolvek::client::detail {

// What one walk gathers besides the offer.
struct WalkNotes {
  Skipped skipped;
  Unreadable unreadable;
  int64_t others() const { return skipped.links + skipped.pipes + skipped.devices + skipped.sockets; }
};

// What one entry of the walk is, looked at without following a link.
struct WalkEntry {
  enum Kind { regular, folder, link, pipe, socket, device } kind = regular;
  int64_t size = 0;      // of a regular file, in bytes
  int64_t modified = 0;  // of a regular file, in milliseconds since 1970-01-01 00:00 UTC
};

// Each system's side of the walk. path is a cleaned local path.
// The entry at path ("lstat PATH: reason" when it cannot be looked at).
Result<WalkEntry> LookAt(const std::string& path);
// Why the regular file at path cannot be opened for reading; empty when it can.
std::string Unreadable(const std::string& path);
// The names in the folder at path, "." and ".." left out, in no order
// ("open PATH: reason", "readdirent PATH: reason").
Result<std::vector<std::string>> ListFolder(const std::string& path);
// The folder that holds a cleaned path: everything before its last element.
std::string FolderOf(const std::string& cleaned);
// The offered name of path below base: relative, elements joined with "/".
std::string OfferedName(const std::string& base, const std::string& path);
// dir and name joined with the separator ("." and roots kept as they are).
std::string joinLocal(const std::string& dir, const std::string& name);

// The lexical cleaning behind each system's CleanLocalPath. The first
// rootLength bytes of p are its root, kept with each separator in it written
// as sep; a root that ends in sep stops "..". The rest is split at any of
// the separators; empty elements and "." are dropped, ".." takes away the
// element before it (or stays, at the start of a path without such a root),
// and what is left is joined with sep after the root. "." for an empty
// result.
std::string CleanPath(std::string_view p, size_t rootLength, std::string_view separators, char sep);
// Whether p, split at any of the separators, is not empty and stays below
// its start: no ".." climbs above it. elementOK, when given, must accept
// every element that is not empty, "." or "..". Whether p has a root is the
// caller's to check.
bool StaysBelow(std::string_view p, std::string_view separators,
                bool (*elementOK)(std::string_view) = nullptr);

// One named path of the command line, already cleaned by CleanLocalPath:
// every regular file at or below it is appended to m.Files and to paths,
// named relative to the folder that holds the named path. Symbolic links
// are not followed; folders are walked in lexical order, depth first. What
// is left out is counted in notes; a walk error is returned unchanged.
Error WalkNamedPath(const std::string& cleaned, protocol::Manifest& m, std::vector<std::string>& paths,
                    WalkNotes& notes);

}  // namespace tolvek::client::detail
