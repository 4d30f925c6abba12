// The seam between DirSink, which is the same on every system
// (file_sink.cc), and each system's way of writing below the destination
// (files.cc, files_windows.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "client/engine/file_walk.h"
#include "client/engine/files.h"
#include "protocol/records.h"

namespace tolvek::client::detail {

// The marker of one file, shared by its writers (one at a time) and the
// flushes they queued: the count on the disk only grows.
struct markState {
  protocol::Digest tag{};
  bool marked = false;   // the file carries the marker
  std::mutex mu;         // guards recorded and synced, and orders the marker's writes
  int64_t recorded = 0;  // the count the marker holds
  bool synced = false;   // the whole file is on the disk
};

// One accepted file.
struct sinkFile {
  std::string folder;   // relative to the destination, with "/", "" at its top
  std::string elem;     // the last element of the name
  std::string part;     // its ".part" element
  std::string shown;    // the final name as the user sees it: the destination joined with the name
  bool opened = false;  // opened in this run; later opens continue the same file
  int64_t held = 0;     // what Held found from an earlier run
  std::shared_ptr<markState> mark;
};

// Says once, to whoever listens, that interrupted files will start again.
struct sinkNotice {
  std::function<void(const std::string&)> notice;
  bool noticed = false;
  void say(const std::string& sentence) {
    if (noticed) return;
    noticed = true;
    if (notice) notice(sentence);
  }
};

// What each system does on the disk for a DirSink. dir is the destination
// as the user gave it; finalPath the file's absolute final path (local
// form). Called under the sink's lock.
class sinkSystem {
 public:
  virtual ~sinkSystem() = default;
  // Waits until no flush is pending; the first that failed.
  virtual Error drain() { return Error(); }
  // What f's ".part" file from an earlier run holds that its marker vouches
  // for: 1 to limit bytes, or -1.
  virtual int64_t held(const std::string& dir, const sinkFile& f, const std::string& finalPath,
                       int64_t limit) = 0;
  // Opens f's ".part" file and writes from offset on (see DirSink::Open);
  // size is the file's size in the offer.
  virtual Result<std::unique_ptr<Writer>> open(const std::string& dir, sinkFile& f, const std::string& finalPath,
                                               int64_t offset, int64_t size, sinkNotice& notice) = 0;
  // A writer that open handed out for f and that wrote nothing (see
  // DirSink::Unused).
  virtual void unused(const std::string& /*dir*/, sinkFile& /*f*/, std::unique_ptr<Writer> w) { (void)w->Close(); }
  // Before the first rename of Finish.
  virtual Error startFinish(const std::string& /*dir*/) { return Error(); }
  // Puts f's data on the disk, drops its marker and gives it its final name.
  virtual Error finish(const std::string& dir, sinkFile& f, const std::string& finalPath) = 0;
  // After the last rename of Finish: every folder that gained an entry on
  // the disk.
  virtual Error finishFolders(const std::string& /*dir*/) { return Error(); }
};
std::unique_ptr<sinkSystem> newSinkSystem(std::shared_ptr<DurableOps> ops);

// The system's path rules.
// The destination made absolute and cleaned.
Result<std::string> absoluteDir(const std::string& dir);
// A received name (elements separated by "/") in the local form.
std::string localForm(const std::string& name);
// Whether a name in local form is a relative path that stays below its
// start and whose elements can be created here.
bool isLocalPath(const std::string& local);
// The ".part" element of an element.
std::string partElement(const std::string& elem);

}  // namespace tolvek::client::detail
