// Receive against a hostile sender over the in-process pipe.
//
// The input is a script that this target plays as the sender: it runs a real
// handshake, then sends records built from the input's bytes (sealed with the
// real cipher, tampered with, or not sealed at all), while Receive runs on
// its own thread into a DirSink in a fresh folder. Receive is checked against
// a small model of the receiving flow, written from the protocol's rules
// rather than from the code under test:
//
//  - it returns by itself, long before its context's deadline, whatever the
//    script does;
//  - it succeeds exactly when the model does; when the model fails, it fails
//    the same way (or with a LocalError, where the file system said no
//    first), and the receive state holds exactly what the model holds;
//  - what it sends back (requests, progress, done, cancel codes) is what the
//    model expects, and the progress callback sees the same counts;
//  - nothing appears outside the destination folder; before Finish every file
//    in it is the ".part" file of an accepted name, holding exactly the bytes
//    received; after a successful Finish the folder holds exactly the
//    manifest's files under their final names, each with its own contents.
//
// Input layout: one header byte (how the sender ends, see Ending), then
// commands, each an opcode byte followed by its operands (see Op). Numbers
// are big-endian; operands cut short by the end of the input read as zero.
// An input plays up to four attempts that share one receive state and one
// DirSink. Every attempt ends with a record of an unknown type, which ends
// the receiver deterministically in every phase but the closing wait, so the
// sender never has to close under a receiver that is still busy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/testing/files.h"
#include "client/engine/files.h"
#include "client/engine/receiver.h"
#include "client/testing/pipe_transport.h"
#include "fuzz/fuzz_check.h"
#include "protocol/handshake.h"
#include "protocol/records.h"

using namespace tolvek;
using namespace tolvek::client;
using namespace tolvek::protocol;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(2);
constexpr size_t kMaxAttempts = 4;
constexpr size_t kMaxDataBytes = 5 << 18;  // pattern bytes per input (1.25 MiB), over all attempts
constexpr uint8_t kTerminator = 0xff;      // a record type that is malformed everywhere

// The timings of the receiver under test. The interval report is pushed out
// of reach so that every report follows from the bytes alone (the 1 MiB rule
// and the end of each file) and a run depends on its input only; the closing
// wait is short so that a sender that never answers costs little.
ReceiveTimings fuzzTimings() {
  ReceiveTimings t;
  t.progressInterval = std::chrono::hours(1);
  t.closingWait = std::chrono::milliseconds(20);
  return t;
}

const Bytes& sessionKey() {
  static const Bytes k(32, 0x5a);
  return k;
}

// ---- Input -----------------------------------------------------------------

class input {
 public:
  input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint64_t num(int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; k++) v = v << 8 | (n_ ? take() : 0);
    return v;
  }
  Bytes bytes(size_t len) {
    len = std::min(len, n_);
    Bytes b(p_, p_ + len);
    p_ += len;
    n_ -= len;
    return b;
  }

 private:
  uint8_t take() {
    n_--;
    return *p_++;
  }
  const uint8_t* p_;
  size_t n_;
};

// How the sender behaves once the receiver has sent its done record.
enum class Ending { answer, close, silent };

// The commands of the script.
enum Op : uint8_t {
  opSealed,    // len:2 plaintext          one sealed record
  opTampered,  // bit:2 len:2 plaintext    sealed, then one bit of it flipped
  opRaw,       // len:2 bytes              sent unsealed
  opManifest,  // frag:1 len:2 text        recManifest fragments of frag bytes (0: one)
  opData,      // index:1 offset:4 len:2   recData of len pattern bytes
  opDataNext,  // index:1 len:2            recData at the sender's own count for index
  opEnd,       // index:1 value:8          recEnd
  opEndAuto,   // index:1                  recEnd with the sender's own count
  opSmall,     // kind:1 ...               ping, done, cancel, types 9 and 10, request, progress
  opFiles,     // frag:1 count:1 then per file len:1 name size:2
               //                          a manifest made by the encoder, in fragments
  opComplete,  // index:1                  the rest of a file as offered, then recEnd;
               //                          index 255: every file not yet done, in order
  opNames,     // frag:1 count:1 then per file pieces:1 piece... size:1
               //                          like opFiles, with names made of a few pieces
               //                          that easily name the same place twice
  opAttempt,   //                          end this attempt; the next one shares the state
};

