#include "client/engine/receiver.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "client/engine/conn.h"

namespace tolvek::client {

using namespace protocol;

const Error errSenderChanged = Error::New("client: sender now offers different files");

namespace {

// Records passed over while a file arrives: the keep-alive and two numbers
// that this program never sends.
bool skippedDuringFile(uint8_t typ) { return typ == recPing || typ == 9 || typ == 10; }

// Joins the manifest fragments (pings between them are passed over) and
// parses the whole.
Result<ParsedManifest> recvManifest(const Context& ctx, conn& ch) {
  Bytes buf;
  for (;;) {
    auto r = ch.recv(ctx);
    if (!r) return r.error();
    if (r->typ == recPing) {
      ch.recycle(std::move(*r));
      continue;
    }
    ByteView body = r->body();
    if (r->typ != recManifest || body.empty() || buf.size() + body.size() > kMaxManifestSize) {
      return ErrMalformedRecord;
    }
    buf.insert(buf.end(), body.begin() + 1, body.end());
    bool last = (body[0] & 1) == 0;
    ch.recycle(std::move(*r));
    if (last) break;
  }
  return ParseManifest(buf);
}

// The final progress report of a finished file, held back while another
// file follows, so that it leaves together with the next record: one
// hand-off to the network per file instead of two.
struct heldReport {
  bool held = false;
  uint32_t index = 0;
  int64_t count = 0;

  // Sends the held report, if any, and then the record of `type` with the
  // given body, together.
  Error sendWith(const Context& ctx, conn& ch, PositionRecord next) {
    if (!held) return ch.send(ctx, next.buf, next.size);
    held = false;
    PositionRecord report(recProgress, index, static_cast<uint64_t>(count));
    return ch.sendTogether(ctx, report.buf, report.size, next.buf, next.size);
  }
  // Sends a cancel record, after the held report if any.
  void cancel(const Context& ctx, conn& ch, std::string_view code) {
    if (held) {
      held = false;
      PositionRecord report(recProgress, index, static_cast<uint64_t>(count));
      if (!ch.send(ctx, report.buf, report.size).ok()) return;
    }
    if (ch.sendBody(ctx, recCancel, AsBytes(code)).ok()) (void)ch.flush(ctx);
  }
};

// One file, from state.written[i] to its end.
class fileReceiver {
 public:
  // afterRequest runs once the file's request has left, while its data
  // travels.
  fileReceiver(conn& ch, receiveState& state, uint32_t i, const FileEntry& f,
               const std::function<void(int, int64_t)>& onProgress, const ReceiveTimings& timings,
               heldReport& held, bool moreFiles, std::function<void()> afterRequest)
      : ch_(ch),
        state_(state),
        i_(i),
        f_(f),
        onProgress_(onProgress),
        timings_(timings),
        held_(held),
        moreFiles_(moreFiles),
        afterRequest_(std::move(afterRequest)) {}

  // Receives the file into what the sink opened for it.
  Error run(const Context& ctx, Result<std::unique_ptr<Writer>> opened) {
    if (!opened) return NewLocalError(opened.error());
    std::unique_ptr<Writer> w = std::move(*opened);
    Error err = receive(ctx, *w);
    Error cerr = w->Close();
    if (err.ok() && !cerr.ok()) {
      state_.done[i_] = false;
      return NewLocalError(cerr);
    }
    return err;
  }

 private:
  Error receive(const Context& ctx, Writer& w) {
    int64_t& written = state_.written[i_];
    if (Error err = held_.sendWith(ctx, ch_, PositionRecord(recRequest, i_, static_cast<uint64_t>(written)));
        !err.ok()) {
      return err;
    }
    if (afterRequest_) afterRequest_();
    lastAt_ = Clock::now();
    lastCount_ = written;
    conn::inBulk bulk(ch_, f_.Size - written > conn::kBulkBytes);
    for (;;) {
      auto r = ch_.recv(ctx);
      if (!r) return r.error();
      // The buffer goes back to the transport when this record is done.
      ScopeExit give([&] { ch_.recycle(std::move(*r)); });
      switch (r->typ) {
        case recData: {
          auto pos = Position(r->body());
          if (!pos || pos->index != i_ || static_cast<int64_t>(pos->value) != written ||
              pos->rest.empty() || static_cast<int64_t>(pos->rest.size()) > f_.Size - written) {
            return ErrMalformedRecord;
          }
          if (Error err = w.Write(pos->rest); !err.ok()) return NewLocalError(err);
          written += static_cast<int64_t>(pos->rest.size());
          if (written - lastCount_ >= kProgressBytes ||
              Clock::now() - lastAt_ >= timings_.progressInterval) {
            if (Error err = reportProgress(ctx); !err.ok()) return err;
          }
          break;
        }
        case recEnd: {
          auto pos = Position(r->body());
          if (!pos || pos->index != i_ || static_cast<int64_t>(pos->value) != f_.Size ||
              written != f_.Size) {
            return ErrMalformedRecord;
          }
          state_.done[i_] = true;
          if (!moreFiles_) return reportProgress(ctx);
          lastAt_ = Clock::now();
          lastCount_ = written;
          if (onProgress_) onProgress_(static_cast<int>(i_), written);
          held_ = {true, i_, written};
          return Error();
        }
        case recCancel:
          return NewCancelError(std::string(AsText(r->body())));
        default:
          if (skippedDuringFile(r->typ)) break;
          return ErrMalformedRecord;
      }
    }
  }

