#include "client/engine/sender.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/scope_exit.h"
#include "client/engine/conn.h"
#include "protocol/records.h"

namespace tolvek::client {

using namespace protocol;

namespace {

// The file gave fewer bytes than its manifest size.
const Error errFileShrank = Error::New("client: file is shorter than offered");

// Head and seal room of a data record: type, index, offset, then the 16-byte tag.
constexpr size_t kDataHead = kPositionRecordSize;
constexpr size_t kRecordSpare = kPositionRecordSize + kTagSize;

// The buffer of the records sent, reused for every one. The file's bytes are
// read to a 64-byte boundary, just after the record's head: the kernel copies
// a file into an unaligned destination several times slower (1 GiB from
// tmpfs: 0.17 s aligned, 0.76 s at the head's 13 bytes past a boundary).
class recordBuf {
 public:
  explicit recordBuf(size_t chunk) : store_(chunk + kRecordSpare + kAlign) {
    uintptr_t data = reinterpret_cast<uintptr_t>(store_.data()) + kDataHead;
    rec_ = store_.data() + (kAlign - data % kAlign) % kAlign;
  }
  // Room for chunk + kRecordSpare bytes.
  uint8_t* data() { return rec_; }
  uint8_t& operator[](size_t i) { return rec_[i]; }

 private:
  static constexpr size_t kAlign = 64;
  Bytes store_;
  uint8_t* rec_;
};

// The manifest in fragments of at most chunk bytes, built in buf (which has
// room for chunk + 2 + 16 bytes).
Error sendManifest(const Context& ctx, conn& ch, const Manifest& m, size_t chunk, recordBuf& buf) {
  auto enc = m.Encode();
  if (!enc) return enc.error();
  const std::string& b = *enc;
  size_t off = 0;
  do {
    size_t n = std::min(b.size() - off, chunk);
    buf[0] = recManifest;
    buf[1] = off + n < b.size() ? 1 : 0;
    if (n) std::memcpy(buf.data() + 2, b.data() + off, n);
    if (Error err = ch.send(ctx, buf.data(), n + 2); !err.ok()) return err;
    off += n;
  } while (off < b.size());
  return Error();
}

// The state of one sending transfer; it belongs to the sending task alone,
// which also reads what the receiver sends: between files it waits for the
// next record (or the keep-alive time), during a file it takes what has
// come after each data record and waits only when the window is full.
class sendLoop {
 public:
  sendLoop(conn& ch, Source& source, size_t chunk, std::function<void(int, int64_t)> onProgress, recordBuf& buf,
           const SendTimings& timings)
      : ch_(ch),
        source_(source),
        files_(source.Manifest().Files),
        chunk_(chunk),
        onProgress_(std::move(onProgress)),
        buf_(buf),
        maxWindow_(std::max(timings.maxWindow, timings.minWindow)),
        window_(timings.minWindow) {}

  Error run(const Context& ctx, std::chrono::milliseconds pingInterval) {
    Clock::time_point nextTick = Clock::now() + pingInterval;
    for (;;) {
      auto r = nextRecord(ctx, nextTick);
      if (!r) return r.error();
      if (!*r) {
        if (Error perr = ch_.sendBody(ctx, recPing); !perr.ok()) return perr;
        // Ticks missed while a file was being sent collapse into this one.
        Clock::time_point now = Clock::now();
        while (nextTick <= now) nextTick += pingInterval;
        continue;
      }
      auto [done, herr] = handle(ctx, (*r)->typ, (*r)->body(), false);
      if (done || !herr.ok()) return herr;
      ch_.recycle(std::move(**r));
    }
  }

 private:
  // The next record other than a keep-alive, waiting until `until` at most
  // (none by then: an empty optional).
  Result<std::optional<record>> nextRecord(const Context& ctx, Clock::time_point until) {
    for (;;) {
      auto r = ch_.recvUntil(ctx, until);
      if (!r || !*r || (*r)->typ != recPing) return r;
      ch_.recycle(std::move(**r));
    }
  }

  std::pair<bool, Error> handle(const Context& ctx, uint8_t typ, ByteView body, bool sending) {
    switch (typ) {
      case recRequest: {
        auto pos = Position(body);
        if (!pos || sending || pos->index >= files_.size() ||
            static_cast<int64_t>(pos->value) > files_[pos->index].Size) {
          return {false, ErrMalformedRecord};
        }
        return {false, sendFile(ctx, pos->index, static_cast<int64_t>(pos->value))};
      }
      case recProgress: {
        auto pos = Position(body);
        if (!pos || pos->index >= files_.size()) return {false, ErrMalformedRecord};
        int64_t count = static_cast<int64_t>(pos->value);
        if (sending && pos->index == current_ && count > acked_) acknowledged(count);
        if (onProgress_) onProgress_(static_cast<int>(pos->index), count);
        return {false, Error()};
      }
      case recDone: {
        // The answer is the last record: it must leave before the close.
        Error err = ch_.sendBody(ctx, recDone);
        if (err.ok()) err = ch_.flush(ctx);
        return {true, err};
      }
      case recCancel:
        return {false, NewCancelError(std::string(AsText(body)))};
      default:
        return {false, ErrMalformedRecord};
    }
  }

