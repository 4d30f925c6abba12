// The POSIX side of the file helpers that the command line uses directly.
#include <sys/stat.h>

#include "client/engine/files.h"

namespace tolvek::client {

// A POSIX file system tells names apart byte for byte.
NameFold FileNameFold() { return {}; }

bool LocalPathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tolvek::client
