// The seam between the offer, which is the same on every system
// (file_source.cc), and each system's walk of its own file system
// (files.cc, files_windows.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "client/files.h"
#include "protocol/records.h"

namespace tolvek::client::detail {

// What one walk gathers besides the offer.
struct WalkNotes {
  Skipped skipped;
  Unreadable unreadable;
  int64_t others() const { return skipped.links + skipped.pipes + skipped.devices + skipped.sockets; }
};

// One named path of the command line, already cleaned by CleanLocalPath:
// every regular file at or below it is appended to m.Files and to paths,
// named relative to the folder that holds the named path. Symbolic links
// are not followed; folders are walked in lexical order, depth first. What
// is left out is counted in notes; a walk error is returned unchanged.
Error WalkNamedPath(const std::string& cleaned, protocol::Manifest& m, std::vector<std::string>& paths,
                    WalkNotes& notes);

}  // namespace tolvek::client::detail