// Opcode bytes from 250 on end the attempt; the others are taken modulo the
// other commands. A new attempt costs a handshake, so it is made rare.
Op opOf(uint8_t b) { return b >= 250 ? opAttempt : static_cast<Op>(b % opAttempt); }

// One message of an attempt as the sender will put it on the pipe.
struct outMsg {
  enum Kind { sealed, tampered, raw } kind = sealed;
  Bytes data;         // the plaintext (sealed, tampered) or the message (raw)
  uint32_t flip = 0;  // tampered: the bit to flip in the sealed message
};

Bytes plain(uint8_t type, ByteView body = {}) {
  Bytes b{type};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes positionPlain(uint8_t type, uint32_t index, uint64_t value, ByteView rest = {}) {
  Bytes b(kPositionRecordSize);
  PutPosition(b.data(), type, index, value);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// The file bytes at [offset, offset+len) of a file at index: they depend on
// where they sit, so that data at a wrong place shows.
Bytes pattern(uint32_t index, uint64_t offset, size_t len) {
  Bytes b(len);
  for (size_t k = 0; k < len; k++) {
    uint64_t x = (offset + k) * 0x9e3779b97f4a7c15ull + index * 0x632be59bd9b4e019ull;
    b[k] = static_cast<uint8_t>(x >> 56);
  }
  return b;
}

// The pieces of opNames: names built from these collide on disk in every
// way a folder, a file and a ".part" file can.
constexpr std::string_view kNamePieces[] = {"a", "b", ".part", "/", "a.part", "A", "..", "."};

// What the scripted sender knows.
struct senderView {
  // Its own byte count per file index, which opDataNext, opEndAuto and
  // opComplete use; each attempt starts it from what the receiver already
  // holds, as a resuming sender would.
  std::map<uint32_t, uint64_t> count;
  std::vector<bool> done;       // the files the receiver already holds whole
  std::vector<int64_t> sizes;   // of the last manifest sent that parses
  size_t budget = kMaxDataBytes;  // pattern bytes left for the whole input
};

// Reads the commands of one attempt.
std::vector<outMsg> readAttempt(input& in, senderView& sv) {
  std::vector<outMsg> out;
  auto& count = sv.count;
  size_t& budget = sv.budget;
  auto add = [&](Bytes p) { out.push_back(outMsg{outMsg::sealed, std::move(p), 0}); };
  auto data = [&](uint32_t index, uint64_t offset, size_t len) {
    len = std::min(len, budget);
    budget -= len;
    Bytes rest = pattern(index, offset, len);
    add(positionPlain(recData, index, offset, rest));
    count[index] = offset + len;
  };
  // recManifest records of at most frag bytes of text each (0: one record).
  auto fragments = [&](size_t frag, const Bytes& text) {
    if (auto pm = ParseManifest(text)) {
      sv.sizes.clear();
      for (const auto& f : pm->manifest.Files) sv.sizes.push_back(f.Size);
    }
    if (frag == 0) frag = text.size();
    size_t at = 0;
    do {
      size_t n = std::min(frag, text.size() - at);
      Bytes body{static_cast<uint8_t>(at + n < text.size() ? 1 : 0)};
      body.insert(body.end(), text.begin() + at, text.begin() + at + n);
      add(plain(recManifest, body));
      at += n;
    } while (at < text.size());
  };
  while (!in.empty()) {
    const Op op = opOf(static_cast<uint8_t>(in.num(1)));
    switch (op) {
      case opSealed:
        add(in.bytes(in.num(2)));
        break;
      case opTampered: {
        auto bit = static_cast<uint32_t>(in.num(2));
        out.push_back(outMsg{outMsg::tampered, in.bytes(in.num(2)), bit});
        break;
      }
      case opRaw:
        out.push_back(outMsg{outMsg::raw, in.bytes(in.num(2)), 0});
        break;
      case opManifest: {
        size_t frag = in.num(1);
        fragments(frag, in.bytes(in.num(2)));
        break;
      }
      case opFiles:
      case opNames: {
        const bool pieces = op == opNames;
        size_t frag = in.num(1);
        Manifest m;
        m.ID = "fuzz";
        for (size_t n = in.num(1) % (pieces ? 9 : 17); n > 0; n--) {
          FileEntry f;
          if (pieces) {
            for (size_t k = in.num(1) % 4 + 1; k > 0; k--) {
              f.Name += kNamePieces[in.num(1) % std::size(kNamePieces)];
            }
            f.Size = static_cast<int64_t>(in.num(1));
          } else {
            Bytes name = in.bytes(in.num(1));
            f.Name.assign(name.begin(), name.end());
            f.Size = static_cast<int64_t>(in.num(2));
          }
          m.Files.push_back(std::move(f));
        }
        auto text = m.Encode();
        if (text) fragments(frag, Bytes(text->begin(), text->end()));
        break;
      }
      case opData: {
        auto index = static_cast<uint32_t>(in.num(1));
        uint64_t offset = in.num(4);
        data(index, offset, in.num(2));
        break;
      }
      case opDataNext: {
        auto index = static_cast<uint32_t>(in.num(1));
        data(index, count[index], in.num(2));
        break;
      }
      case opEnd: {
        auto index = static_cast<uint32_t>(in.num(1));
        add(positionPlain(recEnd, index, in.num(8)));
        break;
      }
      case opEndAuto: {
        auto index = static_cast<uint32_t>(in.num(1));
        add(positionPlain(recEnd, index, count[index]));
        break;
      }
      case opSmall:
        switch (in.num(1) % 7) {
          case 0: add(plain(recPing)); break;
          case 1: add(plain(recDone)); break;
          case 2: add(plain(recCancel, in.bytes(in.num(1)))); break;
          case 3: add(plain(9)); break;
          case 4: add(plain(10)); break;
          case 5: {
            auto index = static_cast<uint32_t>(in.num(1));
            add(positionPlain(recRequest, index, in.num(4)));
            break;
          }
          default: {
            auto index = static_cast<uint32_t>(in.num(1));
            add(positionPlain(recProgress, index, in.num(4)));
            break;
          }
        }
        break;
      case opComplete: {
        auto complete = [&](uint32_t index) {
          uint64_t size = index < sv.sizes.size() ? static_cast<uint64_t>(sv.sizes[index]) : 0;
          while (count[index] < size && budget > 0) {
            data(index, count[index], std::min<uint64_t>(size - count[index], 65536));
          }
          add(positionPlain(recEnd, index, size));
        };
        auto index = static_cast<uint32_t>(in.num(1));
        if (index != 255) {
          complete(index);
          break;
        }
        for (uint32_t i = 0; i < sv.sizes.size(); i++) {
          if (i >= sv.done.size() || !sv.done[i]) complete(i);
        }
        break;
      }
      case opAttempt:
        return out;
    }
  }
  return out;
}

// ---- Model -----------------------------------------------------------------

// What the receiver holds across attempts, as the model sees it.
struct modelState {
  bool accepted = false;
  Digest digest{};
  std::vector<FileEntry> files;
  std::vector<int64_t> written;
  std::vector<bool> done;
  std::vector<Bytes> contents;  // the bytes of each file written so far
};

struct sentRecord {
  uint8_t type = 0;
  Bytes body;
  bool operator==(const sentRecord& o) const { return type == o.type && body == o.body; }
};

// The end of one attempt as the model predicts it.
struct prediction {
  enum Outcome { success, auth, malformed, cancelled, changed } outcome = success;
  std::string cancelCode;        // cancelled: the sender's code
  std::vector<sentRecord> sent;  // what the receiver sends, in order
};

sentRecord positionRecord(uint8_t type, uint32_t index, int64_t value) {
  Bytes p = positionPlain(type, index, static_cast<uint64_t>(value));
  return sentRecord{type, Bytes(p.begin() + 1, p.end())};
}

sentRecord bodyRecord(uint8_t type, std::string_view text = {}) {
  ByteView b = AsBytes(text);
  return sentRecord{type, Bytes(b.begin(), b.end())};
}

// Reads a position body the way the protocol defines it.
bool readPosition(ByteView body, uint32_t& index, uint64_t& value, ByteView& rest) {
  if (body.size() < kPositionBodySize) return false;
  index = 0;
  value = 0;
  for (size_t k = 0; k < 4; k++) index = index << 8 | body[k];
  for (size_t k = 4; k < 12; k++) value = value << 8 | body[k];
  if (value >> 63) return false;
  rest = body.subspan(kPositionBodySize);
  return true;
}

prediction predict(modelState& m, const std::vector<outMsg>& msgs) {
  prediction p;
  size_t k = 0;
  // Takes the next record: success, or the outcome when it does not
  // authenticate or is empty. The terminator guarantees there is one.
  auto next = [&](uint8_t& type, ByteView& body) -> prediction::Outcome {
    FUZZ_CHECK(k < msgs.size());
    const outMsg& o = msgs[k++];
    if (o.kind != outMsg::sealed) return prediction::auth;
    if (o.data.empty()) return prediction::malformed;
    type = o.data[0];
    body = ByteView(o.data).subspan(1);
    return prediction::success;
  };

  Bytes manifest;
  for (;;) {
    uint8_t type = 0;
    ByteView body;
    if (auto r = next(type, body); r != prediction::success) {
      p.outcome = r;
      return p;
    }
    if (type == recPing) continue;
    if (type != recManifest || body.empty() || manifest.size() + body.size() > kMaxManifestSize) {
      p.outcome = prediction::malformed;
      return p;
    }
    manifest.insert(manifest.end(), body.begin() + 1, body.end());
    if ((body[0] & 1) == 0) break;
  }
  auto parsed = ParseManifest(manifest);
  if (!parsed) {
    p.outcome = prediction::malformed;
    return p;
  }
  if (m.accepted) {
    if (parsed->digest != m.digest) {
      p.sent.push_back(bodyRecord(recCancel, "manifest-changed"));
      p.outcome = prediction::changed;
      return p;
    }
  } else {
    size_t n = parsed->manifest.Files.size();
    m.accepted = true;
    m.digest = parsed->digest;
    m.files = parsed->manifest.Files;
    m.written.assign(n, 0);
    m.done.assign(n, false);
    m.contents.assign(n, Bytes());
  }

  for (size_t i = 0; i < m.files.size(); i++) {
    if (m.done[i]) continue;
    const int64_t size = m.files[i].Size;
    int64_t& written = m.written[i];
    p.sent.push_back(positionRecord(recRequest, static_cast<uint32_t>(i), written));
    int64_t reported = written;
    auto fail = [&](prediction::Outcome o) {
      p.sent.push_back(bodyRecord(recCancel, "receiver-error"));
      p.outcome = o;
      return p;
    };
    for (bool fileDone = false; !fileDone;) {
      uint8_t type = 0;
      ByteView body;
      if (auto r = next(type, body); r != prediction::success) return fail(r);
      uint32_t index = 0;
      uint64_t value = 0;
      ByteView rest;
      switch (type) {
        case recData:
          if (!readPosition(body, index, value, rest) || index != i ||
              value != static_cast<uint64_t>(written) || rest.empty() ||
              rest.size() > static_cast<uint64_t>(size - written)) {
            return fail(prediction::malformed);
          }
          m.contents[i].insert(m.contents[i].end(), rest.begin(), rest.end());
          written += static_cast<int64_t>(rest.size());
          if (written - reported >= kProgressBytes) {
            p.sent.push_back(positionRecord(recProgress, static_cast<uint32_t>(i), written));
            reported = written;
          }
          break;
        case recEnd:
          if (!readPosition(body, index, value, rest) || index != i ||
              value != static_cast<uint64_t>(size) || written != size) {
            return fail(prediction::malformed);
          }
          m.done[i] = true;
          p.sent.push_back(positionRecord(recProgress, static_cast<uint32_t>(i), written));
          fileDone = true;
          break;
        case recCancel:
          p.outcome = prediction::cancelled;
          p.cancelCode = std::string(AsText(body));
          return p;
        case recPing:
        case 9:
        case 10:
          break;
        default:
          return fail(prediction::malformed);
      }
    }
  }
  p.sent.push_back(bodyRecord(recDone));
  return p;
}

// ---- Files -----------------------------------------------------------------

// The folder that holds this process's inputs; nothing may appear in it but
// the folder of the input being run.
// In memory when /dev/shm can be written, else in the temporary folder;
// removed when the process exits.
const std::string& processDir() {
  static const TempDir dir("tolvek-receive-fuzz.", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  FUZZ_CHECK(dir.ok());
  return dir.path();
}

bool readWhole(const std::string& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

struct tree {
  std::set<std::string> files;    // regular files, relative
  std::set<std::string> folders;  // relative
  bool other = false;             // anything else (links, devices, ...)
};

tree listTree(const std::string& root) {
  tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) {
      t.files.insert(rel);
    } else if (fs::is_directory(st)) {
      t.folders.insert(rel);
    } else {
      t.other = true;
    }
  }
  FUZZ_CHECK(!ec);
  return t;
}

// The folders that must exist for a name: every proper prefix.
void addAncestors(const std::string& name, std::set<std::string>& out) {
  for (size_t pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1)) {
    out.insert(name.substr(0, pos));
  }
}

// One input's private folders: root/r1/r2/dest, where only r1, r1/r2 and the
// destination's own tree may appear in root.
struct workspace {
  std::optional<TempDir> dir;
  std::string root;
  std::string dest;
  workspace() : dir(std::in_place, "in.", processDir()) {
    FUZZ_CHECK(dir->ok());
    root = dir->path();
    std::error_code ec;
    fs::create_directories(root + "/r1/r2", ec);
    FUZZ_CHECK(!ec);
    dest = root + "/r1/r2/dest";
  }
  ~workspace() {
    dir.reset();
    std::error_code ec;
    // Nothing may have landed beside the input's own folder.
    FUZZ_CHECK(fs::is_empty(processDir(), ec) && !ec);
  }

  // Everything in root is r1, r1/r2 or lies in the destination; returns the
  // destination's own tree.
  tree destTree() const {
    tree all = listTree(root);
    FUZZ_CHECK(!all.other);
    tree d;
    const std::string prefix = "r1/r2/dest/";
    for (const auto& f : all.files) {
      FUZZ_CHECK(f.compare(0, prefix.size(), prefix) == 0);
      d.files.insert(f.substr(prefix.size()));
    }
    for (const auto& f : all.folders) {
      if (f == "r1" || f == "r1/r2" || f == "r1/r2/dest") continue;
      FUZZ_CHECK(f.compare(0, prefix.size(), prefix) == 0);
      d.folders.insert(f.substr(prefix.size()));
    }
    return d;
  }
};

// Before Finish: only ".part" files of accepted names, each holding exactly
// the bytes received, and only the folders above them.
// Where a file lives until it is finished: its name plus ".part", except
// that a last element too long for that keeps at most 255 bytes: a prefix
// of itself (cut before a continuation byte), "~", the first 8 bytes of its
// SHA-256 in hex and ".part".
std::string partNameOf(const std::string& name) {
  size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string elem = slash == std::string::npos ? name : name.substr(slash + 1);
  if (elem.size() + 5 <= 255) return name + ".part";
  Digest d = SHA256(AsBytes(elem));
  char hex[17];
  for (int k = 0; k < 8; k++) std::snprintf(hex + 2 * k, 3, "%02x", d[k]);
  size_t keep = 255 - 5 - 17;
  while (keep > 0 && (static_cast<uint8_t>(elem[keep]) & 0xC0) == 0x80) keep--;
  return folder + elem.substr(0, keep) + "~" + hex + ".part";
}

void checkPartFiles(const workspace& w, const modelState& m) {
  tree d = w.destTree();
  std::set<std::string> folders;
  std::map<std::string, size_t> parts;
  if (m.accepted) {
    for (size_t i = 0; i < m.files.size(); i++) {
      parts[partNameOf(m.files[i].Name)] = i;
      addAncestors(m.files[i].Name, folders);
    }
  }
  for (const auto& f : d.folders) FUZZ_CHECK(folders.count(f));
  for (const auto& f : d.files) {
    auto it = parts.find(f);
    FUZZ_CHECK(it != parts.end());
    Bytes got;
    FUZZ_CHECK(readWhole(w.dest + "/" + f, got));
    // A file opened but not yet written to is empty.
    FUZZ_CHECK(got == m.contents[it->second]);
  }
  if (m.accepted) {
    for (size_t i = 0; i < m.files.size(); i++) {
      if (m.written[i] > 0 || m.done[i]) FUZZ_CHECK(d.files.count(partNameOf(m.files[i].Name)));
    }
  }
}

// After a successful Finish: the manifest's files under their final names,
// each with its own size and contents, and nothing else.
void checkFinished(const workspace& w, const modelState& m) {
  tree d = w.destTree();
  std::set<std::string> names, folders;
  for (const auto& f : m.files) {
    names.insert(f.Name);
    addAncestors(f.Name, folders);
  }
  FUZZ_CHECK(d.files == names);
  for (const auto& f : d.folders) FUZZ_CHECK(folders.count(f));
  for (size_t i = 0; i < m.files.size(); i++) {
    Bytes got;
    FUZZ_CHECK(readWhole(w.dest + "/" + m.files[i].Name, got));
    FUZZ_CHECK(static_cast<int64_t>(got.size()) == m.files[i].Size);
    FUZZ_CHECK(got == m.contents[i]);
  }
}

// ---- One attempt -----------------------------------------------------------

// A thread that runs one job at a time. The receiver and the sender's reader
// run on two of these for the whole process: starting threads per input
// would cost more than the input itself.
class worker {
 public:
  worker() { std::thread([this] { loop(); }).detach(); }
  void start(std::function<void()> job) {
    std::lock_guard<std::mutex> lk(mu_);
    FUZZ_CHECK(!job_ && !busy_);
    job_ = std::move(job);
    busy_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return job_ != nullptr; });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      job = nullptr;
      std::lock_guard<std::mutex> lk(mu_);
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;
};

