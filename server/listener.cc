// Accepting connections: TLS when configured, HTTP requests, and the hand-over
// of WebSocket upgrades to the control and relay handlers. Also the server's
// life: threads, the sweeper, signals and the drain.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "protocol/wire.h"
#include "server/legs.h"
#include "server/log.h"
#include "server/net.h"
#include "server/redis.h"
#include "server/server.h"

namespace tolvek::server {
namespace {

// Ends an HTTP connection: TLS close_notify, or a FIN.
template <class Stream>
asio::awaitable<void> finish(Stream& s) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The TLS shutdown also waits for the client's close_notify, so it gets its own short limit; a
    // silent client would otherwise hold the connection and its slot.
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
    co_await s.async_shutdown(kAwait);
  } else {
    beast::error_code ec;
    // Closes the sending side only. An error means the client is gone already, and there is
    // nothing left to do about it.
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

template <class Stream>
asio::awaitable<beast::error_code> writeResponse(Stream& stream, HttpResponse res, bool keepAlive) {
  res.keep_alive(keepAlive);
  auto [ec, n] = co_await http::async_write(stream, res, kAwait);
  (void)n;
  co_return ec;
}

// Serves one connection, request after request, until an error, a refusal, an upgrade or a
// response that ends it. The stream and the peer live in this coroutine's frame, so the
// connection's slot is held until the coroutine ends or hands the peer on. The verdict was reached
// at accept time but is acted on only after a request has been read, so that the client gets a
// proper HTTP answer.
template <class Stream>
asio::awaitable<void> serveHttp(Core& core, Stream stream, Peer peer, ConnectionLimiter::Verdict verdict) {
  // Lives across requests: bytes of a following request that arrive with this one stay here for
  // the next read.
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxHttpBody);
    // Set anew for each request. It covers the idle wait before the request, the reading and also
    // the writing of the response, since nothing resets it in between.
    beast::get_lowest_layer(stream).expires_after(core.opts.httpTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)n;
    if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
    // The rest of the body is still unread on the connection, so no further request could be found
    // in it and the connection has to end.
    if (ec == http::error::body_limit) {
      co_await writeResponse(stream, Refusal(core, http::status::payload_too_large, "too-large", 11), false);
      break;
    }
    if (ec) {
      // A request that does not parse gets an answer; a connection that
      // timed out or went away does not.
      if (ec != beast::error::timeout && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && buffer.size() > 0) {
        co_await writeResponse(stream, Refusal(core, http::status::bad_request, "bad-request", 11), false);
      }
      break;
    }
    HttpRequest req = parser.release();
    Origin from = peer.origin;
    if (peer.viaProxy) {
      // Behind our own proxy each request names its client; the connection
      // counts for the client of its first request.
      auto fwd = core.origins.Forwarded(req["X-Forwarded-For"]);
      if (fwd) from = core.origins.Of(*fwd);
      if (first) {
        peer.origin = from;
        peer.addr = from.addr;
        auto v = peer.slot->Attach(from);
        // An earlier refusal stays: a kFull from Acquire must not be replaced by a kOk for the
        // client's address.
        if (verdict == ConnectionLimiter::Verdict::kOk) verdict = v;
      }
    }
    first = false;
    // Only the first request can get here with a refusal, because the verdict does not change
    // after it. A full server answers 503, too many from one address or prefix 429.
    if (verdict != ConnectionLimiter::Verdict::kOk) {
      bool full = verdict == ConnectionLimiter::Verdict::kFull;
      const char* code = full ? "busy" : "too-many-connections";
      Logf("connection refused code=%s addr=%s", code, peer.addr.c_str());
      co_await writeResponse(
          stream,
          Refusal(core, full ? http::status::service_unavailable : http::status::too_many_requests, code,
                  req.version()),
          false);
      break;
    }
    if (websocket::is_upgrade(req)) {
      if (auto refusal = CheckUpgrade(core, req)) {
        co_await writeResponse(stream, std::move(*refusal), false);
        break;
      }
      // The request's deadline would otherwise still be running on the socket and cut off the
      // WebSocket.
      beast::get_lowest_layer(stream).expires_never();
      // The bytes read beyond the request belong to the WebSocket.
      websocket::stream<ReplayStream<Stream>> ws(std::move(stream), std::move(buffer));
      std::string_view path = TargetPath(req.target());
      if (path == protocol::kControlPath) {
        co_await RunControl(core, std::move(ws), std::move(req), std::move(peer));
      } else if (path == kNodeLinkPath) {
        co_await RunLegLink(core, std::move(ws), std::move(req), std::move(peer));
      } else {
        co_await RunRelay(core, std::move(ws), std::move(req), std::move(peer));
      }
      // The stream has been moved into the WebSocket, so this must not fall through to finish
      // below.
      co_return;
    }
    // During a drain each response is the last on its connection, so that clients do not linger on
    // keep-alive.
    bool keepAlive = req.keep_alive() && !core.draining;
    // HandleHttp is a plain call, so the other connections on this thread wait while it runs. It
    // gets this request's client, which behind a proxy may differ from the one the connection
    // counts for.
    auto wec = co_await writeResponse(stream, HandleHttp(core, req, from), keepAlive);
    if (wec || !keepAlive) break;
  }
  co_await finish(stream);
}

}  // namespace

