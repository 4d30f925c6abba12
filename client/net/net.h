// Server access: the share service over HTTP, the control channel and the
// relay transport, all spoken to the rendezvous server.
//
// Every connection does its I/O on the process's one network thread (see
// client/net/io.h); the calls below block the calling thread until their
// operation completes. Every blocking call takes the context first: when it
// ends while the call waits, the connection is closed at once (no closing
// handshake) and the call returns promptly.
//
// Addresses: a base address is scheme "://" host [":" port] with no path,
// "http" or "https". WebSocket addresses replace its leading "http" with "ws"
// ("https" gives "wss"). TLS verifies the server's certificate against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and
// the host name, and sends the host name as SNI. No proxy is used.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "client/net/link.h"
#include "client/engine/transport.h"
#include "protocol/control.h"
#include "protocol/keys.h"

namespace tolvek::client {

// The time limits of the calls below, given to each call that dials (and
// kept by a Control for its writes and pings). The defaults are the
// program's; tests shorten them so that they need not wait.
struct NetTimings {
  Clock::duration open = std::chrono::seconds(15);     // WebSocket opening, all steps
  Clock::duration write = std::chrono::seconds(30);    // a control write whose context has no deadline
  Clock::duration connect = std::chrono::seconds(10);  // TCP connect, all addresses of a name
  Clock::duration tls = std::chrono::seconds(10);      // TLS handshake
  Clock::duration ping = std::chrono::seconds(30);     // keep-alive period
  // Runs on the lookup's own thread before each name lookup (tests make
  // slow lookups with it); empty for none.
  std::function<void(const std::string& host)> beforeLookup = nullptr;
};

// The settings of the HTTP requests of the share service.
struct HttpClient {
  // Time limit of each request, from the start of the connection to the end
  // of the answer's body; zero or less means none.
  Clock::duration Timeout = std::chrono::seconds(30);
};

// What the sender asks of a new share.
struct ShareOptions {
  int64_t MaxReceivers = 1;
  std::chrono::nanoseconds TTL{0};  // zero asks for the server's default
  std::string Password;             // empty: none; never sent to the server
  bool RequireApproval = false;
  std::string Invite;  // empty: none
};

// One share created by this sender. Filled once by CreateShare and never
// changed afterwards; safe to read from any number of threads.
struct Share {
  std::string BaseURL;
  std::string ID;
  std::string SenderToken;
  Bytes Secret;  // the 32-byte link secret
  protocol::Keys Keys;
  std::chrono::system_clock::time_point ExpiresAt;

  // BaseURL "/r/" ID "#" base64url(Secret).
  std::string Link() const;
  // Deletes the share on the server: success only for status 204.
  Error Revoke(const Context& ctx, const HttpClient& http, const NetTimings& timings = {}) const;
};

// Makes a link secret, derives the keys and registers the share with the
// authentication key. Success only for status 201; any other status gives
// decodeError of the answer. A failure to reach the server gives the HTTP
// error ("Post \"URL\": " and the cause).
Result<Share> CreateShare(const Context& ctx, const HttpClient& http, std::string_view baseURL,
                          const ShareOptions& opts, const NetTimings& timings = {});

// The error for an answer whose status was not the expected one: a
// ServerError when the body is a JSON object with a non-empty string "code",
// else "server returned " and the status line ("502 Bad Gateway").
Error decodeError(int status, std::string_view reason, std::string_view body);

// Control and relay messages are written and read as protocol/control.h
// says.
using protocol::ControlMessage;

// What the server grants a receiver on joining.
struct Ticket {
  std::string Peer, Secret;
  bool Approved = false, SenderOnline = false;
  // When the link ends, if the server said so (the unset time otherwise).
  std::chrono::system_clock::time_point ExpiresAt;
};

namespace detail {
class WsConn;
}

// One control connection. Recv from one thread at a time; Send from any
// number of threads (serialised by a write lock); Close from any thread at
// any time. The destructor closes the connection.
class Control {
 public:
  explicit Control(std::shared_ptr<detail::WsConn> ws, NetTimings timings = {});
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Writes msg as one text message under a write deadline: the context's
  // deadline if it has one, else the write limit of its timings (30
  // seconds) from now. When the context ends
  // during the write, the connection is closed and the write fails.
  Error Send(const Context& ctx, ControlMessage msg);
  // The next message. A "closed" message gives a ServerError with its code;
  // a message that is not JSON gives the JSON reader's error (the connection
  // stays open); the end of the context gives its error and closes the
  // connection.
  Result<ControlMessage> Recv(const Context& ctx);
  // Closes the connection at once; pending and later calls fail.
  Error Close();
  // Whether the connection itself has failed or been closed: a read or a
  // write failed on it, or Close was called. A message that could not be
  // decoded, or a "closed" message, leaves it unbroken.
  bool Broken() const { return broken_.load(); }
  // The timings it was dialled with.
  const NetTimings& Timings() const { return timings_; }

 private:
  std::shared_ptr<detail::WsConn> ws_;
  const NetTimings timings_;
  std::mutex writeMu_;
  std::atomic<bool> broken_{false};
};

// Joins the share's control channel as its sender.
Result<std::unique_ptr<Control>> DialSender(const Context& ctx, const Share& share,
                                            const NetTimings& timings = {});

struct ReceiverJoin {
  std::unique_ptr<Control> control;
  Ticket ticket;
};
// Joins a share's control channel as a receiver with the 32-byte
// authentication key; a wrong key is refused with the ServerError "auth".
Result<ReceiverJoin> DialReceiver(const Context& ctx, std::string_view baseURL,
                                  std::string_view shareID, ByteView auth,
                                  const NetTimings& timings = {});

// Sends {"t":"ping"} every ping period of the control's timings (the first
// one a period after the start) until the context ends or a ping cannot be
// sent; then marks itself done in the group. Runs on the calling thread:
// start it as a task.
void keepAlive(const Context& ctx, CompletionGroup& group, Control& control);

// Opens the relay for one receiver ("peer" is the "from" of its relay
// request) and waits for the server to join it with that receiver. A
// "closed" answer gives a ServerError; any other answer than "ready" gives
// "client: unexpected relay reply " and the kind. The Transport carries
// messages of up to 2 MiB and has no write deadline.
Result<std::shared_ptr<Transport>> DialRelaySender(const Context& ctx, const Share& share,
                                                   std::string_view peer,
                                                   const NetTimings& timings = {});
Result<std::shared_ptr<Transport>> DialRelayReceiver(const Context& ctx, std::string_view baseURL,
                                                     std::string_view shareID,
                                                     const Ticket& ticket,
                                                     const NetTimings& timings = {});

}  // namespace tolvek::client
