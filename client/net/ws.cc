// WebSocket connections of the control channel and the relay, and the
// address and TLS helpers that the HTTP requests share.
//
// A control connection's socket lives on the network thread: a blocking
// Read or Write posts its operation there and waits for the completion. A
// relay connection has a loop of its own that the thread using it runs
// while it waits on it, so that a message goes from the socket to that
// thread, and back, without a hand-off between threads. Close posts the
// closing of the lowest-layer socket, which fails every pending operation at
// once. That is also what the end of a caller's context does.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "client/net/io.h"
#include "client/net/net.h"
#include "client/net/asio_util.h"
#include "protocol/wire.h"

namespace tolvek::client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Never destroyed: the network thread may still hand it out while the
// process exits and static objects are being torn down.
const Error& errConnClosed = *new Error(Error::New("client: connection closed"));

std::string durationText(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Clock::time_point writeDeadline(const Context& ctx, Clock::duration limit) {
  if (auto d = ctx.Deadline()) return *d;
  return Clock::now() + limit;
}

Error ioError(std::string_view prefix, const error_code& ec) {
  std::string msg(prefix);
  msg += ": ";
  msg += ec.message();
  return Error::New(std::move(msg));
}

// ---- addresses ----------------------------------------------------------

std::string wsAddress(std::string_view baseURL, std::string_view path) {
  std::string out;
  if (baseURL.substr(0, 4) == "http") {
    out = "ws";
    out.append(baseURL.substr(4));
  } else {
    out = "ws";
    out.append(baseURL);
  }
  out.append(path);
  return out;
}

Result<Endpoint> parseEndpoint(std::string_view url, bool ws) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return Error::New("parse " + Quote(url) + ": " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  Endpoint ep;
  ep.url = std::string(url);
  std::string scheme = u.scheme();
  if (!ws) {
    scheme = LowerASCII(scheme);
  }
  const char* plain = ws ? "ws" : "http";
  const char* secure = ws ? "wss" : "https";
  if (scheme == plain) {
    ep.tls = false;
  } else if (scheme == secure) {
    ep.tls = true;
  } else if (ws) {
    return Error::New("malformed ws or wss URL " + Quote(url));
  } else {
    return Error::New("unsupported protocol scheme " + Quote(scheme));
  }
  ep.host = u.host_address();
  if (ep.host.empty()) {
    return Error::New((ws ? "malformed ws or wss URL " : "no host in request URL ") + Quote(url));
  }
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  ep.hostPort = u.encoded_host_and_port();
  ep.target = u.encoded_path();
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

// ---- TLS ------------------------------------------------------------------

Result<std::shared_ptr<asio::ssl::context>> tlsContext() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> cached;
  static std::string cachedKey;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string("\x01unset");
  };
  std::string key = env("SSL_CERT_FILE") + '\0' + env("SSL_CERT_DIR");
  std::lock_guard<std::mutex> lk(mu);
  if (cached && key == cachedKey) return cached;
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Error::New(std::string("tls: ") + e.what());
  }
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);
  if (ec) return ioError("tls: loading the system's trusted certificates", ec);
#if defined(_WIN32)
  addSystemTrust(SSL_CTX_get_cert_store(ctx->native_handle()));
#endif
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return ioError("tls", ec);
  cached = ctx;
  cachedKey = key;
  return ctx;
}

Error configureTLS(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  bool isAddress = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok;
  if (isAddress) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // SNI carries host names only, never addresses.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  }
  if (ok != 1) {
    ERR_clear_error();
    return Error::New("tls: cannot verify the host name " + Quote(host));
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return Error();
}

Error tlsError(SSL* ssl, const error_code& ec) {
  long res = SSL_get_verify_result(ssl);
  if (res != X509_V_OK) {
    return Error::New(std::string("tls: failed to verify certificate: ") +
                      X509_verify_cert_error_string(res));
  }
  return ioError("tls", ec);
}

// ---- operations in progress ----------------------------------------------

void PendingOp::abort() {
  aborted = true;
  wake.cancel();
  limit.cancel();
  if (closeConn) closeConn();
}

namespace {

bool numericPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n <= 65535;
}

const Error errAborted = Error::New("client: aborted");

}  // namespace