worker& receiverThread() {
  static worker* w = new worker();  // never destroyed: its thread outlives main
  return *w;
}
worker& readerThread() {
  static worker* w = new worker();
  return *w;
}

struct attemptResult {
  Error err;
  std::vector<sentRecord> sent;               // what the receiver sent, in order
  std::vector<std::pair<int, int64_t>> calls;  // the progress callback's calls
};

attemptResult runAttempt(const std::vector<outMsg>& msgs, Ending ending, DirSink& sink,
                         receiveState& state) {
  attemptResult res;
  auto pipe = NewPipe();
  std::shared_ptr<Transport> mine = pipe.first;
  std::shared_ptr<Transport> theirs = pipe.second;
  pipe = {};
  const Context ctx = Context::Background().WithTimeout(kDeadline);

  bool returned = false;
  receiverThread().start([&, t = std::move(theirs)]() mutable {
    res.err = Receive(
        ctx, std::move(t), sessionKey(), sink, state,
        [&](int i, int64_t n) { res.calls.emplace_back(i, n); }, fuzzTimings());
    returned = true;
  });

  auto hs = NewHandshake(RoleSender);
  FUZZ_CHECK(hs);
  FUZZ_CHECK(mine->Send(ctx, (*hs)->Hello()).ok());
  auto hello = mine->Recv(ctx);
  FUZZ_CHECK(hello);
  auto cipher = (*hs)->Finish(sessionKey(), *hello);
  FUZZ_CHECK(cipher);
  Cipher& c = **cipher;
  std::mutex sendMu;  // one seal and send at a time, in nonce order

  // Reads everything the receiver sends until it closes; answers its done
  // record as the ending says.
  readerThread().start([&] {
    for (;;) {
      auto msg = mine->Recv(ctx);
      if (!msg) return;
      FUZZ_CHECK(c.Open(*msg).ok());
      FUZZ_CHECK(!msg->empty());
      res.sent.push_back(sentRecord{(*msg)[0], Bytes(msg->begin() + 1, msg->end())});
      if ((*msg)[0] != recDone) continue;
      if (ending == Ending::close) {
        mine->Close();
      } else if (ending == Ending::answer) {
        std::lock_guard<std::mutex> lk(sendMu);
        Bytes done{recDone};
        c.Seal(done);
        (void)mine->Send(ctx, done);
      }
    }
  });

  for (const outMsg& o : msgs) {
    std::lock_guard<std::mutex> lk(sendMu);
    Bytes wire = o.data;
    if (o.kind != outMsg::raw) c.Seal(wire);
    if (o.kind == outMsg::tampered) wire[o.flip / 8 % wire.size()] ^= uint8_t(1u << (o.flip % 8));
    if (!mine->Send(ctx, wire).ok()) break;
  }
  readerThread().wait();
  receiverThread().wait();
  mine->Close();
  FUZZ_CHECK(returned);
  // The receiver ended by itself: every way out of the script lets it.
  FUZZ_CHECK(!ctx.Done());
  return res;
}

