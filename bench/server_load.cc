// Load program for tolvek-server, used by bench/server_load.sh.
//
//   tolvek_server_load idle  -base URL -conns N [-hold 5s]
//       holds N control connections (N/2 shares, each with its sender and
//       one receiver) and prints when they are all joined; then holds them.
//   tolvek_server_load pairs -base URL -pairs P -bytes B [-msg 262173]
//       P relay pairs at the same time, each moving B bytes from sender to
//       receiver in messages of -msg bytes; checks every byte. With
//       -peer-base URL2 the receivers' connections (control and relay) go
//       to URL2, another node of a cluster, and the senders' to URL.
//   tolvek_server_load tcp -to HOST:PORT -listen-port PORT -bytes B [-msg 262173]
//       the same bytes over plain TCP: listens on -listen-port, sends to -to
//       (a forwarder that passes them on to -listen-port), checks every byte.
//
// Attacks, each from addresses of its own 127.0.N.0/24 (-net N) and held
// for -hold seconds, so that an honest client on 127.0.0.1 can be timed
// meanwhile:
//   tolvek_server_load flood-creates -base URL -net N [-hosts 50]
//       creates shares from 50 addresses of the prefix, none with a sender,
//       as fast as the server takes them, until the server refuses them all.
//   tolvek_server_load flood-conns -base URL -net N [-conns 3000]
//       opens and holds as many connections as the server takes.
//   tolvek_server_load flood-signals -base URL -net N [-shares 20]
//       20 shares whose senders never read; their receivers send signals of
//       16 KB as fast as they can for the whole hold time.
//
// Each line of output is "key value ..." for the script to read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "base/text.h"
#include "protocol/wire.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = tolvek::protocol;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

struct Args {
  std::string mode, base, to, peerBase;
  int conns = 2000, pairs = 50, listenPort = 0, net = 0, hosts = 50, shares = 20;
  int64_t bytes = 64 << 20;
  size_t msg = 262173;
  double hold = 5;
};

std::string host, port;
// Where the receivers' connections go: the same server, or with -peer-base
// another node.
std::string peerHost, peerPort;

// Distinct random messages; message i of pair p is pool[(i + p) % size].
std::vector<std::string> pool;

// One io_context per thread, as in the server, so that the load program's
// own scheduling does not limit what it measures.
std::vector<std::unique_ptr<asio::io_context>> contexts;
std::atomic<size_t> nextContext{0};
asio::io_context& anyContext() { return *contexts[nextContext++ % contexts.size()]; }

void fail(const std::string& what) {
  std::fprintf(stderr, "server_load: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);  // other threads are still running: no static destructors
}

// Connects `sock` to the server (with `peer`, to the receivers' one) from
// `source` (empty: any address).
asio::awaitable<beast::error_code> connectFrom(tcp::socket& sock, const std::string& source, bool peer = false) {
  const std::string& h = peer ? peerHost : host;
  tcp::endpoint to(asio::ip::make_address(h == "localhost" ? "127.0.0.1" : h),
                   static_cast<uint16_t>(std::stoi(peer ? peerPort : port)));
  beast::error_code ec;
  sock.open(to.protocol(), ec);
  if (!source.empty() && !ec) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await sock.async_connect(to, kAwait);
  co_return cec;
}

// POST on a fresh connection: the status and the body.
asio::awaitable<std::pair<int, std::string>> tryPost(std::string_view target, const std::string& body,
                                                     const std::string& source) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  if (auto cec = co_await connectFrom(s.socket(), source)) co_return std::pair{0, "connect: " + cec.message()};
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(s, req, kAwait);
  if (wec) co_return std::pair{0, "write: " + wec.message()};
  beast::flat_buffer buf;
  http::response<http::string_body> resp;
  auto [ec, n] = co_await http::async_read(s, buf, resp, kAwait);
  if (ec) co_return std::pair{0, "read: " + ec.message()};
  co_return std::pair{static_cast<int>(resp.result_int()), resp.body()};
}

asio::awaitable<std::string> httpPost(std::string_view target, const std::string& body) {
  auto [status, text] = co_await tryPost(target, body, "");
  if (status == 0) fail(text);
  if (status != 201) fail("create: " + std::to_string(status) + " " + text);
  co_return text;
}

thread_local std::string dialSource;  // where dial connects from

