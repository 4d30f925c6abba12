#include "client/testing/raw_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

struct RawPeer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  int listen = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  Handler handler;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<int> open;  // fds of live connections
};

namespace {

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
  std::optional<websocket::stream<Stream&>> ws_;
  std::string serverName_;
};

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
    SSL_CTX_set_tlsext_servername_callback(
        im.tls->native_handle(), +[](SSL* s, int*, void*) -> int {
          const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
          auto* out = static_cast<std::string*>(SSL_get_ex_data(s, serverNameIndex()));
          if (name && out) *out = name;
          return SSL_TLSEXT_ERR_OK;
        });
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return Error::New(std::string("raw peer: listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  p->port_ = ntohs(a.sin_port);
  im.listen = fd;
  if (::pipe2(im.wake, O_CLOEXEC) != 0) return Error::New("raw peer: pipe");

  RawPeer* self = p.get();
  im.acceptor = std::thread([self] {
    Impl& im = *self->impl_;
    pollfd fds[2] = {{im.listen, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
    while (!im.stop.load()) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) break;
      int c = ::accept4(im.listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      self->accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lk(im.mu);
      im.open.push_back(c);
      im.threads.emplace_back([self, c] {
        Impl& im = *self->impl_;
        // Leaves the list of open connections before the socket closes its
        // descriptor, so that the destructor never shuts a reused number.
        auto unlist = [&im, c] {
          std::lock_guard<std::mutex> lk(im.mu);
          std::erase(im.open, c);
        };
        tcp::socket sock(im.io);
        error_code ec;
        sock.assign(tcp::v4(), c, ec);
        if (!self->tls_) {
          ConnImpl<tcp::socket> conn(std::move(sock));
          ScopeExit unlisted(unlist);
          im.handler(conn);
          conn.Close();
        } else {
          ConnImpl<asio::ssl::stream<tcp::socket>> conn(std::move(sock), *im.tls);
          ScopeExit unlisted(unlist);
          SSL* ssl = conn.stream().native_handle();
          std::string name;
          SSL_set_ex_data(ssl, serverNameIndex(), &name);
          conn.stream().handshake(asio::ssl::stream_base::server, ec);
          SSL_set_ex_data(ssl, serverNameIndex(), nullptr);
          conn.setServerName(name);
          if (!ec) im.handler(conn);
          conn.Close();
        }
      });
    }
  });
  return p;
}

RawPeer::~RawPeer() {
  if (!impl_) return;
  Impl& im = *impl_;
  im.stop.store(true);
  char c = 0;
  (void)!::write(im.wake[1], &c, 1);
  if (im.acceptor.joinable()) im.acceptor.join();
  {
    std::lock_guard<std::mutex> lk(im.mu);
    for (int fd : im.open) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    threads.swap(im.threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : {im.listen, im.wake[0], im.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawPeer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tolvek::client