asio::awaitable<Result<tcp::resolver::results_type>> lookup(std::shared_ptr<PendingOp> op,
                                                            std::string host, std::string port) {
  using asio::as_tuple;
  using asio::use_awaitable;
  if (op->aborted) co_return errAborted;
  error_code aec;
  auto address = asio::ip::make_address(host, aec);
  if (!aec && numericPort(port)) {
    auto n = static_cast<unsigned short>(std::stoul(port));
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, n), host, port);
  }

  // Network thread only, like op.
  struct answer {
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto got = std::make_shared<answer>();
  std::weak_ptr<PendingOp> weak = op;
  auto hook = op->timings.beforeLookup;
  try {
    std::thread([got, weak, host, port, hook = std::move(hook), loop = op->loop] {
      if (hook) hook(host);
      asio::io_context own;
      tcp::resolver resolver(own);
      error_code ec;
      auto results = resolver.resolve(host, port, ec);
      asio::io_context& answerTo = loop ? *loop : io::Service();
      asio::post(answerTo, [got, weak, ec, results = std::move(results)]() mutable {
        got->done = true;
        got->ec = ec;
        got->results = std::move(results);
        if (auto o = weak.lock()) o->wake.cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return Error::New("lookup " + host + ": " + e.what());
  }
  op->wake.expires_at(asio::steady_timer::time_point::max());
  while (!got->done && !op->aborted) {
    (void)co_await op->wake.async_wait(as_tuple(use_awaitable));
  }
  if (op->aborted) co_return errAborted;
  if (got->ec) co_return ioError("lookup " + host, got->ec);
  co_return std::move(got->results);
}

asio::awaitable<Error> connectTo(std::shared_ptr<PendingOp> op, beast::tcp_stream& stream,
                                 tcp::resolver::results_type results, std::string hostPort) {
  using asio::as_tuple;
  using asio::use_awaitable;
  if (op->aborted) co_return errAborted;
  Clock::duration bound = op->timings.connect;
  stream.expires_after(bound);
  auto [ec, endpoint] = co_await stream.async_connect(results, as_tuple(use_awaitable));
  stream.expires_never();
  if (op->aborted) co_return errAborted;
  if (ec == beast::error::timeout) {
    co_return Error::New("dial tcp " + hostPort + ": no connection within " + durationText(bound));
  }
  if (ec) co_return ioError("dial tcp " + hostPort, ec);
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return Error();
}

asio::awaitable<Error> handshakeTLS(std::shared_ptr<PendingOp> op, TlsStream& stream, std::string host) {
  using asio::as_tuple;
  using asio::use_awaitable;
  if (op->aborted) co_return errAborted;
  if (Error e = configureTLS(stream.native_handle(), host); !e.ok()) co_return e;
  Clock::duration bound = op->timings.tls;
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_after(bound);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  tcpStream.expires_never();
  if (op->aborted) co_return errAborted;
  if (ec == beast::error::timeout) co_return Error::New("tls: no handshake within " + durationText(bound));
  if (ec) co_return tlsError(stream.native_handle(), ec);
  co_return Error();
}

Error runPending(const Context& ctx, const std::shared_ptr<PendingOp>& op, Clock::duration limit,
                 std::function<asio::awaitable<Error>()> steps) {
  if (ctx.Done()) return ctx.Err();
  struct Outcome {
    Error err;
    io::Completion done;
  };
  auto out = std::make_shared<Outcome>();
  std::weak_ptr<PendingOp> weak = op;
  HookRegistration reg = ctx.AfterCancel([weak] {
    if (auto o = weak.lock()) asio::post(o->ioc(), [o] { o->abort(); });
  });
  asio::io_context& ioc = op->ioc();
  asio::post(ioc, [op, out, limit, steps = std::move(steps)] {
    if (limit > Clock::duration::zero()) {
      op->limit.expires_after(limit);
      op->limit.async_wait([op](const error_code& ec) {
        if (ec) return;
        op->timedOut = true;
        op->abort();
      });
    }
    asio::co_spawn(op->ioc(), steps(), [op, out](std::exception_ptr ex, Error err) {
      op->limit.cancel();
      op->closeConn = nullptr;
      out->err = ex ? Error::New("client: internal failure on the network thread") : std::move(err);
      out->done.Finish();
    });
  });
  if (!op->loop) {
    out->done.Wait();
    return out->err;
  }
  // The connection's own loop, on this thread. The steps always have an
  // operation or a timer in progress until they end, so the loop runs out
  // of work only once they have.
  while (!out->done.Finished()) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one() == 0 && !out->done.Finished()) {
      return Error::New("client: internal failure: the opening stopped with nothing in progress");
    }
  }
  return out->err;
}

// ---- connections ----------------------------------------------------------

namespace {

template <class Next>
constexpr bool kIsTls = std::is_same_v<Next, TlsStream>;

Error wsError(std::string_view what, const error_code& ec) {
  return ioError(std::string("websocket: ") + std::string(what), ec);
}

// A wait on a connection's own loop that nothing in progress could end: a
// fault of this program, reported instead of waiting for good.
const Error errStalled = Error::New("client: internal failure: connection has nothing in progress");

template <class Next>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Next>> {
 public:
  // With `own`, the connection runs on that loop, which the threads that use
  // it run (see dial); otherwise on the network thread's.
  template <class... Args>
  WsConnImpl(std::shared_ptr<asio::io_context> own, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : own_(std::move(own)),
        ioc_(own_ ? *own_ : io::Service()),
        tls_(std::move(tls)),
        ws_(ioc_, std::forward<Args>(args)...),
        wtimer_(ioc_) {}

  websocket::stream<Next>& ws() { return ws_; }

  Error Write(const Context& ctx, ByteView data, bool text) override {
    std::lock_guard<std::mutex> lk(wmu_);
    if (closed_.load()) return errConnClosed;
    if (ctx.Done()) {
      Close();
      return errConnClosed;
    }
    auto weak = this->weak_from_this();
    HookRegistration reg = ctx.AfterCancel([weak] {
      if (auto self = weak.lock()) self->Close();
    });
    wdone_.Reset();
    wec_ = {};
    wtimedOut_ = false;
    if (own_) {
      {
        std::lock_guard<std::mutex> dl(drive_);
        startWrite(data, text, wdeadline_);
      }
      // The write holds its buffer until its handler has run.
      if (!runLoop([&] { return wdone_.Finished(); }, Clock::time_point::max())) return errStalled;
    } else {
      asio::post(ioc_, [self = hold(), data, text, dl = wdeadline_] {
        self->startWrite(data, text, dl);
      });
      wdone_.Wait();
    }
    reg.Reset();
    if (!wec_) return Error();
    if (wtimedOut_) return wsError("write", beast::error::timeout);
    // A write is aborted when the stream ends under it: closed here, or
    // closed by the other side while the write waited.
    if (closed_.load() || wec_ == asio::error::operation_aborted) return errConnClosed;
    return wsError("write", wec_);
  }

  Result<WsMessage> Read(const Context& ctx, size_t initialCapacity) override {
    std::lock_guard<std::mutex> lk(rmu_);
    if (ctx.Done()) {
      Close();
      return ctx.Err();
    }
    if (closed_.load()) return errConnClosed;
    auto weak = this->weak_from_this();
    HookRegistration reg = ctx.AfterCancel([weak] {
      if (auto self = weak.lock()) self->Close();
    });
    rdone_.Reset();
    rec_ = {};
    rlen_ = 0;
    rbuf_.clear();
    rbuf_.resize(std::max<size_t>(initialCapacity, 1));
    if (own_) {
      {
        std::lock_guard<std::mutex> dl(drive_);
        startRead();
      }
      if (!runLoop([&] { return rdone_.Finished(); }, Clock::time_point::max())) return errStalled;
    } else {
      asio::post(ioc_, [self = hold()] { self->startRead(); });
      rdone_.Wait();
    }
    reg.Reset();
    if (rec_) {
      rbuf_ = Bytes();
      if (ctx.Done()) return ctx.Err();
      if (closed_.load() && (rec_ == asio::error::operation_aborted ||
                             rec_ == asio::error::bad_descriptor)) {
        return errConnClosed;
      }
      return readError(rec_);
    }
    rbuf_.resize(rlen_);
    WsMessage m;
    m.type = rtext_ ? MsgType::kText : MsgType::kBinary;
    m.data = std::move(rbuf_);
    rbuf_ = Bytes();
    return m;
  }

  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard<std::mutex> lk(wmu_);
    wdeadline_ = deadline;
  }

  void SetReadLimit(uint64_t bytes) override { readLimit_.store(bytes); }

  void Close() override {
    {
      std::lock_guard<std::mutex> lk(smu_);
      userClosed_ = true;
      cv_.notify_all();
      helperCv_.notify_all();
    }
    if (!closed_.exchange(true)) {
      asio::post(ioc_, [self = hold()] { self->closeNow(); });
    } else if (own_) {
      // Shut already (a failed write shuts the connection at once): the
      // loop may have nothing left to run, so this wakes whoever runs it,
      // the helper above all, to see userClosed_ and let the loop go.
      asio::post(ioc_, [] {});
    }
    if (own_) drainClosed();
  }

  // ---- streaming --------------------------------------------------------

  void StartStreaming() override {
    std::lock_guard<std::mutex> lk(smu_);
    if (streaming_) return;
    streaming_ = true;
    reading_ = true;
    // On the network thread's loop the connection is in bulk for good,
    // with that thread as its helper.
    if (!own_) bulk_ = true;
    // Runs when the loop is first run.
    asio::post(ioc_, [self = hold()] { self->streamRead(); });
  }

  void SetBulk(bool on) override {
    if (!own_) return;
    std::unique_lock<std::mutex> lk(smu_);
    if (!streaming_ || bulk_ == on || userClosed_) return;
    bulk_ = on;
    if (on) {
      if (!helper_) {
        helper_ = true;
        // The helper holds the connection until it is closed, and is the
        // last to let it go then.
        std::thread([keep = this->shared_from_this()] { keep->help(); }).detach();
      }
      helperCv_.notify_all();
      return;
    }
    lk.unlock();
    // Ends the helper's wait in the loop: it leaves the loop to the next
    // call of this thread.
    asio::post(ioc_, [] {});
  }

  Error Enqueue(const Context& ctx, std::span<const ByteView> msgs) override {
    size_t n = std::min(msgs.size(), kSendQueue);
    HookRegistration reg;  // outlives lk: removing the hook must not hold smu_
    std::unique_lock<std::mutex> lk(smu_);
    auto room = [&] { return sendq_.size() + n <= kSendQueue; };
    waitStreaming(lk, ctx, reg, [&] { return room() || stopped(); });
    if (sendFailed_) return sendErr_;
    // After a failed read the stream takes no new message (what is queued
    // still goes out, or fails with the socket).
    if (userClosed_ || recvFailed_) return errConnClosed;
    if (ctx.Done()) {
      lk.unlock();
      Close();
      return errConnClosed;
    }
    if (!room()) return errStalled;
    // The messages are copied without the lock: a record is up to 256 KiB,
    // and the helper's handlers, which take the lock for every write and
    // read they finish, would wait for each copy. Only this thread adds to
    // the queue, so the room stays; a close or a failed write meanwhile is
    // looked for again.
    std::array<Bytes, kSendQueue> bufs;
    for (size_t i = 0; i < n && !sendFree_.empty(); i++) {
      bufs[i] = std::move(sendFree_.back());
      sendFree_.pop_back();
    }
    lk.unlock();
    for (size_t i = 0; i < n; i++) bufs[i].assign(msgs[i].begin(), msgs[i].end());
    lk.lock();
    if (sendFailed_) return sendErr_;
    if (userClosed_ || recvFailed_) return errConnClosed;
    for (size_t i = 0; i < n; i++) sendq_.push_back(std::move(bufs[i]));
    bool start = !swriting_;
    swriting_ = true;
    if (bulk_) {
      lk.unlock();
      if (start) asio::post(ioc_, [self = hold()] { self->streamWrite(); });
    } else {
      lk.unlock();
      // The first write is tried at once, here; what the socket does not
      // take at once goes on whenever this connection's loop next runs.
      std::lock_guard<std::mutex> dl(drive_);
      DriverMark mark(*this);
      if (start) streamWrite();
      pollLoop();
    }
    // More than the queue holds: the rest goes in later rounds.
    if (msgs.size() > n) return Enqueue(ctx, msgs.subspan(n));
    return Error();
  }

  Error Flush(const Context& ctx) override {
    HookRegistration reg;
    std::unique_lock<std::mutex> lk(smu_);
    auto drained = [&] { return sendq_.empty(); };
    waitStreaming(lk, ctx, reg, [&] { return drained() || stopped(); });
    if (sendFailed_) return sendErr_;
    if (drained()) return Error();
    if (userClosed_) return errConnClosed;
    if (!ctx.Done()) return errStalled;
    lk.unlock();
    Close();
    return errConnClosed;
  }

  Result<std::optional<WsMessage>> TakeUntil(const Context& ctx, Clock::time_point until) override {
    HookRegistration reg;
    std::unique_lock<std::mutex> lk(smu_);
    auto ready = [&] { return !ready_.empty() || recvFailed_ || userClosed_; };
    waitStreaming(lk, ctx, reg, ready, until);
    if (ctx.Done()) {
      lk.unlock();
      Close();
      return ctx.Err();
    }
    if (userClosed_) return errConnClosed;
    if (ready_.empty()) {
      if (recvFailed_) return recvErr_;
      if (until == Clock::time_point::max()) return errStalled;
      return std::optional<WsMessage>();  // `until` came first
    }
    WsMessage m = std::move(ready_.front());
    ready_.pop_front();
    readyBytes_ -= heldBytes(m);
    bool resume = !reading_ && !recvFailed_;
    if (resume) reading_ = true;
    lk.unlock();
    // The read-ahead stopped at a full queue: it goes on when the loop next
    // runs.
    if (resume) asio::post(ioc_, [self = hold()] { self->streamRead(); });
    return std::optional<WsMessage>(std::move(m));
  }

  void Recycle(Bytes buf) override {
    std::lock_guard<std::mutex> lk(smu_);
    if (recvFree_.size() < kReadAhead + 1) recvFree_.push_back(std::move(buf));
  }

  size_t Waiting() override {
    std::lock_guard<std::mutex> lk(smu_);
    return ready_.size();
  }

  // On the connection's loop: shuts the socket and stops the write timer.
  void closeNow() {
    closed_.store(true);
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    wtimer_.cancel();
  }

  bool closed() const { return closed_.load(); }

 private:
  Error readError(const error_code& ec) {
    if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      std::string msg = "websocket: closed by the server (code " + std::to_string(reason.code);
      if (!reason.reason.empty()) msg += ", " + Quote(std::string(reason.reason.c_str()));
      msg += ")";
      return Error::New(std::move(msg));
    }
    return wsError("read", ec);
  }

  // ---- the connection's own loop ------------------------------------------

  // Marks the thread that runs the loop, while it does.
  struct DriverMark {
    explicit DriverMark(WsConnImpl& c) : c_(c) { c_.driver_.store(std::this_thread::get_id()); }
    ~DriverMark() { c_.driver_.store(std::thread::id()); }
    WsConnImpl& c_;
  };

  // With drive_ held: runs every handler that is ready, the socket's
  // readiness included, without waiting.
  void pollLoop() {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
  }

  // Runs the loop on this thread until done() holds (checked under smu_) or
  // `until` passes; the handlers that are ready run in any case. False when
  // the loop ran out of work first, so that nothing in progress could make
  // done() hold.
  template <class Done>
  bool runLoop(Done done, Clock::time_point until) {
    std::lock_guard<std::mutex> dl(drive_);
    DriverMark mark(*this);
    for (;;) {
      pollLoop();
      {
        std::lock_guard<std::mutex> lk(smu_);
        if (done()) return true;
      }
      if (Clock::now() >= until) return true;
      if (ioc_.stopped()) ioc_.restart();
      size_t ran = until == Clock::time_point::max() ? ioc_.run_one() : ioc_.run_one_until(until);
      if (ran == 0 && ioc_.stopped()) {
        std::lock_guard<std::mutex> lk(smu_);
        return done();
      }
    }
  }

  // After Close: runs the closing and the loop until every handler of the
  // connection's has ended, so that none is left holding it. (Where the
  // system reports the end of an aborted operation later, as Windows does,
  // that is a short wait.) A thread that runs the loop now leaves it at
  // once, since the closing ends every wait; the thread that runs it here,
  // inside a handler, has it run there.
  void drainClosed() {
    if (driver_.load() == std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> dl(drive_);
    DriverMark mark(*this);
    do {
      if (ioc_.stopped()) ioc_.restart();
    } while (ioc_.poll() > 0);
    // Bounded: a system that never reports the end of an aborted write
    // (seen under wine, for a write that the peer never read) must not
    // hold up the closing thread.
    const Clock::time_point giveUp = Clock::now() + kCloseWait;
    while (holds_.load() > 0 && Clock::now() < giveUp) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_until(giveUp);
    }
  }
  static constexpr Clock::duration kCloseWait = std::chrono::seconds(2);

  // A handler's hold on the connection, counted, so that the closing can
  // wait for the last one to end: a handler left queued on a loop that
  // nobody runs would keep the connection for good.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<WsConnImpl> c) : c_(std::move(c)) { c_->holds_++; }
    Hold(const Hold& o) : c_(o.c_) { c_->holds_++; }
    Hold(Hold&& o) noexcept : c_(std::move(o.c_)) {}
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (c_) c_->holds_--;
    }
    WsConnImpl* operator->() const { return c_.get(); }

   private:
    std::shared_ptr<WsConnImpl> c_;
  };
  Hold hold() { return Hold(this->shared_from_this()); }

  // Streaming, under smu_: the connection can carry nothing more.
  bool stopped() const { return sendFailed_ || userClosed_; }

  // A hook that wakes a wait when ctx ends (the loop's, or in bulk the
  // condition's), so that it sees ctx.Done() and closes the connection.
  HookRegistration wakeOnCancel(const Context& ctx) {
    auto weak = this->weak_from_this();
    return ctx.AfterCancel([weak] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard<std::mutex> lk(self->smu_);
          self->cv_.notify_all();
        }
        asio::post(self->ioc_, [] {});
      }
    });
  }

  // With lk holding smu_: waits until done() holds, ctx ends or `until`
  // passes. Out of bulk, this thread runs the loop meanwhile, after at
  // least the handlers that are ready; in bulk, the helper runs it and this
  // waits for its handlers. The hook that wakes the wait when ctx ends goes
  // into reg, which the caller declares before lk: removing the hook must
  // not hold smu_. Returns with done() false and no time left only when
  // the loop ran out of work.
  template <class Done>
  void waitStreaming(std::unique_lock<std::mutex>& lk, const Context& ctx, HookRegistration& reg,
                     Done done, Clock::time_point until = Clock::time_point::max()) {
    if (done() || ctx.Done()) return;
    bool wait = Clock::now() < until;
    if (bulk_ && !wait) return;
    lk.unlock();
    if (wait) reg = wakeOnCancel(ctx);
    if (!bulk_) {  // only this thread changes it
      runLoop([&] { return done() || ctx.Done(); }, until);
      lk.lock();
      return;
    }
    lk.lock();
    auto over = [&] { return done() || ctx.Done(); };
    if (until == Clock::time_point::max()) {
      cv_.wait(lk, over);
    } else {
      cv_.wait_until(lk, until, over);
    }
  }

  // The helper's thread: runs the loop while the connection is in bulk and
  // sleeps while it is not, until the connection is closed.
  void help() {
    std::unique_lock<std::mutex> lk(smu_);
    for (;;) {
      helperCv_.wait(lk, [&] { return bulk_ || userClosed_; });
      if (userClosed_) break;
      lk.unlock();
      {
        std::lock_guard<std::mutex> dl(drive_);
        DriverMark mark(*this);
        // Work that never ends: the loop waits for handlers instead of
        // running out of work while nothing is in progress.
        auto work = asio::make_work_guard(ioc_);
        for (;;) {
          {
            std::lock_guard<std::mutex> slk(smu_);
            if (!bulk_ || userClosed_) break;
          }
          if (ioc_.stopped()) ioc_.restart();
          ioc_.run_one();
        }
      }
      lk.lock();
    }
  }

  // On the loop from here on.
  void startWrite(ByteView data, bool text, std::optional<Clock::time_point> deadline) {
    if (deadline) {
      if (*deadline <= Clock::now()) {
        wtimedOut_ = true;
        closeNow();
        wec_ = beast::error::timeout;
        wdone_.Finish();
        return;
      }
      uint64_t gen = ++wgen_;
      wtimer_.expires_at(*deadline);
      wtimer_.async_wait([self = hold(), gen](const error_code& ec) {
        if (ec || self->wgen_ != gen || !self->writing_) return;
        self->wtimedOut_ = true;
        self->closeNow();
      });
    }
    writing_ = true;
    ws_.text(text);
    ws_.async_write(asio::buffer(data.data(), data.size()),
                    [self = hold()](const error_code& ec, size_t) {
                      self->writing_ = false;
                      ++self->wgen_;
                      self->wtimer_.cancel();
                      self->wec_ = ec;
                      self->wdone_.Finish();
                    });
  }

  void startRead() {
    uint64_t limit = readLimit_.load();
    ws_.read_message_max(limit ? limit : UINT64_MAX);
    readMore();
  }

  void readMore() {
    if (rlen_ == rbuf_.size()) {
      size_t grow = std::max<size_t>(rbuf_.size(), 4096);
      rbuf_.resize(rbuf_.size() + grow);
    }
    ws_.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                        [self = hold()](const error_code& ec, size_t n) {
                          self->rlen_ += n;
                          if (ec) {
                            self->rec_ = ec;
                            self->rdone_.Finish();
                          } else if (self->ws_.is_message_done()) {
                            self->rtext_ = self->ws_.got_text();
                            self->rdone_.Finish();
                          } else {
                            self->readMore();
                          }
                        });
  }

  // Writes the front of the send queue, then the next. While more than one
  // message waits, the socket is corked, so that small messages queued
  // together leave in one segment.
  void streamWrite() {
    Bytes* front = nullptr;
    bool more = false;
    {
      std::lock_guard<std::mutex> lk(smu_);
      if (sendq_.empty() || sendFailed_) {
        swriting_ = false;
        cv_.notify_all();
      } else {
        front = &sendq_.front();
        more = sendq_.size() > 1;
      }
    }
    if (!front) {
      cork(false);
      return;
    }
    if (more) cork(true);
    ws_.binary(true);
    ws_.async_write(asio::buffer(front->data(), front->size()),
                    [self = hold()](const error_code& ec, size_t) {
                      self->streamWritten(ec);
                    });
  }

  void streamWritten(const error_code& ec) {
    {
      std::lock_guard<std::mutex> lk(smu_);
      Bytes done = std::move(sendq_.front());
      sendq_.pop_front();
      if (!ec) {
        if (sendFree_.size() < kSendQueue) sendFree_.push_back(std::move(done));
      } else {
        sendFailed_ = true;
        sendErr_ = (closed_.load() || ec == asio::error::operation_aborted) ? errConnClosed
                                                                             : wsError("write", ec);
        sendq_.clear();
        swriting_ = false;
      }
      cv_.notify_all();
    }
    if (ec) {
      // A connection that cannot be written to is of no further use: the
      // read side fails too, so that whoever waits there hears of it.
      closed_.store(true);
      closeNow();
      return;
    }
    streamWrite();
  }

  void cork(bool on) {
#ifdef TCP_CORK
    if (on == corked_) return;
    corked_ = on;
    int v = on ? 1 : 0;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
    (void)on;
#endif
  }

  // What a waiting message counts for: its bytes, and kMessageCost for its
  // buffer and its place in the queue. Not the buffer's capacity: the first
  // keep-alive after a large manifest fragment is read into a buffer of that
  // size, and would stop the reading at once.
  static size_t heldBytes(const WsMessage& m) { return m.data.size() + kMessageCost; }

  // Reads the next whole message into a reused buffer with room for one
  // byte more than the previous message.
  void streamRead() {
    {
      std::lock_guard<std::mutex> lk(smu_);
      if (recvFailed_ || userClosed_ || (ready_.size() >= kReadAhead && readyBytes_ >= kSmallAhead)) {
        reading_ = false;
        return;
      }
      if (!recvFree_.empty()) {
        sbuf_ = std::move(recvFree_.back());
        recvFree_.pop_back();
      } else {
        sbuf_ = Bytes();
      }
    }
    uint64_t limit = readLimit_.load();
    ws_.read_message_max(limit ? limit : UINT64_MAX);
    // Growing only: a reused buffer keeps its bytes, so only the part past
    // its last length is filled.
    sbuf_.resize(std::max<size_t>(shint_ + 1, std::max<size_t>(sbuf_.size(), 1)));
    slen_ = 0;
    streamReadMore();
  }

  void streamReadMore() {
    if (slen_ == sbuf_.size()) {
      size_t grow = std::max<size_t>(sbuf_.size(), 4096);
      sbuf_.resize(sbuf_.size() + grow);
    }
    ws_.async_read_some(
        asio::buffer(sbuf_.data() + slen_, sbuf_.size() - slen_),
        [self = hold()](const error_code& ec, size_t n) {
          self->slen_ += n;
          if (ec) {
            Error err = (self->closed_.load() && (ec == asio::error::operation_aborted ||
                                                  ec == asio::error::bad_descriptor))
                            ? errConnClosed
                            : self->readError(ec);
            std::lock_guard<std::mutex> lk(self->smu_);
            self->recvFailed_ = true;
            self->recvErr_ = std::move(err);
            self->reading_ = false;
            self->sbuf_ = Bytes();
            self->cv_.notify_all();
          } else if (self->ws_.is_message_done()) {
            WsMessage m;
            m.type = self->ws_.got_text() ? MsgType::kText : MsgType::kBinary;
            self->sbuf_.resize(self->slen_);
            self->shint_ = self->slen_;
            m.data = std::move(self->sbuf_);
            {
              std::lock_guard<std::mutex> lk(self->smu_);
              self->readyBytes_ += heldBytes(m);
              self->ready_.push_back(std::move(m));
              self->cv_.notify_all();
            }
            self->streamRead();
          } else {
            self->streamReadMore();
          }
        });
  }

  // First: every member below that is bound to the loop goes before it.
  const std::shared_ptr<asio::io_context> own_;
  asio::io_context& ioc_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream's SSL object
  websocket::stream<Next> ws_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> readLimit_{0};

  // The connection's own loop is run by one thread at a time, the one that
  // holds drive_; driver_ names it while it does. Lock order: drive_, then
  // smu_.
  std::mutex drive_;
  std::atomic<std::thread::id> driver_{};
  std::atomic<int> holds_{0};  // handlers queued or in progress (Hold)

  // Read side: one Read at a time (rmu_); the buffer and result are touched
  // on the loop only between the start and rdone_.Finish.
  std::mutex rmu_;
  io::Completion rdone_;
  Bytes rbuf_;
  size_t rlen_ = 0;
  bool rtext_ = false;
  error_code rec_;

  // Write side, the same way (wmu_ also guards wdeadline_).
  std::mutex wmu_;
  io::Completion wdone_;
  std::optional<Clock::time_point> wdeadline_;
  error_code wec_;
  bool wtimedOut_ = false;
  // On the loop only.
  asio::steady_timer wtimer_;
  uint64_t wgen_ = 0;
  bool writing_ = false;

  // Streaming (see WsConn). Under smu_: the queues, the flags and the
  // errors. Only the thread that runs the loop touches sbuf_, slen_, shint_
  // and corked_, and writes the front of sendq_ while swriting_ is set
  // (deque elements do not move on push_back).
  std::mutex smu_;
  // In bulk, the waits of the thread that uses the connection: woken by
  // every handler that changes what they wait for.
  std::condition_variable cv_;
  // The helper's wait for bulk or the closing, apart from cv_: out of bulk
  // every message notifies cv_, and a helper woken by each of them would
  // cost a thread wake-up a message for nothing.
  std::condition_variable helperCv_;
  bool streaming_ = false;
  bool bulk_ = false;    // the helper runs the loop (changed by the user's thread only)
  bool helper_ = false;  // the helper's thread has been started
  bool userClosed_ = false;
  std::deque<Bytes> sendq_;
  std::vector<Bytes> sendFree_;
  bool swriting_ = false;
  bool sendFailed_ = false;
  Error sendErr_;
  std::deque<WsMessage> ready_;
  size_t readyBytes_ = 0;  // what the messages in ready_ count for (heldBytes)
  std::vector<Bytes> recvFree_;
  bool reading_ = false;
  bool recvFailed_ = false;
  Error recvErr_;
  Bytes sbuf_;
  size_t slen_ = 0;
  size_t shint_ = 0;
  bool corked_ = false;
};

