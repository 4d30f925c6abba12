// Transport: the message pipe to the other peer.
//
// Message boundaries and order are preserved. One task at a time calls Send
// and Recv (or RecvUntil), Flush and Recycle: a transport may run its
// connection's I/O in those calls, and only in them. Close may be called at
// any time, from any thread, more than once; pending and later calls fail.
// When the context of a pending call ends, the pipe is closed and the call
// returns promptly (Recv with the context's error, Send with its write's
// failure); the pipe is unusable afterwards. No message over 2 MiB can be
// received.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/wire.h"

namespace tolvek::client {

// The largest message a Transport must carry.
using protocol::kMaxMessageSize;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Close() = 0;
  // The next whole message; it belongs to the caller.
  Result<Bytes> Recv(const Context& ctx) {
    auto m = RecvUntil(ctx, Clock::time_point::max());
    if (!m) return m.error();
    if (!*m) return Error::New("client: transport gave up waiting with no deadline");
    return std::move(**m);
  }
  // The next whole message as Recv gives it, but waiting only until
  // `until`: when none has come by then, gives none (an empty optional) and
  // the pipe stays usable. An `until` already past takes only a message that
  // is there; time_point::max() waits as Recv does.
  virtual Result<std::optional<Bytes>> RecvUntil(const Context& ctx, Clock::time_point until) = 0;
  // Delivers msg as one message; returns once it is handed to the network,
  // after which the caller may reuse the bytes.
  virtual Error Send(const Context& ctx, ByteView msg) = 0;

  // Sends each message as Send would, in order; a transport that can hands
  // them to the network together.
  virtual Error SendAll(const Context& ctx, std::span<const ByteView> msgs) {
    for (ByteView m : msgs) {
      if (Error err = Send(ctx, m); !err.ok()) return err;
    }
    return Error();
  }
  // Waits until every message sent so far has left this process, so that a
  // Close right after loses none of them. A transport whose Send writes
  // through has nothing to wait for.
  virtual Error Flush(const Context&) { return Error(); }
  // Gives back a buffer that Recv returned, so that a later message can be
  // read into it instead of a new allocation. Optional for the caller.
  virtual void Recycle(Bytes) {}
  // A long run of large messages begins (on) or has ended (off), such as
  // the records of a file of many chunks: a transport that runs its I/O in
  // its caller's calls may run it beside the caller meanwhile, on a thread
  // of its own, where the bytes outweigh the hand-offs between threads.
  // Optional for the caller.
  virtual void Bulk(bool) {}
};

}  // namespace tolvek::client