asio::awaitable<std::unique_ptr<Ws>> dial(std::string_view path, bool peer = false) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  std::string source = dialSource;
  auto cec = co_await connectFrom(beast::get_lowest_layer(*ws).socket(), source, peer);
  if (cec) fail("connect: " + cec.message());
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->write_buffer_bytes(65536);
  // A named string, not a temporary of ?: inside the co_await: with such a
  // temporary this coroutine corrupted the heap under g++ 12.
  std::string hostPort = peer ? peerHost + ":" + peerPort : host + ":" + port;
  auto [hec] = co_await ws->async_handshake(hostPort, path, kAwait);
  if (hec) fail("handshake " + std::string(path) + ": " + hec.message());
  co_return ws;
}

asio::awaitable<void> sendText(Ws& ws, const std::string& s) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(s), kAwait);
  if (ec) fail("write: " + ec.message());
}

asio::awaitable<boost::json::object> readJson(Ws& ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kAwait);
  if (ec) fail("read: " + ec.message());
  auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
  auto o = v.as_object();
  if (o.contains("t") && o.at("t").as_string() == "closed") {
    fail("closed: " + std::string(o.at("code").as_string()));
  }
  co_return o;
}

struct Share {
  std::string id, token, auth;
};

asio::awaitable<Share> createShare(int index, int maxReceivers) {
  Share s;
  s.auth = tolvek::Base64URLEncode(tolvek::Bytes(32, static_cast<uint8_t>(index)));
  std::string body = "{\"auth\":\"" + s.auth + "\",\"maxReceivers\":" + std::to_string(maxReceivers) +
                     ",\"password\":false,\"requireApproval\":false,\"ttlSeconds\":0}";
  auto o = boost::json::parse(co_await httpPost(protocol::kSessionsPath, body)).as_object();
  s.id = std::string(o.at("id").as_string());
  s.token = std::string(o.at("senderToken").as_string());
  co_return s;
}

struct Controls {
  std::unique_ptr<Ws> sender, receiver;
  std::string peer, secret;
};

asio::awaitable<Controls> joinControls(const Share& s) {
  Controls c;
  c.sender = co_await dial(protocol::kControlPath);
  co_await sendText(*c.sender, R"({"t":"hello","role":"sender","session":")" + s.id + R"(","token":")" + s.token + "\"}");
  co_await readJson(*c.sender);
  c.receiver = co_await dial(protocol::kControlPath, true);
  co_await sendText(*c.receiver, R"({"t":"hello","role":"receiver","session":")" + s.id + R"(","auth":")" + s.auth + "\"}");
  auto j = co_await readJson(*c.receiver);
  c.peer = std::string(j.at("peer").as_string());
  c.secret = std::string(j.at("secret").as_string());
  co_await readJson(*c.sender);  // peer-joined
  co_return c;
}

// ---------------------------------------------------------------- idle

std::atomic<int> joined{0};

asio::awaitable<void> idleShare(int index, std::vector<Controls>* keep, std::mutex* mu) {
  Share s = co_await createShare(index, 1);
  Controls c = co_await joinControls(s);
  joined += 2;
  std::lock_guard lock(*mu);
  keep->push_back(std::move(c));
}

// ---------------------------------------------------------------- pairs

struct PairResult {
  int64_t bytes = 0;
  double seconds = 0;
  bool identical = false;
};

asio::awaitable<void> relaySend(Ws& ws, int pairIndex, int64_t total, size_t msg) {
  ws.binary(true);
  int64_t sent = 0;
  for (int64_t i = 0; sent < total; i++) {
    const std::string& m = pool[static_cast<size_t>(i + pairIndex) % pool.size()];
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(msg), total - sent));
    auto [ec, w] = co_await ws.async_write(asio::buffer(m.data(), n), kAwait);
    if (ec) fail("relay write: " + ec.message());
    sent += static_cast<int64_t>(n);
  }
}

asio::awaitable<bool> relayReceive(Ws& ws, int pairIndex, int64_t total, size_t msg) {
  beast::flat_buffer buf;
  int64_t got = 0;
  bool same = true;
  for (int64_t i = 0; got < total; i++) {
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) fail("relay read: " + ec.message());
    const std::string& m = pool[static_cast<size_t>(i + pairIndex) % pool.size()];
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(msg), total - got));
    if (n != want || std::memcmp(buf.data().data(), m.data(), n) != 0) same = false;
    got += static_cast<int64_t>(n);
  }
  co_return same;
}