  Error reportProgress(const Context& ctx) {
    int64_t written = state_.written[i_];
    lastAt_ = Clock::now();
    lastCount_ = written;
    if (onProgress_) onProgress_(static_cast<int>(i_), written);
    return ch_.sendPosition(ctx, recProgress, i_, static_cast<uint64_t>(written));
  }

  conn& ch_;
  receiveState& state_;
  const uint32_t i_;
  const FileEntry& f_;
  const std::function<void(int, int64_t)>& onProgress_;
  const ReceiveTimings& timings_;
  heldReport& held_;
  const bool moreFiles_;  // another file is requested after this one
  const std::function<void()> afterRequest_;
  Clock::time_point lastAt_;
  int64_t lastCount_ = 0;
};

}  // namespace

Error Receive(const Context& ctx, std::shared_ptr<Transport> t, ByteView session, Sink& sink,
              receiveState& state, std::function<void(int, int64_t)> onProgress,
              ReceiveTimings timings) {
  Context dctx = ctx.WithCancel();
  ScopeExit stop([&dctx, &transport = *t] {
    dctx.Cancel();
    transport.Close();
  });

  auto ch = handshake(dctx, t, RoleReceiver, session);
  if (!ch) return ch.error();
  conn& channel = **ch;
  heldReport held;

  auto pm = recvManifest(dctx, channel);
  if (!pm) return pm.error();
  const Manifest& m = pm->manifest;

  if (state.accepted) {
    if (pm->digest != state.manifestHash) {
      held.cancel(dctx, channel, "manifest-changed");
      return errSenderChanged;
    }
  } else {
    // The sink may ask a person, who may take minutes to answer. Meanwhile
    // the connection's helper runs its I/O, so that it keeps answering the
    // relay's keep-alive pings and is still there for the first request.
    Error err;
    {
      conn::inBulk answering(channel, true);
      err = sink.Accept(m);
    }
    if (!err.ok()) {
      held.cancel(dctx, channel, "declined");
      return NewLocalError(err);
    }
    state.accepted = true;
    state.manifestHash = pm->digest;
    state.written.assign(m.Files.size(), 0);
    state.done.assign(m.Files.size(), false);
    // What an earlier run of the same offer left safely on the sink's disk
    // is asked for from where it stopped, not again.
    for (size_t i = 0; i < m.Files.size(); i++) {
      int64_t held = sink.Held(static_cast<int>(i), m.Files[i]);
      state.written[i] = std::clamp<int64_t>(held, 0, m.Files[i].Size);
    }
  }

  std::vector<uint32_t> todo;  // the files still to fetch, in manifest order
  for (size_t i = 0; i < m.Files.size(); i++) {
    if (!state.done[i]) todo.push_back(static_cast<uint32_t>(i));
  }
  auto open = [&](uint32_t i) { return sink.Open(static_cast<int>(i), m.Files[i], state.written[i]); };
  // Each file after the first is opened while the one before it travels,
  // so that a small file's request leaves as soon as the file before it has
  // ended. One opened ahead and not reached goes back to the sink unused.
  std::optional<Result<std::unique_ptr<Writer>>> ahead;
  uint32_t aheadIndex = 0;
  ScopeExit giveBack([&] {
    if (ahead && *ahead) sink.Unused(static_cast<int>(aheadIndex), std::move(**ahead));
  });
  for (size_t t = 0; t < todo.size(); t++) {
    const uint32_t i = todo[t];
    Result<std::unique_ptr<Writer>> opened = ahead ? std::move(*ahead) : open(i);
    ahead.reset();
    std::function<void()> afterRequest;
    if (t + 1 < todo.size()) {
      afterRequest = [&, next = todo[t + 1]] {
        ahead.emplace(open(next));
        aheadIndex = next;
      };
    }
    // The last file still to fetch sends its own final report.
    fileReceiver fr(channel, state, i, m.Files[i], onProgress, timings, held, t + 1 < todo.size(),
                    std::move(afterRequest));
    if (Error err = fr.run(dctx, std::move(opened)); !err.ok()) {
      if (!err.As<CancelError>() && !dctx.Done()) held.cancel(dctx, channel, "receiver-error");
      return err;
    }
  }

  if (Error err = channel.sendBody(dctx, recDone); !err.ok()) return Error();
  // Every file is done: wait a little for the sender's answer, then go.
  Context wait = dctx.WithTimeout(timings.closingWait);
  for (;;) {
    auto r = channel.recv(wait);
    if (!r || r->typ == recDone) break;
    channel.recycle(std::move(*r));
  }
  return Error();
}

}  // namespace tolvek::client