// Everything the running server owns. The order of the members matters: they are destroyed from
// the last to the first, so core outlives the pool, and coroutines destroyed with their io_context
// can still give their slots back to core->conns.
struct Server::Impl {
  Options opts;
  std::unique_ptr<Core> core;
  std::optional<asio::ssl::context> tls;
  // One io_context per thread. A connection belongs to one of them at a
  // time, so its handlers run one at a time on that thread (the context is
  // the connection's strand) and its I/O never waits for a lock shared by
  // all threads. A relay connection may move once, while nothing of it is
  // pending, to the thread of its other side (relay.cc). The first context also runs the acceptor, the
  // sweeper, the signals and the drain.
  std::vector<std::unique_ptr<asio::io_context>> pool;
  // Keeps run() from returning while a context has nothing to do; without it the threads of
  // contexts that have no connection yet would end right after the start.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The first context of the pool, so it has to be declared after pool and before the acceptor and
  // the signals, which are built from it.
  asio::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc};
  // Used only by accept(), which runs on the first context, so it needs no lock.
  size_t nextContext = 0;
  std::vector<std::thread> threads;
  std::string baseURL;

  std::atomic<bool> drainStarted{false};
  std::atomic<bool> hurry{false};  // a second signal: stop waiting for anything
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  // Needs at least one thread, because ioc refers to the first context; start() sees to that.
  explicit Impl(int nthreads) : pool(makePool(nthreads)), ioc(*pool[0]) {
    for (auto& c : pool) work.push_back(asio::make_work_guard(*c));
  }
  static std::vector<std::unique_ptr<asio::io_context>> makePool(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < n; i++) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  // Called by Wait and again by the destructor; the second call finds nothing left to do.
  void stopAll() {
    work.clear();
    for (auto& c : pool) c->stop();
  }

  ~Impl() {
    stopAll();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // Drop every reference to a connection before the io_context goes.
    core->registry->EndAll("closed");
    core->relays->EndWaiting("closed");
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // Round robin: with three threads, connections go to contexts 0, 1, 2, 0 and so on. The
      // socket is bound to the chosen context although the acceptor runs on the first.
      auto& target = *pool[nextContext++ % pool.size()];
      auto [ec, sock] = co_await acceptor.async_accept(target, kAwait);
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        Logf("accept failed: %s", ec.message().c_str());
        // An error such as running out of file descriptors lasts a while, and retrying at once
        // would keep this thread spinning.
        asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAwait);
        continue;
      }
      beast::error_code sec;
      sock.set_option(tcp::no_delay(true), sec);
      if (opts.tcpBuffer > 0) {
        sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(opts.tcpBuffer)), sec);
        sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(opts.tcpBuffer)), sec);
      }
      // Fails when the client has already gone. Such connections share the name "unknown", so they
      // are still counted and limited.
      auto remote = sock.remote_endpoint(sec);
      ConnectionLimiter::Verdict verdict;
      Peer peer;
      if (sec) {
        peer.origin = Origin{"unknown", "unknown"};
      } else {
        peer.origin = core->origins.Of(remote.address());
        peer.viaProxy = core->origins.Trusted(remote.address());
      }
      peer.addr = peer.origin.addr;
      // A proxy's connection counts for its client once the first request
      // names it; until then only in the total.
      peer.slot = core->conns.Acquire(peer.viaProxy ? nullptr : &peer.origin, verdict);
      // Taken before the socket is moved: the arguments of co_spawn are evaluated in no fixed
      // order.
      auto ex = sock.get_executor();
      if (tls) {
        asio::co_spawn(ex, serveTls(std::move(sock), std::move(peer), verdict), asio::detached);
      } else {
        asio::co_spawn(ex, serveHttp(*core, PlainStream(std::move(sock)), std::move(peer), verdict),
                       asio::detached);
      }
    }
  }

  // The handshake has the same time limit as a request. When it fails the client gets no HTTP
  // answer, and the peer's slot is given back as the coroutine ends.
  asio::awaitable<void> serveTls(tcp::socket sock, Peer peer, ConnectionLimiter::Verdict verdict) {
    TlsStream stream(std::move(sock), *tls);
    beast::get_lowest_layer(stream).expires_after(opts.httpTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) co_return;
    co_await serveHttp(*core, std::move(stream), std::move(peer), verdict);
  }

  // Ends expired shares about every 100 ms, so one may outlive its limit by roughly that much.
  // Once a minute it also drops full rate buckets, which would otherwise pile up with every new
  // address.
  asio::awaitable<void> sweep() {
    asio::steady_timer timer(ioc);
    auto lastPrune = std::chrono::steady_clock::now();
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await timer.async_wait(kAwait);
      if (ec) co_return;
      if (int n = core->registry->Sweep(); n > 0) Logf("shares ended by time limit count=%d", n);
      if (std::chrono::steady_clock::now() - lastPrune > std::chrono::minutes(1)) {
        core->creates.Prune();
        lastPrune = std::chrono::steady_clock::now();
      }
    }
  }

  void waitSignals() {
    // One wait delivers one signal, so the handler arms the next wait itself. A signal that comes
    // after Drain() was called counts as the second one and sets hurry.
    signals.async_wait([this](beast::error_code ec, int sig) {
      if (ec) return;
      if (!drainStarted) {
        Logf("signal %d: draining", sig);
        startDrain();
      } else {
        Logf("signal %d: stopping now", sig);
        hurry = true;
      }
      waitSignals();
    });
  }

  void startDrain() {
    // The exchange lets one caller through, even when a signal and Drain() come at once on
    // different threads.
    if (drainStarted.exchange(true)) return;
    asio::co_spawn(ioc, drain(), asio::detached);
  }

  // Runs on the first context, like accept(), so closing the acceptor does not race with it. New
  // shares stop first, while connections are still accepted; then running relay pairs get up to
  // drainGrace to finish, and after that the acceptor closes and the remaining shares end. A
  // second signal cuts both waits short within about 20 ms.
  asio::awaitable<void> drain() {
    core->draining = true;
    core->registry->StopCreating();
    core->relays->EndWaiting("closed");
    auto deadline = std::chrono::steady_clock::now() + opts.drainGrace;
    asio::steady_timer timer(ioc);
    while (core->metrics.relayPairs > 0 && !hurry && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAwait);
    }
    Logf("drain: relay pairs left=%lld", static_cast<long long>(core->metrics.relayPairs.load()));
    beast::error_code ec;
    acceptor.close(ec);
    core->registry->EndAll("closed");
    // Give the "closed" messages a moment to go out.
    auto flushBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (core->metrics.controlConnections > 0 && !hurry && std::chrono::steady_clock::now() < flushBy) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAwait);
    }
    Logf("stopped");
    {
      // Set under the lock, so that Wait cannot miss the wake-up between testing the flag and
      // going to sleep.
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Server::~Server() = default;

const std::string& Server::BaseURL() const { return impl_->baseURL; }

void Server::Drain() { impl_->startDrain(); }

// Blocks until a drain has finished, then stops the contexts and joins their threads. It must not
// be called from one of those threads, which would then wait for itself.
int Server::Wait() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->stopped; });
  }
  impl_->stopAll();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  return 0;
}