asio::awaitable<void> runPair(int index, const Args& a, PairResult* out, std::atomic<int>* ready,
                              int total) {
  Share s = co_await createShare(index, 1);
  Controls c = co_await joinControls(s);
  co_await sendText(*c.receiver, R"({"t":"signal","data":{"kind":"relay"}})");
  co_await readJson(*c.sender);  // the forwarded signal
  // Each relay side runs on a context of its own, as separate clients would.
  std::atomic<int> dialed{0};
  auto side = [&](bool sender) -> asio::awaitable<bool> {
    auto ws = co_await dial(protocol::kRelayPath, !sender);
    std::string hello = sender ? R"({"t":"hello","role":"sender","session":")" + s.id + R"(","token":")" + s.token +
                                     R"(","peer":")" + c.peer + "\"}"
                               : R"({"t":"hello","role":"receiver","session":")" + s.id + R"(","peer":")" + c.peer +
                                     R"(","secret":")" + c.secret + "\"}";
    co_await sendText(*ws, hello);
    auto r = co_await readJson(*ws);
    if (r.at("t").as_string() != "ready") fail("relay: not ready");
    ws->read_message_max(4 << 20);
    // Start all pairs together.
    if (++dialed == 2) (*ready)++;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (*ready < total) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(kAwait);
    }
    bool same = true;
    auto t0 = Clock::now();
    if (sender) {
      co_await relaySend(*ws, index, a.bytes, a.msg);
    } else {
      same = co_await relayReceive(*ws, index, a.bytes, a.msg);
      out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    beast::get_lowest_layer(*ws).close();
    co_return same;
  };
  bool same = false;
  {
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (asio::co_spawn(anyContext(), side(true), asio::use_awaitable) &&
                          asio::co_spawn(anyContext(), side(false), asio::use_awaitable));
    same = std::get<0>(both) && std::get<1>(both);
  }
  out->bytes = a.bytes;
  out->identical = same;
}

// ---------------------------------------------------------------- attacks

std::string attackAddr(const Args& a, int host) {
  return "127.0." + std::to_string(a.net) + "." + std::to_string(1 + host % 250);
}

std::string createBody(int index) {
  return "{\"auth\":\"" + tolvek::Base64URLEncode(tolvek::Bytes(32, static_cast<uint8_t>(index))) +
         "\",\"maxReceivers\":1,\"password\":false,\"requireApproval\":false,\"ttlSeconds\":0}";
}

std::atomic<int64_t> accepted{0}, refused{0};
std::map<std::string, int64_t> refusalCodes;
std::mutex refusalMu;

void countRefusal(int status, const std::string& body) {
  refused++;
  std::string code = std::to_string(status);
  if (auto at = body.find("\"code\":\""); at != std::string::npos) {
    code = body.substr(at + 8, body.find('"', at + 8) - at - 8);
  }
  std::lock_guard lock(refusalMu);
  refusalCodes[code]++;
}

// One address's creates, one after the other, until `until`.
asio::awaitable<void> createLoop(std::string source, int index, Clock::time_point until) {
  while (Clock::now() < until) {
    auto [status, body] = co_await tryPost(protocol::kSessionsPath, createBody(index), source);
    if (status == 201) {
      accepted++;
    } else {
      countRefusal(status, body);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kAwait);  // a refused address keeps asking, not spinning
    }
  }
}

// Opens connections from the prefix, asks for /healthz on each with
// keep-alive and holds the ones that were served.
asio::awaitable<void> connLoop(std::string source, int count, std::vector<std::unique_ptr<tcp::socket>>* keep,
                               std::mutex* mu) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; i++) {
    auto sock = std::make_unique<tcp::socket>(ex);
    if (auto ec = co_await connectFrom(*sock, source)) {
      countRefusal(0, "connect");
      continue;
    }
    beast::tcp_stream s(std::move(*sock));
    http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
    req.set(http::field::host, host);
    auto [wec, wn] = co_await http::async_write(s, req, kAwait);
    beast::flat_buffer buf;
    http::response<http::string_body> resp;
    auto [ec, n] = co_await http::async_read(s, buf, resp, kAwait);
    if (wec || ec || resp.result_int() != 200) {
      countRefusal(static_cast<int>(resp.result_int()), resp.body());
      continue;
    }
    accepted++;
    std::lock_guard lock(*mu);
    keep->push_back(std::make_unique<tcp::socket>(s.release_socket()));
  }
}

