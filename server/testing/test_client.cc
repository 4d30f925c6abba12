/*
 * Drives a server from the outside for tests: launches the binary, reads its base address from
 * standard output, and talks to it over HTTP, raw TCP and WebSocket. The network calls look
 * synchronous, but they start asynchronous Boost operations and let runFor turn the io_context
 * until a handler sets a flag or the time is up. A typical path goes from ServerUnderTest::Start
 * through CreateShare to DialSender or DialReceiver, whose share and reply then feed the hellos of
 * the relay legs. A source address kept per thread applies to connections opened later on that
 * thread.
 */
#include "server/testing/test_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "base/text.h"
#include "server/testing/redis_process.h"

namespace tolvek::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- process

Result<std::unique_ptr<ServerUnderTest>> ServerUnderTest::Start(std::vector<std::string> args,
                                                                 std::vector<std::string> env, bool stderrPipe) {
  auto p = std::unique_ptr<ServerUnderTest>(new ServerUnderTest());
  if (!p->dir_.ok()) return Error::New("cannot make a temporary folder");
  bool hasListen = false;
  for (const auto& a : args) hasListen |= a == "-listen";
  if (!hasListen) {
    args.insert(args.begin(), "127.0.0.1:0");
    args.insert(args.begin(), "-listen");
  }
  bool hasStore = false;
  for (const auto& a : args) hasStore |= a == "-store";
  // A test that passes its own -store keeps it, even in a run that uses the shared store.
  if (!hasStore && SharedStoreRun()) {
    args.push_back("-store");
    args.push_back(SharedStore().URL());
  }
  Command cmd{.path = TOLVEK_SERVER_BIN, .args = std::move(args), .unset = {"TOLVEK_SERVER_INVITES"},
              .stdinPath = "/dev/null", .stderrPath = p->dir_ / "stderr"};
  // Splits at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' sets the whole word
  // to an empty value.
  for (const auto& e : env) {
    size_t eq = e.find('=');
    cmd.env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  if (stderrPipe) {
    // Opened for reading first, so that the server's end opens at once.
    if (mkfifo(cmd.stderrPath.c_str(), 0600) != 0) return Error::New("mkfifo: " + std::string(std::strerror(errno)));
    // O_NONBLOCK lets this open return although nothing writes to the pipe yet. O_CLOEXEC keeps
    // the reading end out of the child, so that after CloseStderr no copy of it stays open there.
    p->errFd_ = open(cmd.stderrPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (p->errFd_ < 0) return Error::New("open " + cmd.stderrPath + ": " + std::strerror(errno));
  }
  auto started = Process::Start(cmd);
  if (!started) return started.error();
  p->process_ = std::move(*started);
  // The first line on standard output is the base address.
  auto line = p->process_->WaitForLine(Pipe::kStdout, 10s);
  if (!line) {
    // A zero timeout only asks whether the process has ended, to tell a crash at startup from a
    // server that is slow or silent. With stderrPipe the log part of the message is empty, since
    // Log leaves the pipe to the test.
    bool ended = p->process_->TryWait(Millis(0)).has_value();
    std::string what = ended ? "the server ended before printing its address" : "the server printed no address";
    return Error::New(what + "; log: " + p->Log());
  }
  p->base_ = *line;
  return p;
}

ServerUnderTest::~ServerUnderTest() {
  // The process goes before the reading end of the pipe, so shutting down does not take away the
  // server's stderr reader while it still runs. The folder with the log is a member and outlives
  // both steps.
  process_.reset();
  CloseStderr();
}

void ServerUnderTest::CloseStderr() {
  if (errFd_ >= 0) close(errFd_);
  // The -1 makes a second call harmless, including the one from the destructor after a test has
  // closed the pipe itself. It also makes Log turn to the stderr path again.
  errFd_ = -1;
}

int64_t ServerUnderTest::PeakRssKiB() const {
  std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 6 characters long; stoll skips the blanks after it and stops at the unit, so
    // "VmHWM:   20480 kB" gives 20480. Without such a line, or when the file cannot be opened, the
    // result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

std::string ServerUnderTest::Log() const {
  if (errFd_ >= 0 || !process_) return "";  // the test reads the pipe itself
  std::ifstream in(dir_ / "stderr");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ServerUnderTest::Signal(int sig) { process_->Signal(sig); }

// Returns -1 when the process is still running at the timeout. A death by signal follows the
// shell's convention: SIGKILL, 9, becomes 137, while a normal exit gives its own code.
int ServerUnderTest::Wait(Millis timeout) {
  auto e = process_->TryWait(timeout);
  if (!e) return -1;
  return e->signal ? 128 + e->signal : e->code;
}

namespace {
// Empty means that the system chooses the local address. A new thread starts with an empty value,
// whatever the thread that created it has set.
thread_local std::string sourceAddress;
}

// The old value is saved in the initializer, before the body overwrites it, so nested objects
// restore the outer address when they end. They must be destroyed on the thread that made them, in
// reverse order.
SourceAddress::SourceAddress(std::string addr) : previous_(std::move(sourceAddress)) {
  sourceAddress = std::move(addr);
}
SourceAddress::~SourceAddress() { sourceAddress = std::move(previous_); }

// ---------------------------------------------------------------- plumbing

namespace {

// The host is kept without the brackets of an IPv6 address, as the resolver needs it; the port
// stays text for the same call.
struct Url {
  bool tls = false;
  std::string host, port;
};

Url parseBase(const std::string& base) {
  Url u;
  std::string rest = base;
  if (rest.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = rest.substr(8);
  } else if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
  }
  auto colon = rest.rfind(':');
  u.host = rest.substr(0, colon);
  u.port = rest.substr(colon + 1);
  if (!u.host.empty() && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
  return u;
}

// Runs the io_context until `done` or the time is up; on a timeout calls
// `abort` and lets the aborted operations finish.
bool runFor(asio::io_context& ioc, const bool& done, Millis timeout, const std::function<void()>& abort) {
  // An io_context that ran out of work stays stopped and would run nothing more, so it is
  // restarted before use and again whenever a pass leaves it stopped.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_until(deadline);
    if (ioc.stopped()) ioc.restart();
  }
  if (done) return true;
  abort();
  ioc.restart();
  // The handlers write to local variables of the caller through references, so they have to run
  // before the caller returns. The wait ends when no handler runs for 2 s or no work is left. The
  // result is false even if the operation completes here.
  while (!done) {
    if (ioc.run_one_for(std::chrono::seconds(2)) == 0) break;
  }
  return false;
}

// One context serves all TLS connections of the process. Certificates are not verified, so a test
// server can use a self-signed one.
asio::ssl::context& clientTls() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

// Resolving the name blocks and does not count towards the timeout, which covers the connect
// alone. The stream must belong to `ioc`, since only that context is run here.
Error connectTcp(asio::io_context& ioc, beast::tcp_stream& s, const Url& u, Millis timeout) {
  tcp::resolver r(ioc);
  beast::error_code ec;
  auto eps = r.resolve(u.host, u.port, ec);
  if (ec) return Error::New("resolve: " + ec.message());
  bool done = false;
  beast::error_code cec;
  if (!sourceAddress.empty()) {
    // Port 0 leaves the local port to the system. The socket has to be opened and bound before the
    // connect, and the connect then goes to the first resolved endpoint alone, which keeps this
    // bound socket; the address family of both ends must match.
    tcp::endpoint from(asio::ip::make_address(sourceAddress), 0);
    s.socket().open(from.protocol(), ec);
    if (!ec) s.socket().bind(from, ec);
    if (ec) return Error::New("bind " + sourceAddress + ": " + ec.message());
    s.async_connect(eps.begin()->endpoint(), [&](beast::error_code e) {
      cec = e;
      done = true;
    });
  } else {
    s.async_connect(eps, [&](beast::error_code e, const tcp::endpoint&) {
      cec = e;
      done = true;
    });
  }
  if (!runFor(ioc, done, timeout, [&] { s.close(); })) return Error::New("connect: timeout");
  if (cec) return Error::New("connect: " + cec.message());
  return Error();
}

// One implementation for plain and TLS streams. Each operation runs on the context behind `ioc`,
// so that pointer must be set before the first one. An operation that times out closes the socket,
// after which the connection cannot be used again.
template <class Stream>
class WsImpl final : public WsClient {
 public:
  template <class... A>
  explicit WsImpl(A&&... a) : ws_(std::forward<A>(a)...) {
    // Like the real client: 64 KiB frames.
    ws_.write_buffer_bytes(65536);
  }

  websocket::stream<Stream>& ws() { return ws_; }
  asio::io_context* ioc = nullptr;
  // Declared before the stream, so it is destroyed after it: the stream's sockets and timers still
  // need their context while they are torn down. Dial fills it last, once the connection stands.
  std::unique_ptr<asio::io_context> own;

  Error SendText(std::string_view text) override { return write(true, text); }
  Error SendBinary(std::string_view bytes) override { return write(false, bytes); }

  Result<WsMessage> Read(Millis timeout) override {
    bool done = false;
    beast::error_code ec;
    // Drops the previous message, because async_read appends to the buffer. The returned message
    // holds its own copy, so it stays valid after the next Read.
    buf_.consume(buf_.size());
    ws_.async_read(buf_, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!runFor(*ioc, done, timeout, [&] { Kill(); })) return Error::New("read: timeout");
    if (ec) return Error::New("read: " + ec.message());
    WsMessage m;
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buf_.data());
    return m;
  }

  // Closes the socket abruptly, without a WebSocket close frame or a TLS goodbye. Besides tests
  // that want a lost peer, the timeouts use it to make a pending operation finish with an error.
  void Kill() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Ends both directions of the TCP connection but keeps the descriptor open, unlike Kill, so the
  // stream object still owns a valid socket.
  void Shutdown() override {
    ::shutdown(beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR);
  }

  void SetReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }
  void SetWriteTimeout(Millis timeout) override { writeTimeout_ = timeout; }

 private:
  Error write(bool text, std::string_view data) {
    // The message type is a setting of the stream, not an argument of the write, so it is set anew
    // for each message. `data` must stay alive until the write has ended, which the wait below
    // ensures.
    ws_.text(text);
    bool done = false;
    beast::error_code ec;
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!runFor(*ioc, done, writeTimeout_, [&] { Kill(); })) return Error::New("write: timeout");
    if (ec) return Error::New("write: " + ec.message());
    return Error();
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  Millis writeTimeout_ = 10s;
};

// Upgrades a connected stream, after TLS where that is used. When the server answers with an
// ordinary HTTP reply instead, the reply is copied to `refusal` if given and also put into the
// error text: status 404 with body "gone" reads "refused 404 gone".
template <class Impl>
Error handshake(Impl& impl, const Url& u, std::string_view path, HttpReply* refusal) {
  websocket::response_type res;
  bool done = false;
  beast::error_code ec;
  impl.ws().async_handshake(res, u.host + ":" + u.port, path, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!runFor(*impl.ioc, done, 5s, [&] { impl.Kill(); })) return Error::New("handshake: timeout");
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      HttpReply r;
      r.status = res.result_int();
      r.body = res.body();
      for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (refusal) *refusal = r;
      return Error::New("refused " + std::to_string(r.status) + " " + r.body);
    }
    return Error::New("handshake: " + ec.message());
  }
  return Error();
}

}  // namespace

