/*
 * Runs a small HTTP, TLS and WebSocket server inside the test process. Start opens the listening
 * socket, queues the first accept and then starts the acceptor thread; for each accepted socket
 * that thread starts another, which wraps the socket in a connection object for the handler. The
 * lists of live sockets and of threads are shared under one mutex. The destructor stops the
 * acceptor first, then shuts the live sockets to wake blocked handlers, then joins their threads.
 */
#include "client/testing/raw_peer.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/scope_exit.h"
#include "base/text.h"

namespace tolvek::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a missing header from an empty one; Header gives "" for both.
bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// The acceptor waits on its own thread (running `io`); each connection then
// uses blocking calls on a thread of its own.
struct RawPeer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> listen;
  Handler handler;
  std::thread acceptor;
  // Guards threads and open. Finished threads stay in the list until the destructor joins them.
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<tcp::socket::native_handle_type> open;  // sockets of live connections
  void accept(RawPeer* self);
  void serve(RawPeer* self, tcp::socket sock);
};

namespace {

// Not inherited by the processes that a test starts (the server), so that
// a closed connection is closed for the client.
template <class Socket>
void keepFromChildren(Socket& s) {
#ifdef _WIN32
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
#else
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

// Ends both directions of a socket that another thread may be blocked on.
void shutdownBoth(tcp::socket::native_handle_type s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
  // A read already waiting is not woken by that everywhere (wine): cancel it.
  CancelIoEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(s)), nullptr);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// One accepted connection: a socket, optionally under TLS, with a
// WebSocket stream over it once upgraded.
template <class Stream>
class ConnImpl final : public RawConn {
 public:
  template <class... Args>
  explicit ConnImpl(Args&&... args) : s_(std::forward<Args>(args)...) {}

  Stream& stream() { return s_; }
  void setServerName(std::string n) { serverName_ = std::move(n); }