  Error sendFile(const Context& ctx, uint32_t index, int64_t offset) {
    const int64_t size = files_[index].Size;
    auto opened = source_.Open(static_cast<int>(index), offset);
    if (!opened) {
      cancel(ctx, "read-error");
      return opened.error();
    }
    std::unique_ptr<Reader> rd = std::move(*opened);
    ScopeExit closeReader([&] { (void)rd->Close(); });
    current_ = index;
    acked_ = offset;
    flights_.clear();
    conn::inBulk bulk(ch_, size - offset > conn::kBulkBytes);
    uint8_t* data = buf_.data() + kDataHead;
    while (offset < size) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(chunk_)));
      for (size_t got = 0; got < n;) {
        auto r = rd->Read(data + got, n - got);
        Error rerr = !r ? r.error() : (*r == 0 ? errFileShrank : Error());
        if (!rerr.ok()) {
          cancel(ctx, "file-changed");
          return rerr;
        }
        got += *r;
      }
      PutPosition(buf_.data(), recData, index, static_cast<uint64_t>(offset));
      offset += static_cast<int64_t>(n);
      if (offset == size) {
        // The last data record and the end record leave together; what the
        // receiver sent meanwhile is served by the loop between files.
        PositionRecord end(recEnd, index, static_cast<uint64_t>(size));
        return ch_.sendTogether(ctx, buf_.data(), kDataHead + n, end.buf, end.size);
      }
      if (Error err = ch_.send(ctx, buf_.data(), kDataHead + n); !err.ok()) return err;
      sent(offset);
      // Serve what the receiver has sent; wait only when the window is full.
      for (;;) {
        bool full = offset - acked_ >= window_;
        auto r = nextRecord(ctx, full ? Clock::time_point::max() : Clock::time_point::min());
        if (!r) return r.error();
        if (!*r) break;
        // A done record here has been answered; the file still goes on.
        if (Error herr = handle(ctx, (*r)->typ, (*r)->body(), true).second; !herr.ok()) return herr;
        ch_.recycle(std::move(**r));
      }
    }
    return ch_.sendPosition(ctx, recEnd, index, static_cast<uint64_t>(size));
  }

  // Best effort: a failure of the send is not this transfer's error.
  void cancel(const Context& ctx, std::string_view code) {
    if (ch_.sendBody(ctx, recCancel, AsBytes(code)).ok()) (void)ch_.flush(ctx);
  }

  // A data record that ends at `end` has been handed to the channel. Every
  // 64 KiB or more a mark is kept, to be timed when a report covers it.
  void sent(int64_t end) {
    if (!flights_.empty() && end - flights_.back().end < kMarkEvery) return;
    flights_.push_back({end, Clock::now(), acked_});
  }

  // The receiver reports `count` bytes of the current file written, more
  // than before. The newest mark it covers gives one sample: the time since
  // that data was sent, and the bytes delivered in that time.
  void acknowledged(int64_t count) {
    bool sample = false;
    mark m;
    while (!flights_.empty() && flights_.front().end <= count) {
      m = flights_.front();
      flights_.pop_front();
      sample = true;
    }
    acked_ = count;
    if (!sample || window_ >= maxWindow_) return;
    Clock::duration took = Clock::now() - m.at;
    if (took <= Clock::duration::zero()) return;
    if (took < minRtt_) minRtt_ = took;
    double rate = static_cast<double>(count - m.ackedAt) / std::chrono::duration<double>(took).count();
    double inFlight = rate * std::chrono::duration<double>(minRtt_).count();
    if (2 * inFlight > static_cast<double>(window_)) {
      window_ = std::min(maxWindow_, static_cast<int64_t>(2 * inFlight));
    }
  }

  static constexpr int64_t kMarkEvery = 65536;
  struct mark {
    int64_t end = 0;  // the file offset just past the data record
    Clock::time_point at;
    int64_t ackedAt = 0;  // the receiver's count when it was sent
  };

  conn& ch_;
  Source& source_;
  const std::vector<FileEntry>& files_;
  const size_t chunk_;
  const std::function<void(int, int64_t)> onProgress_;
  recordBuf& buf_;
  uint32_t current_ = 0;
  int64_t acked_ = 0;
  // Flow control: marks of the current file's data not yet reported, the
  // shortest report time seen on this connection, and the window.
  std::deque<mark> flights_;
  Clock::duration minRtt_ = Clock::duration::max();
  const int64_t maxWindow_;
  int64_t window_;
};

}  // namespace

Error Send(const Context& ctx, std::shared_ptr<Transport> t, ByteView session, Source& source,
           SendOptions opts, SendTimings timings) {
  Context dctx = ctx.WithCancel();
  // The way out: cancel the derived context, then close the transport. (The
  // keep-alive is a deadline of the sending task's own wait, so there is no
  // timer left to stop.)
  ScopeExit stop([&] {
    dctx.Cancel();
    t->Close();
  });

  size_t chunk = static_cast<size_t>(opts.ChunkSize > 0 ? opts.ChunkSize : kDefaultChunkSize);
  auto ch = handshake(dctx, t, RoleSender, session);
  if (!ch) return ch.error();
  conn& channel = **ch;

  recordBuf buf(chunk);
  if (Error err = sendManifest(dctx, channel, source.Manifest(), chunk, buf); !err.ok()) return err;

  sendLoop loop(channel, source, chunk, std::move(opts.Progress), buf, timings);
  return loop.run(dctx, timings.pingInterval);
}

}  // namespace tolvek::client