Result<std::unique_ptr<Server>> Server::Start(const Options& opts, bool handleSignals) {
  return start(opts, handleSignals, ClusterState{});
}

Result<std::unique_ptr<Server>> Server::StartNode(const Options& opts, ClusterState shared) {
  if (!shared.registry || !shared.legs) return Error::New("a cluster node needs a registry and a leg directory");
  return start(opts, false, std::move(shared));
}

// Sets up the registry, TLS and the listening socket, and starts the threads last, so nothing here
// runs alongside a connection.
Result<std::unique_ptr<Server>> Server::start(const Options& opts, bool handleSignals, ClusterState shared) {
  if (shared.legs && opts.clusterSecret.empty()) return Error::New("the nodes of a cluster need -cluster-secret");
  // hardware_concurrency() may return 0 when the number is not known, hence the minimum of one.
  int n = opts.threads > 0 ? opts.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto impl = std::make_unique<Impl>(n);
  impl->opts = opts;
  ShareLimits limits;
  limits.defaultTTL = opts.defaultTTL;
  limits.maxTTL = opts.maxTTL;
  limits.senderGrace = opts.senderGrace;
  limits.maxReceivers = opts.maxReceivers;
  limits.maxShares = opts.maxShares;
  limits.invites = opts.invites;
  limits.maxPendingPerAddr = opts.maxPendingPerAddr;
  limits.maxPendingPerPrefix = opts.maxPendingPerPrefix;
  auto proxies = ParseNetworks(opts.trustedProxies);
  if (!proxies) return Error::New("-trusted-proxies: " + proxies.error().Message());
#ifdef _WIN32
  if (!opts.clusterSecret.empty()) return Error::New("-cluster-secret: the Windows build does not link cluster nodes");
#endif
  std::shared_ptr<Registry> registry = shared.registry;
  std::shared_ptr<LegDirectory> legs = std::move(shared.legs);
  if (registry) {
    // given by StartNode
  } else if (opts.store.empty()) {
    registry = NewMemoryRegistry(limits);
  } else {
    auto store = ParseRedisURL(opts.store);
    if (!store) return store.error();
    registry = NewRedisRegistry(limits, *store);
    // Only nodes that can link to each other look for a leg's other side
    // on other nodes; without a cluster secret a pair meets on one node.
    if (!legs && !opts.clusterSecret.empty()) legs = NewRedisLegDirectory(std::make_shared<RedisClient>(*store));
  }
  impl->core = std::make_unique<Core>(opts, std::move(registry), std::move(*proxies));
  impl->core->legs = std::move(legs);
  if (impl->core->legs && !opts.tlsCert.empty()) {
    impl->core->linkTls.emplace(asio::ssl::context::tls_client);
    impl->core->linkTls->set_verify_mode(asio::ssl::verify_none);
  }

  if (!opts.tlsCert.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    // Leaves TLS 1.2 and newer.
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1,
                           ec);
    impl->tls->use_certificate_chain_file(opts.tlsCert, ec);
    if (ec) return Error::New("reading " + Quote(opts.tlsCert) + ": " + ec.message());
    impl->tls->use_private_key_file(opts.tlsKey, asio::ssl::context::pem, ec);
    if (ec) return Error::New("reading " + Quote(opts.tlsKey) + ": " + ec.message());
  }

  std::string host, port;
  if (!SplitHostPort(opts.listen, host, port)) {
    return Error::New("-listen wants HOST:PORT, not " + Quote(opts.listen));
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Error::New("cannot resolve " + Quote(opts.listen) + ": " + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Has to come before bind. On POSIX systems it lets a restarted server take the port while old
  // connections are still in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && opts.tcpBuffer > 0) {
    // Accepted sockets inherit this size. Setting it after accept is too late for the TCP window
    // scale, which is agreed in the handshake.
    acc.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(opts.tcpBuffer)), ec);
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("cannot listen on " + Quote(opts.listen) + ": " + ec.message());
  // With port 0 the system picks the port, so the base URL and the default advertise address use
  // the bound port, not the one asked for.
  auto bound = acc.local_endpoint(ec);
  std::string shown = host.empty() ? "0.0.0.0" : host;
  // A host with a colon is an IPv6 address and needs brackets to stand apart from the port: ::1
  // becomes [::1].
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  impl->baseURL = std::string(impl->tls ? "https" : "http") + "://" + shown + ":" + std::to_string(bound.port());
  impl->core->advertise = opts.advertise.empty() ? shown + ":" + std::to_string(bound.port()) : opts.advertise;

  // The coroutines keep this pointer. It stays valid when the unique_ptr moves into the Server
  // below, since the Impl itself does not move.
  Impl* p = impl.get();
  // This only queues the coroutines; they begin when the first context's thread runs.
  asio::co_spawn(p->ioc, p->accept(), asio::detached);
  asio::co_spawn(p->ioc, p->sweep(), asio::detached);
  if (handleSignals) {
    p->signals.add(SIGINT);
    p->signals.add(SIGTERM);
#ifdef SIGBREAK
    p->signals.add(SIGBREAK);  // Ctrl+Break in a Windows console
#endif
    p->waitSignals();
  }
  for (auto& c : p->pool) {
    p->threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  Logf("listening on %s threads=%d", p->baseURL.c_str(), n);
  if (p->core->legs) Logf("cluster node, reached by the others at %s", LogText(p->core->advertise).c_str());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tolvek::server
