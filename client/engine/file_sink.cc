// DirSink, the same on every system: which names it accepts, the files'
// state across runs, and the order of the final renames. What happens on
// the disk is each system's own (detail::sinkSystem).
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "client/engine/file_sink.h"
#include "client/engine/files.h"
#include "client/engine/part_marker.h"
#include "protocol/path.h"

namespace tolvek::client {

struct DirSink::impl {
  std::string origin;
  detail::sinkNotice notice;
  std::vector<detail::sinkFile> files;  // guarded by the sink's mu_
  std::unique_ptr<detail::sinkSystem> sys;
};

namespace {

std::string joinRel(const std::string& folder, const std::string& elem) {
  return folder.empty() ? elem : folder + "/" + elem;
}

}  // namespace

DirSink::DirSink(std::string dir, std::function<Error(const protocol::Manifest&)> confirm,
                 std::shared_ptr<DurableOps> ops)
    : dir_(std::move(dir)), confirm_(std::move(confirm)), impl_(std::make_unique<impl>()) {
  impl_->sys = detail::newSinkSystem(ops ? std::move(ops) : std::make_shared<DurableOps>());
}

DirSink::~DirSink() = default;

void DirSink::setOrigin(std::string origin) {
  std::lock_guard<std::mutex> lk(mu_);
  impl_->origin = std::move(origin);
}

void DirSink::setNotice(std::function<void(const std::string&)> notice) {
  std::lock_guard<std::mutex> lk(mu_);
  impl_->notice.notice = std::move(notice);
}

Error DirSink::Accept(const protocol::Manifest& m) {
  if (confirm_) {
    if (Error err = confirm_(m); !err.ok()) return err;
  }
  auto root = detail::absoluteDir(dir_);
  if (!root) return root.error();
  const std::string shownDir = dir_.empty() ? "." : dir_;
  std::vector<std::string> finals;
  std::vector<detail::sinkFile> files;
  finals.reserve(m.Files.size());
  files.reserve(m.Files.size());
  for (const auto& f : m.Files) {
    std::string local = detail::localForm(f.Name);
    auto cleaned = protocol::CleanPath(f.Name);
    if (!cleaned || *cleaned != f.Name || !detail::isLocalPath(local)) {
      return Error::New("client: refusing unsafe path " + Quote(f.Name));
    }
    finals.push_back(detail::joinLocal(*root, local));
    detail::sinkFile file;
    size_t slash = f.Name.rfind('/');
    file.folder = slash == std::string::npos ? "" : f.Name.substr(0, slash);
    file.elem = slash == std::string::npos ? f.Name : f.Name.substr(slash + 1);
    file.part = detail::partElement(file.elem);
    file.shown = CleanLocalPath(detail::joinLocal(shownDir, local));
    files.push_back(std::move(file));
  }
  if (Error err = RefuseClashingNames(m, FileNameFold()); !err.ok()) return err;
  PathProber prober(dir_);
  for (const auto& f : m.Files) {
    if (PathProbe p = prober.Probe(f.Name); !p.blocked.ok()) return p.blocked;
  }
  (void)impl_->sys->drain();
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < files.size(); i++) {
    files[i].mark = std::make_shared<detail::markState>();
    files[i].mark->tag = detail::markerTag(impl_->origin, m.Files[i]);
  }
  impl_->files = std::move(files);
  paths_ = std::move(finals);
  return Error();
}

int64_t DirSink::Held(int index, const protocol::FileEntry& entry) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index < 0 || static_cast<size_t>(index) >= impl_->files.size()) return 0;
  detail::sinkFile& f = impl_->files[static_cast<size_t>(index)];
  if (f.opened) return 0;
  f.held = 0;
  int64_t count = impl_->sys->held(dir_, f, paths_[static_cast<size_t>(index)], entry.Size);
  if (count < 0) return 0;
  f.held = count;
  return count;
}

Result<std::unique_ptr<Writer>> DirSink::Open(int index, const protocol::FileEntry& entry, int64_t offset) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index < 0 || static_cast<size_t>(index) >= paths_.size()) {
    return Error::New(Sprintf("client: no accepted file with index %d", index));
  }
  if (offset < 0) return Error::New(Sprintf("client: negative offset %lld", static_cast<long long>(offset)));
  return impl_->sys->open(dir_, impl_->files[static_cast<size_t>(index)], paths_[static_cast<size_t>(index)],
                          offset, entry.Size, impl_->notice);
}

void DirSink::Unused(int index, std::unique_ptr<Writer> w) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index < 0 || static_cast<size_t>(index) >= impl_->files.size()) {
    (void)w->Close();
    return;
  }
  impl_->sys->unused(dir_, impl_->files[static_cast<size_t>(index)], std::move(w));
}

Error DirSink::Finish() {
  std::lock_guard<std::mutex> lk(mu_);
  if (Error err = impl_->sys->drain(); !err.ok()) return err;
  if (paths_.empty()) return Error();
  if (Error err = impl_->sys->startFinish(dir_); !err.ok()) return err;
  auto& files = impl_->files;
  // Files are renamed in manifest order, except that a file whose final name
  // is another file's ".part" name ("x.part" offered beside "x") waits until
  // that other file has been renamed: renaming it first would replace the
  // other file's data before it reached its own name. Such chains only get
  // longer (x, x.part, x.part.part, ...), so this always ends. Names are
  // matched as the file system matches them: where letter case is ignored,
  // "X.PART" offered beside "x" is x's ".part" file.
  const NameFold fold = FileNameFold();
  auto key = [&](std::string rel) { return fold ? fold(rel) : rel; };
  auto partPath = [&](size_t i) { return key(joinRel(files[i].folder, files[i].part)); };
  auto finalPath = [&](size_t i) { return key(joinRel(files[i].folder, files[i].elem)); };
  std::unordered_map<std::string, size_t> byPart;
  byPart.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++) byPart.emplace(partPath(i), i);
  std::vector<bool> renamed(files.size(), false);
  for (size_t first = 0; first < files.size(); first++) {
    // The chain of files that must go before `first`, innermost last.
    std::vector<size_t> chain{first};
    for (size_t i = first;;) {
      auto it = byPart.find(finalPath(i));
      if (it == byPart.end() || renamed[it->second] || it->second == first) break;
      i = it->second;
      chain.push_back(i);
    }
    for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
      if (renamed[*k]) continue;
      if (Error err = impl_->sys->finish(dir_, files[*k], paths_[*k]); !err.ok()) return err;
      renamed[*k] = true;
    }
  }
  return impl_->sys->finishFolders(dir_);
}

DirSink::Kept DirSink::kept() {
  (void)impl_->sys->drain();
  std::lock_guard<std::mutex> lk(mu_);
  Kept k;
  for (const auto& f : impl_->files) {
    int64_t n;
    if (f.opened) {
      std::lock_guard<std::mutex> mk(f.mark->mu);
      n = f.mark->marked ? f.mark->recorded : 0;
    } else {
      n = f.held;
    }
    if (n > 0) {
      k.bytes += n;
      k.files++;
    }
  }
  return k;
}

std::vector<std::string> DirSink::finalPaths() {
  std::lock_guard<std::mutex> lk(mu_);
  return paths_;
}

}  // namespace tolvek::client