template <class Next>
asio::awaitable<Error> openSteps(std::shared_ptr<PendingOp> st,
                                 std::shared_ptr<WsConnImpl<Next>> conn, Endpoint ep) {
  using asio::as_tuple;
  using asio::use_awaitable;
  auto results = co_await lookup(st, ep.host, ep.port);
  if (!results) co_return results.error();

  auto& ws = conn->ws();
  auto& tcpStream = beast::get_lowest_layer(ws);
  if (Error e = co_await connectTo(st, tcpStream, std::move(*results), ep.hostPort); !e.ok()) co_return e;
  if constexpr (kIsTls<Next>) {
    if (Error e = co_await handshakeTLS(st, ws.next_layer(), ep.host); !e.ok()) co_return e;
  }
  if (st->aborted) co_return errAborted;

  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  ws.auto_fragment(true);
  // Room for a whole default-size data record (29 bytes beside its file
  // bytes) and its frame header: one masked frame and one socket write per
  // record instead of four.
  ws.write_buffer_bytes(protocol::kDefaultChunkSize + 64);
  ws.read_message_max(UINT64_MAX);
  // Our own limit covers the opening; the library's bounds a closing
  // handshake started by the server.
  websocket::stream_base::timeout to;
  to.handshake_timeout = st->timings.open;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);

  websocket::response_type res;
  auto [wec] = co_await ws.async_handshake(res, ep.hostPort, ep.target, as_tuple(use_awaitable));
  if (wec) {
    if (wec == websocket::condition::handshake_failed) {
      std::string_view body = res.body();
      co_return decodeError(res.result_int(), res.reason(), body.substr(0, 1024));
    }
    co_return wsError("handshake", wec);
  }
  co_return Error();
}

