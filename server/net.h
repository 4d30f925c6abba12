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

// What every connection handler shares.
struct Core {
  Core(const Options& o, std::unique_ptr<Registry> reg)
      : opts(o),
        registry(std::move(reg)),
        conns(o.maxConnsPerAddr, o.maxConns),
        creates(o.createsPerMinute),
        relays(NewRelayHub()) {}

  const Options opts;
  std::unique_ptr<Registry> registry;
  Metrics metrics;
  ConnectionLimiter conns;
  RateLimiter creates;
  std::unique_ptr<RelayHub> relays;
  std::atomic<bool> draining{false};
};

// One accepted TCP connection's identity and its place in the limits.
struct Peer {
  std::string addr;
  std::unique_ptr<ConnectionLimiter::Slot> slot;
};

// Routes an ordinary HTTP request (http.cc).
HttpResponse HandleHttp(Core& core, const HttpRequest& req, const std::string& addr);
// A refusal: the status and the body {"code":code}.
HttpResponse Refusal(Core& core, http::status status, std::string_view code, unsigned version);
// For a WebSocket upgrade request: the refusal to send, or nullopt to accept.
std::optional<HttpResponse> CheckUpgrade(Core& core, const HttpRequest& req);
// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);

// The WebSocket handlers; they own the stream from here on.
template <class Stream>
asio::awaitable<void> RunControl(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer);
template <class Stream>
asio::awaitable<void> RunRelay(Core& core, websocket::stream<Stream> ws, HttpRequest req, Peer peer);

// Closes the TCP socket under a stream at once.
inline void CloseSocket(PlainStream& s) {
  beast::error_code ec;
  s.socket().close(ec);
}
inline void CloseSocket(TlsStream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
}
template <class Stream>
void CloseSocket(websocket::stream<Stream>& ws) {
  CloseSocket(ws.next_layer());
}

}  // namespace tolvek::server