// Returns the first match in the order received. A missing header and an empty one both give "".
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Opens a new connection for each request. The timeout applies separately to the connect, the TLS
// handshake and the exchange, so a call can take up to about three times as long. An HTTP error
// status is a normal result; an Error means that no complete reply came.
Result<HttpReply> Http(const std::string& base, const std::string& method, std::string_view target,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers, Millis timeout) {
  Url u = parseBase(base);
  asio::io_context ioc;
  beast::tcp_stream tcpStream(ioc);
  if (Error e = connectTcp(ioc, tcpStream, u, timeout); !e.ok()) return e;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, u.host + ":" + u.port);
  // Set replaces an existing field, so a caller can override Host, and a name given twice keeps
  // the last value.
  for (const auto& [k, v] : headers) req.set(k, v);
  // prepare_payload adds Content-Length. A POST gets it even with an empty body, so that the
  // server sees an explicit length of 0.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::response_parser<http::string_body> parser;
  // A reply body above 16 MiB ends the read with an error.
  parser.body_limit(16 * 1024 * 1024);
  beast::flat_buffer buf;
  bool done = false;
  beast::error_code ec;
  // Generic because the plain and the TLS stream have different types. The read starts only in the
  // handler of the write, and `done` is set once, by whichever of the two steps comes last.
  auto exchange = [&](auto& stream) {
    http::async_write(stream, req, [&](beast::error_code e, size_t) {
      if (e) {
        ec = e;
        done = true;
        return;
      }
      http::async_read(stream, buf, parser, [&](beast::error_code e2, size_t) {
        ec = e2;
        done = true;
      });
    });
  };
  if (u.tls) {
    // Wraps the TCP stream by reference, so closing tcpStream on a timeout also ends the TLS
    // operations.
    beast::ssl_stream<beast::tcp_stream&> tls(tcpStream, clientTls());
    bool hs = false;
    beast::error_code hec;
    tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      hec = e;
      hs = true;
    });
    if (!runFor(ioc, hs, timeout, [&] { tcpStream.close(); })) return Error::New("tls: timeout");
    if (hec) return Error::New("tls: " + hec.message());
    exchange(tls);
    // The wait stays inside this block because the TLS stream is destroyed at its end, and the
    // pending handlers still use it.
    if (!runFor(ioc, done, timeout, [&] { tcpStream.close(); })) return Error::New("http: timeout");
  } else {
    exchange(tcpStream);
    if (!runFor(ioc, done, timeout, [&] { tcpStream.close(); })) return Error::New("http: timeout");
  }
  if (ec) return Error::New("http: " + ec.message());
  HttpReply r;
  auto res = parser.release();
  r.status = res.result_int();
  r.body = res.body();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// Sends the bytes as they are, which allows malformed requests, and collects what comes back until