// What the receiver may send when a file-system refusal ended it.
bool localErrorEnding(const std::vector<sentRecord>& sent) {
  if (sent.empty() || sent.back().type != recCancel) return false;
  std::string_view code = AsText(sent.back().body);
  return code == "declined" || code == "receiver-error";
}

// After a LocalError that the model could not foresee: the receiver did a
// prefix of what the model did; take its state.
void resync(modelState& m, const receiveState& s) {
  if (!s.accepted) {
    m = modelState();
    return;
  }
  FUZZ_CHECK(m.accepted && s.manifestHash == m.digest);
  FUZZ_CHECK(s.written.size() == m.files.size() && s.done.size() == m.files.size());
  for (size_t i = 0; i < m.files.size(); i++) {
    FUZZ_CHECK(s.written[i] <= m.written[i]);
    FUZZ_CHECK(!s.done[i] || m.done[i]);
    m.written[i] = s.written[i];
    m.done[i] = s.done[i];
    m.contents[i].resize(static_cast<size_t>(s.written[i]));
  }
}

void checkState(const modelState& m, const receiveState& s) {
  FUZZ_CHECK(s.accepted == m.accepted);
  if (!m.accepted) return;
  FUZZ_CHECK(s.manifestHash == m.digest);
  FUZZ_CHECK(s.written == m.written);
  FUZZ_CHECK(s.done == m.done);
  for (size_t i = 0; i < m.files.size(); i++) {
    FUZZ_CHECK(s.written[i] >= 0 && s.written[i] <= m.files[i].Size);
    FUZZ_CHECK(!s.done[i] || s.written[i] == m.files[i].Size);
  }
}