template <class Next>
Result<std::shared_ptr<WsConn>> openConn(const Context& ctx, const Endpoint& ep,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         const NetTimings& timings, bool ownLoop) {
  std::shared_ptr<asio::io_context> own = ownLoop ? std::make_shared<asio::io_context>(1) : nullptr;
  std::shared_ptr<WsConnImpl<Next>> conn;
  if constexpr (kIsTls<Next>) {
    conn = std::make_shared<WsConnImpl<Next>>(own, tls, *tls);
  } else {
    conn = std::make_shared<WsConnImpl<Next>>(own, tls);
  }
  auto op = std::make_shared<PendingOp>(timings, own);
  op->closeConn = [raw = conn.get()] { raw->closeNow(); };
  Error err = runPending(ctx, op, timings.open,
                         [op, conn, ep] { return openSteps<Next>(op, conn, ep); });
  bool timedOut = op->timedOut;
  if (ctx.Done()) {
    conn->Close();
    return ctx.Err();
  }
  if (timedOut && !err.ok()) {
    conn->Close();
    return Error::New("websocket: opening " + ep.url + " took longer than " +
                      durationText(timings.open));
  }
  if (!err.ok()) {
    conn->Close();
    return err;
  }
  // The stream itself never had a deadline: the opening limit and the write
  // deadlines are ours.
  return std::shared_ptr<WsConn>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<WsConn>> dial(const Context& ctx, std::string_view baseURL,
                                     std::string_view path, const NetTimings& timings, bool ownLoop) {
  std::string url = wsAddress(baseURL, path);
  auto ep = parseEndpoint(url, true);
  if (!ep) return ep.error();
  if (!ep->tls) return openConn<beast::tcp_stream>(ctx, *ep, nullptr, timings, ownLoop);
  auto tls = tlsContext();
  if (!tls) return tls.error();
  return openConn<TlsStream>(ctx, *ep, *tls, timings, ownLoop);
}

}  // namespace tolvek::client::detail