// the peer closes or the timeout ends the read. What arrived is returned in both cases, so a
// server that keeps the connection open costs the full timeout.
Result<std::string> RawExchange(const std::string& base, const std::string& bytes, Millis timeout) {
  Url u = parseBase(base);
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  if (Error e = connectTcp(ioc, s, u, timeout); !e.ok()) return e;
  bool done = false;
  beast::error_code wec;
  asio::async_write(s, asio::buffer(bytes), [&](beast::error_code e, size_t) {
    wec = e;
    done = true;
  });
  if (!runFor(ioc, done, timeout, [&] { s.close(); })) return Error::New("write: timeout");
  std::string got;
  char chunk[4096];
  bool ended = false;
  std::function<void()> readMore = [&] {
    // Each handler starts the next read, from within runFor, until one reports an error; end of
    // stream counts as one. Bytes are appended before that check, so data delivered along with the
    // error is kept.
    s.async_read_some(asio::buffer(chunk), [&](beast::error_code e, size_t n) {
      got.append(chunk, n);
      if (e) {
        ended = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  runFor(ioc, ended, timeout, [&] { s.close(); });
  return got;
}

int64_t Metric(const std::string& base, const std::string& name) {
  auto r = Http(base, "GET", "/metrics");
  if (!r || r->status != 200) return -1;
  // The newline and the blank pin the whole name at the start of a line: "jobs" finds "\njobs 7"
  // and gives 7, but not "jobs_total 9" or a comment line. A metric on the very first line of the
  // body is not found.
  std::string needle = "\n" + name + " ";
  auto p = r->body.find(needle);
  if (p == std::string::npos) return -1;
  return std::stoll(r->body.substr(p + needle.size()));
}

bool WaitMetric(const std::string& base, const std::string& name, int64_t value, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits for exactly this value, so one that is passed between two polls, 10 ms apart, is missed.
  // The value is checked at least once, even with a timeout of zero. Waiting for -1 also succeeds
  // when the metric cannot be read.
  while (Metric(base, name) != value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

std::string RefusalCode(const Error& e) {
  if (const ServerError* r = e.As<ServerError>()) return r->Code;
  // The prefix makes a comparison with an expected code fail with the real error in the test's
  // output.
  return "not a refusal: " + e.Message();
}

// The same byte gives the same auth, so a test gets a wrong key for a share by choosing another
// byte.
std::string AuthFor(uint8_t keyByte) { return Base64URLEncode(Bytes(32, keyByte)); }

Result<ShareInfo> CreateShare(const std::string& base, int64_t maxReceivers, bool requireApproval,
                              int64_t ttlSeconds, uint8_t keyByte, const std::string& invite) {
  ShareInfo s;
  s.auth = AuthFor(keyByte);
  // The body is put together without JSON escaping, so `invite` must not contain quotes,
  // backslashes or control characters. It is left out altogether when empty.
  std::string body = "{\"auth\":\"" + s.auth + "\"";
  if (!invite.empty()) body += ",\"invite\":\"" + invite + "\"";
  body += ",\"maxReceivers\":" + std::to_string(maxReceivers) + ",\"password\":false,\"requireApproval\":" +
          (requireApproval ? "true" : "false") + ",\"ttlSeconds\":" + std::to_string(ttlSeconds) + "}";
  auto r = Http(base, "POST", protocol::kSessionsPath, body, {{"Content-Type", "application/json"}});
  if (!r) return r.error();
  if (r->status != 201) return Error::New("create: status " + std::to_string(r->status) + " " + r->body);
  // Past the status check the reply is expected to be well formed: invalid JSON or a missing field
  // throws here instead of returning an Error.
  auto parsed = boost::json::parse(r->body);
  const auto& o = parsed.as_object();
  s.id = std::string(o.at("id").as_string());
  s.token = std::string(o.at("senderToken").as_string());
  s.expiresAt = o.at("expiresAt").as_int64();
  return s;
}

Result<std::unique_ptr<WsClient>> WsClient::Dial(const std::string& base, std::string_view path,
                                                 HttpReply* refusal) {
  Url u = parseBase(base);
  // Declared before the stream object, so that on an early return the stream is destroyed first
  // and its context after it. On success the context moves into the connection, which then keeps
  // it alive.
  auto own = std::make_unique<asio::io_context>();
  if (u.tls) {
    auto impl = std::make_unique<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(*own, clientTls());
    impl->ioc = own.get();
    auto& tcpStream = beast::get_lowest_layer(impl->ws());
    if (Error e = connectTcp(*own, tcpStream, u, 5s); !e.ok()) return e;
    bool done = false;
    beast::error_code ec;
    // TLS has to be established on the layer below before the WebSocket upgrade can be sent
    // through it.
    impl->ws().next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runFor(*own, done, 5s, [&] { impl->Kill(); })) return Error::New("tls: timeout");
    if (ec) return Error::New("tls: " + ec.message());
    if (Error e = handshake(*impl, u, path, refusal); !e.ok()) return e;
    impl->own = std::move(own);
    return std::unique_ptr<WsClient>(std::move(impl));
  }
  auto impl = std::make_unique<WsImpl<beast::tcp_stream>>(*own);
  impl->ioc = own.get();
  if (Error e = connectTcp(*own, impl->ws().next_layer(), u, 5s); !e.ok()) return e;
  if (Error e = handshake(*impl, u, path, refusal); !e.ok()) return e;
  impl->own = std::move(own);
  return std::unique_ptr<WsClient>(std::move(impl));
}

Result<ControlMessage> WsClient::ReadMessage(Millis timeout, std::string* raw) {
  auto m = Read(timeout);
  if (!m) return m.error();
  if (!m->text) return Error::New("binary message where text was expected");
  // Filled before decoding, so the caller has the text even when Decode fails.
  if (raw) *raw = m->data;
  return protocol::ControlMessage::Decode(m->data);
}

// Reads and discards messages until the connection fails, and returns true for such a failure. All
// reads share one deadline, so steady traffic cannot prolong the wait. When time runs out inside a
// read, the connection has been closed by this side.
bool WsClient::WaitGone(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = Read(left);
    // Depends on the exact text of the timeout error in WsImpl::Read; changing it there would make
    // a timeout count as a lost connection.
    if (!m) return m.error().Message() != "read: timeout";
  }
}

ControlMessage Hello(const std::string& role, const std::string& session) {
  ControlMessage m;
  m.T = "hello";
  m.Role = role;
  m.Session = session;
  return m;
}

ControlMessage RelaySenderHello(const ShareInfo& s, const std::string& peer) {
  ControlMessage m = Hello("sender", s.id);
  m.Token = s.token;
  m.Peer = peer;
  return m;
}

// The receiver's leg identifies itself with the peer and secret taken from `reply`, where the
// sender's leg uses the share's token. For the two to belong together, the sender's hello must
// name the same peer.
ControlMessage RelayReceiverHello(const ShareInfo& s, const ControlMessage& reply) {
  ControlMessage m = Hello("receiver", s.id);
  m.Peer = reply.Peer;
  m.Secret = reply.Secret;
  return m;
}

// The generator is fixed by the C++ standard, so a size and a seed give the same bytes on each run
// and a failure can be repeated. With the same seed, a shorter result is the beginning of a longer
// one; use different seeds for data that must differ.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

Result<std::unique_ptr<WsClient>> DialSender(const std::string& base, const ShareInfo& s, std::string* reply) {
  auto ws = WsClient::Dial(base, protocol::kControlPath);
  if (!ws) return ws.error();
  ControlMessage h = Hello("sender", s.id);
  h.Token = s.token;
  if (Error e = (*ws)->Send(h); !e.ok()) return e;
  std::string raw;
  auto r = (*ws)->ReadMessage(5s, &raw);
  if (!r) return r.error();
  // A "closed" answer becomes an error that carries the server's code instead of a connection;
  // RefusalCode reads such codes.
  if (r->T == "closed") return NewServerError(r->Code);
  if (reply) *reply = raw;
  return std::move(*ws);
}

// Joins with the share's auth, where DialSender uses the token. The raw text and the decoded reply
// are both returned, and the reply is what RelayReceiverHello takes.
Result<Joined> DialReceiver(const std::string& base, const ShareInfo& s) {
  auto ws = WsClient::Dial(base, protocol::kControlPath);
  if (!ws) return ws.error();
  ControlMessage h = Hello("receiver", s.id);
  h.Auth = s.auth;
  if (Error e = (*ws)->Send(h); !e.ok()) return e;
  Joined j;
  auto r = (*ws)->ReadMessage(5s, &j.raw);
  if (!r) return r.error();
  if (r->T == "closed") return NewServerError(r->Code);
  j.reply = *r;
  j.ws = std::move(*ws);
  return j;
}

// The two addresses may be different nodes of a cluster. A failed join comes back as a plain error
// with "receiver: " before its message, while a failed creation is passed on unchanged.
Result<ShareWithReceiver> CreateShareWithReceiver(const std::string& createOn, const std::string& joinOn,
                                                  int64_t maxReceivers) {
  auto share = CreateShare(createOn, maxReceivers);
  if (!share) return share.error();
  auto r = DialReceiver(joinOn, *share);
  if (!r) return Error::New("receiver: " + r.error().Message());
  return ShareWithReceiver{*share, std::move(*r)};
}

Result<std::unique_ptr<WsClient>> DialRelay(const std::string& base, const ControlMessage& greeting, ControlMessage* answer) {
  auto ws = WsClient::Dial(base, protocol::kRelayPath);
  if (!ws) return ws.error();
  if (Error e = (*ws)->Send(greeting); !e.ok()) return e;
  auto r = (*ws)->ReadMessage(10s);
  if (!r) return r.error();
  // The answer is not judged here: a "closed" message also counts as success, and the caller has
  // to look at `answer`.
  if (answer) *answer = *r;
  return std::move(*ws);
}

RelayLegs DialRelayLegs(const std::string& senderBase, const ControlMessage& senderHello,
                        const std::string& receiverBase, const ControlMessage& receiverHello,
                        const std::function<void()>& beforeReceiver) {
  RelayLegs legs;
  // DialRelay blocks until the server answers, so the sender's leg runs on its own thread and the
  // receiver's leg can be dialled while it waits. The threads write to different fields of `legs`,
  // which may be read only after the join. A source address set by the caller applies to the
  // receiver's leg alone.
  std::thread sender([&] { legs.sender = DialRelay(senderBase, senderHello, &legs.senderAnswer); });
  // Runs while the sender may still be connecting, so it has to wait by itself for a state it
  // needs, for example with WaitMetric. It must not throw, since the thread is not joined yet.
  if (beforeReceiver) beforeReceiver();
  legs.receiver = DialRelay(receiverBase, receiverHello, &legs.receiverAnswer);
  sender.join();
  return legs;
}

Result<RelayPair> OpenRelayPair(const std::string& senderBase, const ControlMessage& senderHello,
                                const std::string& receiverBase, const ControlMessage& receiverHello,
                                const std::function<void()>& beforeReceiver) {
  RelayLegs legs = DialRelayLegs(senderBase, senderHello, receiverBase, receiverHello, beforeReceiver);
  constexpr std::string_view kReady = R"({"t":"ready"})";
  if (!legs.sender) return Error::New("sender leg: " + legs.sender.error().Message());
  if (!legs.receiver) return Error::New("receiver leg: " + legs.receiver.error().Message());
  // The whole encoded answer is compared, so a ready message with a further field fails as well,
  // and the error shows what came instead.
  if (std::string a = legs.senderAnswer.Encode(); a != kReady) return Error::New("sender leg answered " + a);
  if (std::string a = legs.receiverAnswer.Encode(); a != kReady) return Error::New("receiver leg answered " + a);
  return RelayPair{std::move(*legs.sender), std::move(*legs.receiver)};
}

}  // namespace tolvek::server::testing