  bool ReadRequest(RawRequest& out) override {
    error_code ec;
    http::request_parser<http::string_body> p;
    p.body_limit(64 << 20);
    // buf_ keeps bytes read beyond this request, so a following ReadRequest starts with them.
    http::read(s_, buf_, p, ec);
    if (ec) return false;
    req_ = p.release();
    out = RawRequest();
    out.method = std::string(req_.method_string());
    out.target = std::string(req_.target());
    for (const auto& f : req_) {
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = req_.body();
    return true;
  }

  // Respond(404, "Not Found", "no") writes the status line, "Content-Length: 2", an empty line and
  // "no".
  bool Respond(int status, std::string_view reason, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return WriteRaw(r);
  }

  bool WriteRaw(std::string_view bytes) override {
    error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Answers the upgrade from req_, so ReadRequest must have succeeded first. Compression is off
  // and each WriteMessage goes out as one frame.
  bool AcceptWebSocket() override {
    ws_.emplace(s_);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    ws_->set_option(pmd);
    ws_->read_message_max(64 << 20);
    ws_->auto_fragment(false);
    error_code ec;
    // Bytes read past the request belong to the WebSocket stream.
    ws_->accept(req_, ec);
    return !ec;
  }

  bool ReadMessage(RawMessage& out) override {
    if (!ws_) return false;
    beast::flat_buffer b;
    error_code ec;
    ws_->read(b, ec);
    if (ec) return false;
    out.text = ws_->got_text();
    out.data = beast::buffers_to_string(b.data());
    return true;
  }

  bool WriteMessage(std::string_view data, bool text) override {
    if (!ws_) return false;
    ws_->text(text);
    error_code ec;
    ws_->write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Shuts the TCP socket beneath any TLS or WebSocket layer, without their closing messages. The
  // descriptor stays open until the object is destroyed, so its entry in the open list remains
  // valid. Errors are dropped because serve calls this again after the handler, which may have
  // closed already.
  void Close() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(s_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string ServerName() const override { return serverName_; }

 private:
  Stream s_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  // Refers to s_, so it must be declared after it and thus destroyed before it.
  std::optional<websocket::stream<Stream&>> ws_;
  std::string serverName_;
};

// The static reserves the slot once; the callback and serve must use the same index.
int serverNameIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

Result<std::unique_ptr<RawPeer>> RawPeer::Start(Handler handler, const std::string& certFile,
                                                const std::string& keyFile) {
  std::unique_ptr<RawPeer> p(new RawPeer());
  p->impl_ = std::make_unique<Impl>();
  Impl& im = *p->impl_;
  im.handler = std::move(handler);
  if (!certFile.empty()) {
    p->tls_ = true;
    im.tls.emplace(asio::ssl::context::tls_server);
    error_code ec;
    im.tls->use_certificate_chain_file(certFile, ec);
    if (!ec) im.tls->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) return Error::New("raw peer: certificate: " + ec.message());
    // The context is shared by all connections, so the callback finds the string to fill through
    // the SSL object. It accepts any name; a client that sends none leaves the string empty.
    SSL_CTX_set_tlsext_servername_callback(
        im.tls->native_handle(), +[](SSL* s, int*, void*) -> int {
          const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
          auto* out = static_cast<std::string*>(SSL_get_ex_data(s, serverNameIndex()));
          if (name && out) *out = name;
          return SSL_TLSEXT_ERR_OK;
        });
  }
  error_code ec;
  im.listen.emplace(im.io);
  // Port 0 lets the system choose a free one, read back below after the bind.
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  im.listen->open(at.protocol(), ec);
  if (!ec) keepFromChildren(*im.listen);
  if (!ec) im.listen->bind(at, ec);
  if (!ec) im.listen->listen(64, ec);
  if (ec) return Error::New("raw peer: listen: " + ec.message());
  p->port_ = im.listen->local_endpoint(ec).port();
  // Queued before the thread starts, since io.run() returns at once when there is no work.
  im.accept(p.get());
  im.acceptor = std::thread([&im] { im.io.run(); });
  return p;
}

void RawPeer::Impl::accept(RawPeer* self) {
  listen->async_accept([this, self](error_code ec, tcp::socket sock) {
    // The second test covers an accept that had already succeeded when the acceptor was closed.
    // Returning without a new accept leaves io without work, which ends the thread.
    if (ec == asio::error::operation_aborted || !listen->is_open()) return;
    if (!ec) serve(self, std::move(sock));
    accept(self);
  });
}

void RawPeer::Impl::serve(RawPeer* self, tcp::socket sock) {
  keepFromChildren(sock);
  self->accepted_.fetch_add(1);
  std::lock_guard<std::mutex> lk(mu);
  auto fd = sock.native_handle();
  open.push_back(fd);
  threads.emplace_back([this, self, fd, sock = std::move(sock)]() mutable {
    // Leaves the list of open connections before the socket closes, so that
    // the destructor never shuts a reused number.
    auto unlist = [this, fd] {
      std::lock_guard<std::mutex> lk(mu);
      std::erase(open, fd);
    };
    if (!self->tls_) {
      ConnImpl<tcp::socket> conn(std::move(sock));
      // Declared after conn, so it runs before conn's destructor closes the socket.
      ScopeExit unlisted(unlist);
      handler(conn);
      conn.Close();
    } else {
      ConnImpl<asio::ssl::stream<tcp::socket>> conn(std::move(sock), *tls);
      ScopeExit unlisted(unlist);
      SSL* ssl = conn.stream().native_handle();
      std::string name;
      // name must live through the handshake, in which the callback writes to it; the pointer is
      // cleared afterwards.
      SSL_set_ex_data(ssl, serverNameIndex(), &name);
      error_code ec;
      conn.stream().handshake(asio::ssl::stream_base::server, ec);
      SSL_set_ex_data(ssl, serverNameIndex(), nullptr);
      conn.setServerName(name);
      // A failed handshake skips the handler, though accepted_ has counted the connection.
      if (!ec) handler(conn);
      conn.Close();
    }
  });
}

// Once the acceptor thread is joined, no new connection can be added, so shutting the open list
// reaches all that remain. Closing the acceptor is posted because io's thread uses it.
RawPeer::~RawPeer() {
  if (!impl_) return;
  Impl& im = *impl_;
  // The accept that waits ends with the acceptor, and with it the thread.
  asio::post(im.io, [&im] {
    error_code ec;
    im.listen->close(ec);
  });
  if (im.acceptor.joinable()) im.acceptor.join();
  {
    std::lock_guard<std::mutex> lk(im.mu);
    for (auto fd : im.open) shutdownBoth(fd);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    threads.swap(im.threads);
  }
  // Joined without mu, which a connection thread needs to unlist itself; holding it here would
  // deadlock.
  for (auto& t : threads) t.join();
}

// The numeric address matches the listener, which is bound to IPv4 loopback; a name like localhost
// could resolve to IPv6.
std::string RawPeer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tolvek::client