asio::awaitable<void> signalShare(const Args& a, int index, Clock::time_point until,
                                  std::vector<Controls>* keep, std::mutex* mu) {
  dialSource = attackAddr(a, index);
  auto [status, body] = co_await tryPost(protocol::kSessionsPath, createBody(index), dialSource);
  if (status != 201) fail("signal flood: create refused " + body);
  auto o = boost::json::parse(body).as_object();
  Share s{std::string(o.at("id").as_string()), std::string(o.at("senderToken").as_string()),
          tolvek::Base64URLEncode(tolvek::Bytes(32, static_cast<uint8_t>(index)))};
  Controls c = co_await joinControls(s);  // the sender reads nothing from here on
  std::string sig = R"({"t":"signal","data":")" + std::string(16000, 's') + "\"}";
  while (Clock::now() < until) {
    c.receiver->text(true);
    auto [ec, n] = co_await c.receiver->async_write(asio::buffer(sig), kAwait);
    if (ec) break;
    accepted++;
  }
  std::lock_guard lock(*mu);
  keep->push_back(std::move(c));
}

int attackMode(const Args& a) {
  asio::io_context ioc;
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(a.hold * 1000));
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<Controls> controls;
  std::mutex mu;
  if (a.mode == "flood-creates") {
    for (int h = 0; h < a.hosts; h++) asio::co_spawn(ioc, createLoop(attackAddr(a, h), 1000 + h, until), asio::detached);
  } else if (a.mode == "flood-conns") {
    int per = std::max(1, a.conns / a.hosts);
    for (int h = 0; h < a.hosts; h++) asio::co_spawn(ioc, connLoop(attackAddr(a, h), per, &socks, &mu), asio::detached);
  } else {
    for (int i = 0; i < a.shares; i++) asio::co_spawn(ioc, signalShare(a, 2000 + i, until, &controls, &mu), asio::detached);
  }
  std::printf("attack started\n");
  std::fflush(stdout);
  ioc.run_until(until + std::chrono::seconds(1));
  std::lock_guard lock(refusalMu);
  std::string codes;
  for (const auto& [code, n] : refusalCodes) codes += (codes.empty() ? "" : ",") + code + ":" + std::to_string(n);
  std::printf("attack %s accepted %lld refused %lld codes %s\n", a.mode.c_str(), static_cast<long long>(accepted.load()),
              static_cast<long long>(refused.load()), codes.empty() ? "-" : codes.c_str());
  std::fflush(stdout);
  std::_Exit(0);  // held connections and pending operations go with the process
}

// ---------------------------------------------------------------- tcp

