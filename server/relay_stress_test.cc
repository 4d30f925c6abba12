// The relay under load: many pairs at once, messages both ways at the same
// time, sizes mixed from one byte to the 2 MiB limit, client frames of
// several sizes; every message must come out whole, unchanged and in order.
//
// Size and length of the load (environment, for long runs by hand):
//   TOLVEK_RELAY_STRESS_PAIRS     pairs at once (default 8)
//   TOLVEK_RELAY_STRESS_MESSAGES  messages each way on each pair (default 30)
//   TOLVEK_RELAY_STRESS_RUNS      rounds of the load on one server (default 1)
//   TOLVEK_RELAY_STRESS_SEED      first round's seed (default: from the clock)
//   TOLVEK_RELAY_STRESS_SIZES     comma list of sizes that replaces the table
//   TOLVEK_RELAY_STRESS_FRAME     the clients' frame size (0: one frame a message)
//   TOLVEK_RELAY_STRESS_TIMEOUT   seconds before the run is cut (default 300)
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/testing/cluster.h"
#include "server/testing/test_client.h"

namespace tolvek::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMessage = protocol::kMaxMessageSize;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  return std::atoi(v);
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The messages of one direction of one pair, all derived from `stream`:
// sizes from a table around the relay's buffer steps plus random ones, each
// body a slice of a shared pool of random bytes at its own offset, so that
// a joined, split, reordered or altered message never matches.
class Traffic {
 public:
  static constexpr size_t kTable[] = {1,      13,     29,     4096,   65536,  131071,
                                      131072, 131073, 262173, 524288, protocol::kMaxMessageSize};

  // Sizes are drawn from the table and, as often as from each entry, at
  // random; TOLVEK_RELAY_STRESS_SIZES (a comma list) replaces the table.
  static size_t Size(uint64_t stream, int i) {
    static const std::vector<size_t> table = [] {
      std::vector<size_t> t(std::begin(kTable), std::end(kTable));
      if (const char* v = std::getenv("TOLVEK_RELAY_STRESS_SIZES"); v && *v) {
        t.clear();
        for (const char* q = v; *q;) {
          char* end = nullptr;
          t.push_back(std::min<size_t>(kMaxMessage, std::strtoull(q, &end, 10)));
          q = *end ? end + 1 : end;
        }
        return t;
      }
      t.push_back(0);  // 0 stands for a random size
      return t;
    }();
    uint64_t r = mix(stream * 1000003 + static_cast<uint64_t>(i));
    size_t n = table[r % table.size()];
    return n > 0 ? n : 1 + (r >> 20) % kMaxMessage;
  }
  static std::string_view Body(uint64_t stream, int i) {
    const std::string& p = pool();
    size_t n = Size(stream, i);
    size_t off = mix(stream * 7919 + static_cast<uint64_t>(i) + 17) % (p.size() - n + 1);
    return std::string_view(p).substr(off, n);
  }

 private:
  static const std::string& pool() {
    static const std::string p = [] {
      std::string s(2 * kMaxMessage + 4096, '\0');
      std::mt19937_64 rng(42);
      for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
      }
      return s;
    }();
    return p;
  }
};

// One relay connection of the load: dials, greets, then writes its
// direction's messages while it reads and checks the other direction's.
struct Side {
  Side(asio::io_context& ioc, ControlMessage hello, uint64_t out, uint64_t in, int messages, size_t frame)
      : ws(asio::make_strand(ioc)), hello(std::move(hello)), out(out), in(in), messages(messages), frame(frame) {}

  Ws ws;
  ControlMessage hello;
  uint64_t out, in;  // the streams this side writes and reads
  int messages;
  size_t frame;       // the client's frame size; 0: one frame per message
  std::string error;  // the first fault seen; empty when all went well
  int received = 0;
  bool slow = false;  // pauses now and then while reading

  void fail(std::string what) {
    if (error.empty()) error = std::move(what);
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  asio::awaitable<void> Run(tcp::endpoint ep, std::string host) {
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(ep, kAwait);
    if (cec) co_return fail("connect: " + cec.message());
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    auto [hec] = co_await ws.async_handshake(host, protocol::kRelayPath, kAwait);
    if (hec) co_return fail("handshake: " + hec.message());
    ws.text(true);
    std::string greeting = hello.Encode();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(greeting), kAwait);
    (void)wn;
    if (wec) co_return fail("greeting: " + wec.message());
    beast::flat_buffer answer;
    auto [rec, rn] = co_await ws.async_read(answer, kAwait);
    (void)rn;
    if (rec) co_return fail("answer: " + rec.message());
    std::string text = beast::buffers_to_string(answer.data());
    if (text != R"({"t":"ready"})") co_return fail("answer: " + text);
    // A joined message must show as a wrong size, not as a read error.
    ws.read_message_max(8 * kMaxMessage);
    ws.auto_fragment(frame > 0);
    if (frame > 0) ws.write_buffer_bytes(frame);
    co_await (write() && read());
  }

