// Pieces shared by the share service, the control channel and the relay:
// server addresses, TLS settings and the WebSocket connection. Internal to
// the client layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "client/net/net.h"
#include "protocol/control.h"

namespace tolvek::client::detail {

// One server address, split for connecting.
struct Endpoint {
  bool tls = false;
  std::string host;      // without brackets, percent-decoded
  std::string port;      // numeric or service name; the scheme's default if absent
  std::string hostPort;  // the authority's host and port as written (the Host header)
  std::string target;    // path and query, "/" when empty
  std::string url;       // the whole address, for messages
};

// Splits an "http"/"https" address (ws == false) or a "ws"/"wss" one.
Result<Endpoint> parseEndpoint(std::string_view url, bool ws);

// The WebSocket address of a server path: the base address with its leading
// "http" replaced by "ws", followed by path. A base address that does not
// begin with "http" gets "ws" put in front of it whole.
std::string wsAddress(std::string_view baseURL, std::string_view path);

// A time limit for messages: "15s", or "250ms" when not whole seconds.
std::string durationText(Clock::duration d);

// "client: connection closed": a call on a connection closed by Close or by
// the end of a context.
extern const Error& errConnClosed;

enum class MsgType { kText, kBinary };
struct WsMessage {
  MsgType type = MsgType::kText;
  Bytes data;
};

// One WebSocket connection. Its I/O runs on the network thread, or on a
// loop of its own (see dial) that the callers of its methods run while they
// wait. At most one Read and one Write run at a time (further callers
// wait); Close may be called from any thread at any time and more than
// once.
class WsConn {
 public:
  virtual ~WsConn() = default;

  // Writes one text or binary message under the current write deadline.
  // The end of ctx during the write closes the connection and fails the
  // write. A write that cannot finish before the deadline closes the
  // connection and fails with the timeout.
  virtual Error Write(const Context& ctx, ByteView data, bool text) = 0;
  // The next whole message, read into a buffer that starts with the given
  // capacity and grows as needed. The end of ctx during the call closes the
  // connection and gives the context's error.
  virtual Result<WsMessage> Read(const Context& ctx, size_t initialCapacity) = 0;
  // Deadline of the following writes; nullopt removes it.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Largest incoming message in bytes for the following reads; 0 means none.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // Closes the network connection at once, without the closing handshake.
  virtual void Close() = 0;

  // Streaming mode, for the relay: once StartStreaming has been called,
  // Read and Write are no longer used. Messages are read ahead whenever the loop
  // runs (kReadAhead whole messages wait, or more while together they are
  // smaller than kSmallAhead bytes), and written from a queue
  // of at most kSendQueue messages: each Enqueue writes what the socket takes
  // at once, and the rest goes on when the loop next runs, so that neither
  // side of a transfer waits for the socket unless the queue is full. One
  // thread at a time should use a streaming connection (Close aside): its
  // loop runs only while that thread is in one of these calls.
  static constexpr size_t kReadAhead = 2;
  // Small messages are read on past kReadAhead: while the user takes none
  // (a receiver whose question waits for a person), the sender's keep-alives
  // keep coming, and a connection that stopped reading would stop answering
  // the relay's pings, which ends the pair. Each message counts
  // kMessageCost bytes more than its length, for its buffer and its place
  // in the queue, so that a flood of empty messages is bounded as well;
  // 64 KiB holds about four hours of keep-alives.
  static constexpr size_t kSmallAhead = 64 << 10;
  static constexpr size_t kMessageCost = 64;
  static constexpr size_t kSendQueue = 4;
  virtual void StartStreaming() = 0;
  // In bulk (on), a helper thread of the connection's runs its loop, so
  // that the socket's reads and writes go on beside the user's work, and
  // the calls below wait for the helper's handlers; out of bulk (off, the
  // start), the calls run the loop themselves, with no hand-off between
  // threads. Called by the connection's user between the calls below. A
  // connection on the network thread's loop is in bulk for good, with that
  // thread as its helper, and ignores this.
  virtual void SetBulk(bool on) = 0;
  // Copies the messages into the send queue as binary messages, in order,
  // waiting while there is no room for all of them (at most kSendQueue).
  // Messages queued together are written without a pause between them, in
  // as few TCP segments as they fit. A failed earlier write is returned
  // here; the end of ctx while waiting closes the connection.
  virtual Error Enqueue(const Context& ctx, std::span<const ByteView> msgs) = 0;
  // Waits until every queued message has been written to the socket.
  virtual Error Flush(const Context& ctx) = 0;
  // The next message that the read-ahead has read, waiting until `until`
  // at most (none by then gives an empty optional and leaves the connection
  // as it is; time_point::max() waits for good). The end of ctx while
  // waiting closes the connection and gives the context's error.
  virtual Result<std::optional<WsMessage>> TakeUntil(const Context& ctx, Clock::time_point until) = 0;
  // Gives back a buffer that TakeUntil returned, for a later message.
  virtual void Recycle(Bytes buf) = 0;
  // How many messages the read-ahead holds that nobody has taken yet.
  virtual size_t Waiting() = 0;
};

// Opens a WebSocket connection to baseURL + path (see wsAddress), within the
// opening limit of timings and bound to ctx. A refused upgrade gives
// decodeError of the answer (at most the first 1024 bytes of its body).
// With ownLoop, the connection gets a loop of its own instead of the network
// thread's: the calling thread runs it during the opening, and whoever calls
// the connection's methods afterwards runs it while they wait. Nothing
// answers the server in between, which suits a connection that one thread
// keeps busy, as a transfer does.
Result<std::shared_ptr<WsConn>> dial(const Context& ctx, std::string_view baseURL,
                                     std::string_view path, const NetTimings& timings = {},
                                     bool ownLoop = false);

// The write deadline of a control write: the context's, else `limit` from
// now.
Clock::time_point writeDeadline(const Context& ctx, Clock::duration limit);

}  // namespace tolvek::client::detail

namespace tolvek::client::detail {

// Writes msg as one JSON text message under the control write deadline,
// writeLimit from now when ctx has no deadline (a "data" member that is not
// JSON fails before anything is written). A failure of the write itself
// sets *writeFailed when it is given.
Error sendControl(const Context& ctx, WsConn& ws, const protocol::ControlMessage& msg,
                  Clock::duration writeLimit, bool* writeFailed = nullptr);

// Reads the next message into a 512-byte buffer and decodes it; a "closed"
// message gives a ServerError with its code. A failure of the read itself
// (not of the decoding) sets *readFailed when it is given.
Result<protocol::ControlMessage> recvControl(const Context& ctx, WsConn& ws,
                                             bool* readFailed = nullptr);

}  // namespace tolvek::client::detail
