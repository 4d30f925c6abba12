// Network internals of tolvek-server, included only by the server's own .cc
// files: the shared core, the stream types, and the connection handlers that
// listener.cc dispatches to.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/legs.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/registry.h"

namespace tolvek::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Completion token that gives errors as values: auto [ec, n] = co_await ...
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Pairs relay connections; defined in relay.cc.
class RelayHub {
 public:
  virtual ~RelayHub() = default;
  // Answers every relay connection still waiting for its other side with
  // "closed" and `code`.
  virtual void EndWaiting(const std::string& code) = 0;
};
std::unique_ptr<RelayHub> NewRelayHub();

// The WebSocket path on which the nodes of a cluster link their relay legs;
// refused unless the node has a cluster secret.
inline constexpr std::string_view kNodeLinkPath = "/internal/v1/ws/leg";

// What every connection handler shares.
struct Core {
  Core(const Options& o, std::shared_ptr<Registry> reg, std::vector<Network> trustedProxies)
      : opts(o),
        registry(std::move(reg)),
        origins(static_cast<int>(o.ipv4Prefix), static_cast<int>(o.ipv6Prefix), std::move(trustedProxies)),
        conns(o.maxConnsPerAddr, o.maxConnsPerPrefix, o.maxConns),
        relays(NewRelayHub()) {}

  const Options opts;
  std::shared_ptr<Registry> registry;
  // Shared with the other nodes of a cluster; null on a lone node, whose
  // relay legs always meet here.
  std::shared_ptr<LegDirectory> legs;
  std::string advertise;  // HOST:PORT of this node for the others
  // For the links to other nodes when this node serves TLS. The nodes
  // authenticate each other with the cluster secret, not with certificates,
  // which name the service rather than a node's own address.
  std::optional<asio::ssl::context> linkTls;
  Metrics metrics;
  OriginRules origins;
  ConnectionLimiter conns;
  RateLimiter creates;  // per address and per prefix
  std::unique_ptr<RelayHub> relays;
  std::atomic<bool> draining{false};
};

// One accepted TCP connection's identity and its place in the limits.
struct Peer {
  std::string addr;  // the client's address, for the log
  Origin origin;     // the client as the limits count it
  std::unique_ptr<ConnectionLimiter::Slot> slot;
  bool viaProxy = false;  // from a trusted proxy: each request names its client
};

// Routes an ordinary HTTP request (http.cc); `from` is the request's client.
HttpResponse HandleHttp(Core& core, const HttpRequest& req, const Origin& from);
// A refusal: the status and the body {"code":code}.
HttpResponse Refusal(Core& core, http::status status, std::string_view code, unsigned version);
// For a WebSocket upgrade request: the refusal to send, or nullopt to accept.
std::optional<HttpResponse> CheckUpgrade(Core& core, const HttpRequest& req);
// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);

// A stream that first gives back bytes already read from `Next` (what the
// HTTP reader took in beyond an upgrade request: a client may send its
// first WebSocket frame in the same segment), then reads from `Next`.
template <class Next>
class ReplayStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  ReplayStream(Next next, beast::flat_buffer&& early) : next_(std::move(next)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The bytes read from the client but not yet given to the reader.
  beast::flat_buffer TakeEarly() { return std::move(early_); }

  // Counts the bytes given to the reader from now on, until StopCounting.
  void CountReads() {
    counting_ = true;
    delivered_ = 0;
  }
  size_t StopCounting() {
    counting_ = false;
    return delivered_;
  }

  // While muted, writes succeed at once and send nothing: for bringing a new
  // WebSocket stream over a connection whose handshake has been done.
  void Mute(bool on) { muted_ = on; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (early_.size() == 0) {
            if (!counting_) {
              next_.async_read_some(b, std::move(handler));
              return;
            }
            // The handler keeps its executor, allocator and cancellation.
            auto ex = asio::get_associated_executor(handler, next_.get_executor());
            auto alloc = asio::get_associated_allocator(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            next_.async_read_some(
                b, asio::bind_cancellation_slot(
                       slot, asio::bind_allocator(
                                 alloc, asio::bind_executor(ex, [this, h = std::move(handler)](
                                                                    beast::error_code ec, size_t n) mutable {
                                   delivered_ += n;
                                   std::move(h)(ec, n);
                                 }))));
            return;
          }
          size_t n = asio::buffer_copy(b, early_.data());
          early_.consume(n);
          if (early_.size() == 0) early_ = beast::flat_buffer();  // give the memory back
          if (counting_) delivered_ += n;
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), beast::error_code(), n));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!muted_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), beast::error_code(), asio::buffer_size(b)));
        },
        token, buffers);
  }

 private:
  Next next_;
  beast::flat_buffer early_;
  size_t delivered_ = 0;
  bool counting_ = false;
  bool muted_ = false;
};

template <class Next>
void teardown(beast::role_type role, ReplayStream<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, ReplayStream<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<ReplayStream<PlainStream>>;
using TlsWs = websocket::stream<ReplayStream<TlsStream>>;

// The WebSocket handlers; they own the stream from here on.
template <class Stream>
asio::awaitable<void> RunControl(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer);
template <class Stream>
asio::awaitable<void> RunRelay(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer);
// Another node's link to a relay leg waiting here.
template <class Stream>
asio::awaitable<void> RunLegLink(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer);

// Closes the TCP socket under a stream at once.
inline void CloseSocket(PlainStream& s) {
  beast::error_code ec;
  s.socket().close(ec);
}
inline void CloseSocket(TlsStream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
}
template <class Next>
void CloseSocket(ReplayStream<Next>& s) {
  CloseSocket(s.next_layer());
}
template <class Stream>
void CloseSocket(websocket::stream<Stream>& ws) {
  CloseSocket(ws.next_layer());
}

// The TCP socket under a connection's layers.
inline tcp::socket& SocketOf(PlainStream& s) { return s.socket(); }
inline tcp::socket& SocketOf(TlsStream& s) { return beast::get_lowest_layer(s).socket(); }
template <class Next>
tcp::socket& SocketOf(ReplayStream<Next>& s) {
  return SocketOf(s.next_layer());
}
template <class Stream>
tcp::socket& SocketOf(websocket::stream<Stream>& ws) {
  return SocketOf(ws.next_layer());
}

}  // namespace tolvek::server