  asio::awaitable<void> write() {
    ws.binary(true);
    for (int i = 0; i < messages && error.empty(); i++) {
      std::string_view b = Traffic::Body(out, i);
      auto [ec, n] = co_await ws.async_write(asio::buffer(b.data(), b.size()), kAwait);
      (void)n;
      if (ec) co_return fail("write " + std::to_string(i) + ": " + ec.message());
    }
  }

  asio::awaitable<void> read() {
    beast::flat_buffer buf;
    for (int i = 0; i < messages && error.empty(); i++) {
      buf.consume(buf.size());
      auto [ec, n] = co_await ws.async_read(buf, kAwait);
      if (ec) co_return fail("read " + std::to_string(i) + ": " + ec.message());
      std::string_view want = Traffic::Body(in, i);
      if (!ws.got_binary()) co_return fail("message " + std::to_string(i) + " is text");
      if (n != want.size()) {
        co_return fail("message " + std::to_string(i) + ": " + std::to_string(n) + " bytes, sent " +
                       std::to_string(want.size()) + " (next sent " +
                       (i + 1 < messages ? std::to_string(Traffic::Size(in, i + 1)) : std::string("none")) + ")");
      }
      if (std::memcmp(buf.data().data(), want.data(), n) != 0) {
        co_return fail("message " + std::to_string(i) + " of " + std::to_string(n) + " bytes differs");
      }
      received++;
      // Slow readers hold the relay's buffers full, so that its
      // back-pressure takes turns with the traffic.
      if (slow && i % 4 == 3) {
        asio::steady_timer t(ws.get_executor(), std::chrono::milliseconds(1 + mix(in + static_cast<uint64_t>(i)) % 20));
        co_await t.async_wait(kAwait);
      }
    }
  }
};

struct Pair {
  ShareInfo share;
  Joined receiver;
  std::unique_ptr<Side> sender, recv;
};

// Runs `pairs` pairs of `messages` each way through the nodes at `bases`
// (the share, the receiver's control connection and each relay leg of a
// pair on a node drawn from the seed); returns the faults, one line per side
// that had one. `senderFirst`: every sender's leg waits on the server before
// the receivers' legs come, so that each pair is completed by a leg that
// arrived on a thread of its own.
std::string runLoad(const std::vector<std::string>& bases, int pairs, int messages, uint64_t seed,
                    bool senderFirst = false) {
  std::string faults;
  asio::io_context ioc;  // outlives the connections in `all`
  std::vector<Pair> all(pairs);
  auto node = [&](int p, int what) -> const std::string& {
    return bases[mix(seed * 131 + static_cast<uint64_t>(p) * 4 + static_cast<uint64_t>(what)) % bases.size()];
  };
  for (int p = 0; p < pairs; p++) {
    auto sh = CreateShare(node(p, 0), 1);
    if (!sh) return "create: " + sh.error().Message();
    all[p].share = *sh;
    auto r = DialReceiver(node(p, 1), *sh);
    if (!r) return "receiver: " + r.error().Message();
    all[p].receiver = std::move(*r);
  }
  struct Target {
    tcp::endpoint ep;
    std::string url;
  };
  auto target = [](const std::string& base) {
    auto url = base.substr(base.find("://") + 3);
    std::string host = url.substr(0, url.rfind(':'));
    return Target{tcp::endpoint(asio::ip::make_address(host),
                                static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))),
                  url};
  };
  const size_t frames[] = {0, 4096, 65536, 1000};
  for (int p = 0; p < pairs; p++) {
    auto& pr = all[p];
    ControlMessage sh = Hello("sender", pr.share.id);
    sh.Token = pr.share.token;
    sh.Peer = pr.receiver.reply.Peer;
    ControlMessage rh = Hello("receiver", pr.share.id);
    rh.Peer = pr.receiver.reply.Peer;
    rh.Secret = pr.receiver.reply.Secret;
    uint64_t down = seed * 4096 + static_cast<uint64_t>(p) * 2, up = down + 1;
    const int fixed = envInt("TOLVEK_RELAY_STRESS_FRAME", -1);
    auto frame = [&](int k) { return fixed >= 0 ? static_cast<size_t>(fixed) : frames[k % std::size(frames)]; };
    pr.sender = std::make_unique<Side>(ioc, sh, down, up, messages, frame(p));
    pr.recv = std::make_unique<Side>(ioc, rh, up, down, messages, frame(p + 1));
    pr.recv->slow = p % 3 == 1;
    pr.sender->slow = p % 3 == 2;
  }
  auto open = [&](int what) {
    for (int p = 0; p < pairs; p++) {
      Side* s = what == 2 ? all[p].sender.get() : all[p].recv.get();
      Target t = target(node(p, what));
      asio::co_spawn(s->ws.get_executor(), s->Run(t.ep, t.url), asio::detached);
    }
  };
  open(2);
  if (!senderFirst) open(3);
  // Every socket is closed when the time is up, so the run always ends.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(envInt("TOLVEK_RELAY_STRESS_TIMEOUT", 300));
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (finished) return;
    for (auto& pr : all) {
      for (Side* s : {pr.sender.get(), pr.recv.get()}) {
        asio::post(s->ws.get_executor(), [s] { s->fail("time is up after " + std::to_string(s->received) + " messages"); });
      }
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { ioc.run(); });
  if (senderFirst) {
    if (!WaitMetric(bases[0], "tolvek_relay_waiting", pairs, 30000ms)) faults += "the senders' legs did not all wait\n";
    open(3);
  }
  for (auto& t : threads) t.join();
  finished = true;
  watchdog.join();
  for (int p = 0; p < pairs; p++) {
    for (auto [name, s] : {std::pair{"sender", all[p].sender.get()}, std::pair{"receiver", all[p].recv.get()}}) {
      if (!s->error.empty()) faults += "pair " + std::to_string(p) + " " + name + ": " + s->error + "\n";
    }
  }
  return faults;
}