// The progress callback sees exactly the counts sent in progress records.
void checkCallbacks(const attemptResult& r) {
  std::vector<std::pair<int, int64_t>> reported;
  for (const auto& s : r.sent) {
    if (s.type != recProgress) continue;
    uint32_t index = 0;
    uint64_t value = 0;
    ByteView rest;
    FUZZ_CHECK(s.body.size() == kPositionBodySize && readPosition(s.body, index, value, rest));
    reported.emplace_back(static_cast<int>(index), static_cast<int64_t>(value));
  }
  FUZZ_CHECK(reported == r.calls);
}

// RECEIVE_FUZZ_TRACE=1 prints what each attempt did, for reading a corpus.
bool tracing() {
  static const bool on = [] {
    const char* v = getenv("RECEIVE_FUZZ_TRACE");
    return v && *v && *v != '0';
  }();
  return on;
}

const char* outcomeName(prediction::Outcome o) {
  switch (o) {
    case prediction::success: return "success";
    case prediction::auth: return "record failed authentication";
    case prediction::malformed: return "malformed";
    case prediction::cancelled: return "cancelled by the sender";
    case prediction::changed: return "manifest changed";
  }
  return "?";
}

bool sameError(const Error& err, const prediction& p) {
  switch (p.outcome) {
    case prediction::success: return err.ok();
    case prediction::auth: return err.Is(ErrRecordAuth);
    case prediction::malformed: return err.Is(ErrMalformedRecord);
    case prediction::changed: return err.Is(errSenderChanged);
    case prediction::cancelled: {
      const CancelError* c = err.As<CancelError>();
      return c && c->Code == p.cancelCode;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in(data, size);
  const auto ending = static_cast<Ending>(in.num(1) % 3);

  workspace w;
  DirSink sink(w.dest, nullptr);
  receiveState state;
  modelState model;
  senderView sv;
  Error last;
  for (size_t a = 0; a < kMaxAttempts && (a == 0 || !in.empty()); a++) {
    sv.count.clear();
    for (size_t i = 0; i < model.written.size(); i++) {
      sv.count[static_cast<uint32_t>(i)] = static_cast<uint64_t>(model.written[i]);
    }
    sv.done = model.done;
    std::vector<outMsg> msgs = readAttempt(in, sv);
    msgs.push_back(outMsg{outMsg::sealed, Bytes{kTerminator}, 0});

    prediction p = predict(model, msgs);
    auto began = Clock::now();
    attemptResult r = runAttempt(msgs, ending, sink, state);
    if (tracing()) {
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
      std::fprintf(stderr,
                   "attempt %zu (%lld us): %zu records sent, %zu received back; model: %s; "
                   "Receive: %s\n",
                   a + 1, static_cast<long long>(took.count()), msgs.size(), r.sent.size(),
                   outcomeName(p.outcome),
                   r.err.ok() ? "success" : r.err.Message().c_str());
    }
    checkCallbacks(r);
    if (!sameError(r.err, p)) {
      // Only the file system may say no where the model went on.
      FUZZ_CHECK(r.err.As<LocalError>() != nullptr);
      FUZZ_CHECK(localErrorEnding(r.sent));
      resync(model, state);
    } else {
      FUZZ_CHECK(r.sent == p.sent);
    }
    checkState(model, state);
    checkPartFiles(w, model);
    last = r.err;
  }

  if (last.ok()) {
    FUZZ_CHECK(state.accepted);
    for (size_t i = 0; i < state.done.size(); i++) FUZZ_CHECK(state.done[i]);
    // A rename may fail where a folder holds a file's final name; that is a
    // reported failure, and everything stays inside the destination.
    Error finished = sink.Finish();
    if (tracing()) {
      std::fprintf(stderr, "finish: %s\n", finished.ok() ? "ok" : finished.Message().c_str());
    }
    if (finished.ok()) {
      checkFinished(w, model);
    } else {
      (void)w.destTree();
    }
  }
  return 0;
}