int tcpMode(const Args& a) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(a.listenPort)));
  int64_t received = 0;
  bool same = true;
  std::thread sink([&] {
    tcp::socket s = acc.accept();
    std::vector<char> buf(a.msg);
    int64_t i = 0;
    size_t off = 0;  // within the current message
    for (;;) {
      beast::error_code ec;
      size_t n = s.read_some(asio::buffer(buf.data() + off, buf.size() - off), ec);
      if (n == 0 && ec) break;
      off += n;
      received += static_cast<int64_t>(n);
      int64_t left = a.bytes - (received - static_cast<int64_t>(off));
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(a.msg), left));
      if (off == want) {
        if (std::memcmp(buf.data(), pool[static_cast<size_t>(i) % pool.size()].data(), want) != 0) same = false;
        i++;
        off = 0;
      }
      if (received >= a.bytes) break;
    }
  });
  auto colon = a.to.rfind(':');
  tcp::socket out(ioc);
  auto start = Clock::now();
  for (int tries = 0;; tries++) {
    beast::error_code ec;
    out.connect(tcp::endpoint(asio::ip::make_address(a.to.substr(0, colon)),
                              static_cast<uint16_t>(std::stoi(a.to.substr(colon + 1)))), ec);
    if (!ec) break;
    out.close();
    if (tries > 200) fail("tcp connect: " + ec.message());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  start = Clock::now();
  int64_t sent = 0;
  for (int64_t i = 0; sent < a.bytes; i++) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(a.msg), a.bytes - sent));
    asio::write(out, asio::buffer(pool[static_cast<size_t>(i) % pool.size()].data(), n));
    sent += static_cast<int64_t>(n);
  }
  sink.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("tcp bytes %lld seconds %.3f mibps %.1f identical %d\n", static_cast<long long>(received), secs,
              static_cast<double>(received) / secs / (1 << 20), same && received == a.bytes ? 1 : 0);
  return same && received == a.bytes ? 0 : 1;
}

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) fail("usage: tolvek_server_load idle|pairs|tcp [options]");
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-base") a.base = v;
    else if (k == "-conns") a.conns = std::stoi(v);
    else if (k == "-pairs") a.pairs = std::stoi(v);
    else if (k == "-bytes") a.bytes = std::stoll(v);
    else if (k == "-msg") a.msg = std::stoul(v);
    else if (k == "-hold") a.hold = std::stod(v);
    else if (k == "-to") a.to = v;
    else if (k == "-peer-base") a.peerBase = v;
    else if (k == "-listen-port") a.listenPort = std::stoi(v);
    else if (k == "-net") a.net = std::stoi(v);
    else if (k == "-hosts") a.hosts = std::stoi(v);
    else if (k == "-shares") a.shares = std::stoi(v);
    else fail("unknown option " + k);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  std::mt19937_64 rng(42);
  pool.resize(16);
  for (auto& m : pool) {
    m.resize(a.msg);
    for (auto& c : m) c = static_cast<char>(rng());
  }
  if (a.mode == "tcp") return tcpMode(a);
  std::string rest = a.base.substr(a.base.find("://") + 3);
  host = rest.substr(0, rest.rfind(':'));
  port = rest.substr(rest.rfind(':') + 1);
  std::string peerRest = a.peerBase.empty() ? rest : a.peerBase.substr(a.peerBase.find("://") + 3);
  peerHost = peerRest.substr(0, peerRest.rfind(':'));
  peerPort = peerRest.substr(peerRest.rfind(':') + 1);
  if (a.mode.rfind("flood-", 0) == 0) return attackMode(a);

  unsigned nthreads = std::max(2u, std::thread::hardware_concurrency() / 2);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (unsigned i = 0; i < nthreads; i++) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
  }
  auto& main = *contexts[0];
  auto stopAll = [&] {
    work.clear();
    for (auto& c : contexts) c->stop();
  };
  auto runThreads = [&] {
    std::vector<std::thread> ts;
    for (auto& c : contexts) ts.emplace_back([ctx = c.get()] { ctx->run(); });
    for (auto& t : ts) t.join();
  };
  auto waitFor = [](std::function<bool()> cond) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!cond()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(kAwait);
    }
  };

  if (a.mode == "idle") {
    std::vector<Controls> keep;
    std::mutex mu;
    auto start = Clock::now();
    // Connect in waves of 100 shares so as not to overrun the listen backlog.
    asio::co_spawn(main, [&]() -> asio::awaitable<void> {
      int shares = a.conns / 2;
      for (int i = 0; i < shares; i += 100) {
        int end = std::min(shares, i + 100);
        for (int k = i; k < end; k++) asio::co_spawn(anyContext(), idleShare(k, &keep, &mu), asio::detached);
        co_await waitFor([&] { return joined >= end * 2; });
      }
      std::printf("idle joined %d seconds %.2f\n", joined.load(),
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
      asio::steady_timer t(main);
      t.expires_after(std::chrono::milliseconds(static_cast<int64_t>(a.hold * 1000)));
      co_await t.async_wait(kAwait);
      std::printf("idle done\n");
      stopAll();
    }, asio::detached);
    runThreads();
    return 0;
  }
  if (a.mode == "pairs") {
    std::vector<PairResult> results(static_cast<size_t>(a.pairs));
    std::atomic<int> ready{0}, done{0};
    auto start = Clock::now();
    asio::co_spawn(main, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < a.pairs; i++) {
        asio::co_spawn(anyContext(), runPair(i + 1, a, &results[static_cast<size_t>(i)], &ready, a.pairs),
                       [&](std::exception_ptr) { done++; });
      }
      co_await waitFor([&] { return done == a.pairs; });
      stopAll();
    }, asio::detached);
    runThreads();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t total = 0;
    int identical = 0;
    double slowest = 0;
    for (const auto& r : results) {
      total += r.bytes;
      identical += r.identical ? 1 : 0;
      slowest = std::max(slowest, r.seconds);
    }
    std::printf("pairs %d identical %d bytes %lld slowest %.3f mibps %.1f wall %.2f\n", a.pairs, identical,
                static_cast<long long>(total), slowest, static_cast<double>(total) / slowest / (1 << 20), wall);
    return identical == a.pairs ? 0 : 1;
  }
  fail("unknown mode " + a.mode);
}