struct LoadCase {
  const char* name;
  std::vector<std::string> serverArgs;
  bool senderFirst = false;  // see runLoad; repeated three times at least
  bool oneThread = false;    // the server has a single thread: nothing moves
};

class RelayStress : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RelayStress, EveryMessageWholeAndInOrder) {
  // The receivers' control connections stay silent for the whole run,
  // which under a sanitizer can outlast the control idle time.
  std::vector<std::string> args = {"-creates-per-minute", "1000000", "-max-conns-per-addr", "100000",
                                   "-control-idle", "1h"};
  for (const auto& a : GetParam().serverArgs) args.push_back(a);
  auto srv = ServerUnderTest::Start(args);
  ASSERT_TRUE(srv) << srv.error().Message();
  const int pairs = envInt("TOLVEK_RELAY_STRESS_PAIRS", 8);
  const int messages = envInt("TOLVEK_RELAY_STRESS_MESSAGES", 30);
  const bool senderFirst = GetParam().senderFirst;
  const int runs = std::max(senderFirst ? 3 : 1, envInt("TOLVEK_RELAY_STRESS_RUNS", 1));
  uint64_t seed = static_cast<uint64_t>(
      envInt("TOLVEK_RELAY_STRESS_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff)));
  for (int run = 0; run < runs; run++) {
    std::string faults = runLoad({(*srv)->Base()}, pairs, messages, seed + static_cast<uint64_t>(run), senderFirst);
    ASSERT_EQ(faults, "") << "run " << run << " of " << runs << ", seed " << seed + static_cast<uint64_t>(run)
                          << "\n" << (*srv)->Log();
  }
  // Every pair ran on one thread, whether its two legs came one after the
  // other or at the same moment.
  EXPECT_EQ(Metric((*srv)->Base(), "tolvek_relay_one_thread_total"), int64_t{pairs} * runs);
  if (GetParam().oneThread) {
    EXPECT_EQ(Metric((*srv)->Base(), "tolvek_relay_moved_total"), 0);
  } else if (senderFirst) {
    EXPECT_GE(Metric((*srv)->Base(), "tolvek_relay_moved_total"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayStress,
                         ::testing::Values(LoadCase{"Default", {}}, LoadCase{"OneThread", {"-threads", "1"}, false, true},
                                           LoadCase{"SecondLegsMove", {"-threads", "4"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same load on the nodes of a cluster: each pair's legs, share and
// receiver land on nodes at random, so that some pairs meet on one node
// and others across the link, again and again.
TEST(RelayStress, ClusterNodes) {
  auto cluster = TestCluster::Start({kTestClusterSecret, kTestClusterSecret, kTestClusterSecret},
                                    {"-creates-per-minute", "1000000", "-max-conns-per-addr", "100000",
                                     "-control-idle", "1h", "-threads", "2"});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  const int pairs = envInt("TOLVEK_RELAY_STRESS_PAIRS", 8);
  const int messages = envInt("TOLVEK_RELAY_STRESS_MESSAGES", 30);
  const int runs = std::max(3, envInt("TOLVEK_RELAY_STRESS_RUNS", 1));
  uint64_t seed = static_cast<uint64_t>(
      envInt("TOLVEK_RELAY_STRESS_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff)));
  for (int run = 0; run < runs; run++) {
    std::string faults = runLoad((*cluster)->Bases(), pairs, messages, seed + static_cast<uint64_t>(run));
    ASSERT_EQ(faults, "") << "run " << run << " of " << runs << ", seed " << seed + static_cast<uint64_t>(run);
  }
  int64_t linked = 0;
  for (const auto& b : (*cluster)->Bases()) linked += Metric(b, "tolvek_relay_cross_node_total");
  EXPECT_GT(linked, 0) << "no pair crossed nodes";
}

// A relay connection spoken frame by frame over a blocking socket, for the
// framings a library client never produces: writes cut at any byte (inside
// frame headers too), messages in frames of any size, empty continuation
// frames and pings between the frames of a message. Reading checks the
// server's frames one by one: a continuation only inside a message, a new
// message only after the last one's final frame.
class RawRelaySide {
 public:
  RawRelaySide(asio::io_context& ioc, uint64_t seed) : sock_(ioc), rng_(seed) {}

  std::string Open(const tcp::endpoint& ep, const std::string& host, const ControlMessage& hello) {
    beast::error_code ec;
    sock_.connect(ep, ec);
    if (ec) return "connect: " + ec.message();
    sock_.set_option(tcp::no_delay(true));
    std::string req = "GET " + std::string(protocol::kRelayPath) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendRaw(req);
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "upgrade: no answer";
    }
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) return "upgrade: " + in_.substr(0, in_.find('\r'));
    in_.erase(0, end + 4);
    SendMessage(hello.Encode(), 1);
    std::string ready;
    std::string err = ReadMessage(ready);
    if (!err.empty()) return err;
    return ready == R"({"t":"ready"})" ? "" : "answer: " + ready;
  }

  // Sends one message in frames of random sizes, with empty frames and
  // pings between them.
  void SendMessage(std::string_view payload, int opcode) {
    size_t pos = 0;
    bool first = true;
    for (bool fin = false; !fin;) {
      std::lock_guard lock(mu_);
      const size_t cuts[] = {payload.size(), 1, 100, 4096, 65536, 131072, 300000, payload.size() / 2 + 1};
      size_t k = std::min(cuts[rng_() % std::size(cuts)], payload.size() - pos);
      fin = pos + k == payload.size();
      sendRaw(frame(first ? opcode : 0, fin, payload.substr(pos, k)));
      pos += k;
      first = false;
      if (!fin && rng_() % 10 == 0) sendRaw(frame(9, true, "p"));
      if (!fin && rng_() % 20 == 0) sendRaw(frame(0, false, ""));
    }
  }

  // Reads one whole message into `out`; a fault or a broken frame order
  // comes back as text.
  std::string ReadMessage(std::string& out) {
    out.clear();
    int opcode = -1;
    for (;;) {
      uint8_t h[2];
      if (!take(h, 2)) return "read: connection ended";
      bool fin = h[0] & 0x80;
      int op = h[0] & 0x0f;
      uint64_t n = h[1] & 0x7f;
      if (h[1] & 0x80) return "read: a masked frame from the server";
      if (n >= 126) {
        uint8_t ext[8];
        size_t len = n == 126 ? 2 : 8;
        if (!take(ext, len)) return "read: connection ended";
        n = 0;
        for (size_t i = 0; i < len; i++) n = n << 8 | ext[i];
      }
      if (n > 8 * kMaxMessage) return "read: a frame of " + std::to_string(n) + " bytes";
      std::string payload(n, '\0');
      if (!take(reinterpret_cast<uint8_t*>(payload.data()), n)) return "read: connection ended";
      if (op == 9) {
        std::lock_guard lock(mu_);
        sendRaw(frame(10, true, payload));
        continue;
      }
      if (op == 10) continue;
      if (op == 8) return "read: closed by the server";
      if (opcode < 0) {
        if (op == 0) return "read: a continuation frame outside a message";
        opcode = op;
      } else if (op != 0) {
        return "read: a new message inside one of " + std::to_string(out.size()) + " bytes";
      }
      out += payload;
      if (fin) return "";
    }
  }

  // Ends both directions; the socket itself is closed by the destructor,
  // once no thread uses it.
  void Close() { ::shutdown(sock_.native_handle(), SHUT_RDWR); }

 private:
  std::string frame(int op, bool fin, std::string_view payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | op);
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      for (int i = 1; i >= 0; i--) f += static_cast<char>(n >> (8 * i));
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>(n >> (8 * i));
    }
    uint8_t mask[4];
    uint32_t m = static_cast<uint32_t>(rng_());
    std::memcpy(mask, &m, 4);
    f.append(reinterpret_cast<char*>(mask), 4);
    size_t start = f.size();
    f += payload;
    for (size_t i = 0; i < n; i++) f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
    return f;
  }

  // Writes in pieces cut at random places, now and then after a pause.
  void sendRaw(const std::string& bytes) {
    const size_t cuts[] = {1, 2, 3, 7, 100, 1000, 65536, bytes.size()};
    for (size_t pos = 0; pos < bytes.size();) {
      size_t k = std::min(cuts[rng_() % std::size(cuts)], bytes.size() - pos);
      ssize_t n = ::send(sock_.native_handle(), bytes.data() + pos, k, MSG_NOSIGNAL);
      if (n <= 0) return;  // the reading side reports the end
      pos += static_cast<size_t>(n);
      if (rng_() % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(sock_.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool take(uint8_t* dst, size_t n) {
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    std::memcpy(dst, in_.data(), n);
    in_.erase(0, n);
    return true;
  }

  tcp::socket sock_;       // blocking; one thread reads, writes take mu_
  std::mutex mu_;          // one frame at a time on the socket: messages and pongs
  std::mt19937_64 rng_;    // frame sizes, cuts and masks; under mu_ once open
  std::string in_;         // bytes read but not yet taken; the reading thread's
};

TEST(RelayFraming, UnusualClientFramingArrivesWhole) {
  auto srv = ServerUnderTest::Start({"-creates-per-minute", "100000"});
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string base = (*srv)->Base();
  auto url = base.substr(base.find("://") + 3);
  tcp::endpoint ep(asio::ip::make_address(url.substr(0, url.rfind(':'))),
                   static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  constexpr int kPairs = 8;
  constexpr int kMessages = 30;
  asio::io_context ioc;
  struct RawPair {
    std::unique_ptr<RawRelaySide> side[2];
    uint64_t stream[2];
  };
  std::vector<RawPair> pairs(kPairs);
  std::vector<Joined> receivers;
  for (int p = 0; p < kPairs; p++) {
    auto sh = CreateShare(base, 1);
    ASSERT_TRUE(sh) << sh.error().Message();
    auto r = DialReceiver(base, *sh);
    ASSERT_TRUE(r) << r.error().Message();
    ControlMessage hello[2] = {Hello("sender", sh->id), Hello("receiver", sh->id)};
    hello[0].Token = sh->token;
    hello[1].Secret = r->reply.Secret;
    for (int s = 0; s < 2; s++) {
      hello[s].Peer = r->reply.Peer;
      pairs[p].stream[s] = 77000 + static_cast<uint64_t>(p) * 2 + static_cast<uint64_t>(s);
      pairs[p].side[s] = std::make_unique<RawRelaySide>(ioc, mix(pairs[p].stream[s]));
    }
    // The sender's side opens first and waits for "ready" on its own thread.
    std::string opened[2];
    std::thread first([&] { opened[0] = pairs[p].side[0]->Open(ep, url, hello[0]); });
    opened[1] = pairs[p].side[1]->Open(ep, url, hello[1]);
    first.join();
    ASSERT_EQ(opened[0], "") << "pair " << p;
    ASSERT_EQ(opened[1], "") << "pair " << p;
    receivers.push_back(std::move(*r));  // the receiver stays joined
  }
  std::mutex faultsMu;
  std::string faults;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; p++) {
    for (int s = 0; s < 2; s++) {
      RawRelaySide* me = pairs[p].side[s].get();
      uint64_t out = pairs[p].stream[s], in = pairs[p].stream[1 - s];
      threads.emplace_back([me, out] {
        for (int i = 0; i < kMessages; i++) me->SendMessage(Traffic::Body(out, i), 2);
      });
      threads.emplace_back([&, me, in, p, s] {
        std::string got;
        for (int i = 0; i < kMessages; i++) {
          std::string err = me->ReadMessage(got);
          std::string_view want = Traffic::Body(in, i);
          if (err.empty() && got != want) {
            err = "message " + std::to_string(i) + ": " + std::to_string(got.size()) + " bytes, sent " +
                  std::to_string(want.size());
          }
          if (!err.empty()) {
            std::lock_guard lock(faultsMu);
            faults += "pair " + std::to_string(p) + " side " + std::to_string(s) + ": " + err + "\n";
            me->Close();
            return;
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, "");
}

}  // namespace
}  // namespace tolvek::server::testing
