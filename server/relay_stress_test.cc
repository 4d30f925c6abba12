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
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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
constexpr size_t kMaxMessage = 2097152;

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
                                      131072, 131073, 262173, 524288, 2097152};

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
  Side(asio::io_context& ioc, Message hello, uint64_t out, uint64_t in, int messages, size_t frame)
      : ws(asio::make_strand(ioc)), hello(std::move(hello)), out(out), in(in), messages(messages), frame(frame) {}

  Ws ws;
  Message hello;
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
    auto [hec] = co_await ws.async_handshake(host, "/api/v1/ws/relay", kAwait);
    if (hec) co_return fail("handshake: " + hec.message());
    ws.text(true);
    std::string greeting = EncodeMessage(hello);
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

// Runs `pairs` pairs of `messages` each way through the server at `base`;
// returns the faults, one line per side that had one.
std::string runLoad(const std::string& base, int pairs, int messages, uint64_t seed) {
  std::string faults;
  asio::io_context ioc;  // outlives the connections in `all`
  std::vector<Pair> all(pairs);
  for (int p = 0; p < pairs; p++) {
    auto sh = CreateShare(base, 1);
    if (!sh) return "create: " + sh.error().Message();
    all[p].share = *sh;
    auto r = DialReceiver(base, *sh);
    if (!r) return "receiver: " + r.error().Message();
    all[p].receiver = std::move(*r);
  }
  auto url = base.substr(base.find("://") + 3);
  std::string host = url.substr(0, url.rfind(':'));
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  const size_t frames[] = {0, 4096, 65536, 1000};
  for (int p = 0; p < pairs; p++) {
    auto& pr = all[p];
    Message sh = Hello("sender", pr.share.id);
    sh.token = pr.share.token;
    sh.peer = pr.receiver.reply.peer;
    Message rh = Hello("receiver", pr.share.id);
    rh.peer = pr.receiver.reply.peer;
    rh.secret = pr.receiver.reply.secret;
    uint64_t down = seed * 4096 + static_cast<uint64_t>(p) * 2, up = down + 1;
    const int fixed = envInt("TOLVEK_RELAY_STRESS_FRAME", -1);
    auto frame = [&](int k) { return fixed >= 0 ? static_cast<size_t>(fixed) : frames[k % std::size(frames)]; };
    pr.sender = std::make_unique<Side>(ioc, sh, down, up, messages, frame(p));
    pr.recv = std::make_unique<Side>(ioc, rh, up, down, messages, frame(p + 1));
    pr.recv->slow = p % 3 == 1;
    pr.sender->slow = p % 3 == 2;
    for (Side* s : {pr.sender.get(), pr.recv.get()}) {
      asio::co_spawn(s->ws.get_executor(), s->Run(ep, url), asio::detached);
    }
  }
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
};

class RelayStress : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RelayStress, EveryMessageWholeAndInOrder) {
  std::vector<std::string> args = {"-creates-per-minute", "1000000", "-max-conns-per-addr", "100000"};
  for (const auto& a : GetParam().serverArgs) args.push_back(a);
  auto srv = ServerProcess::Start(args);
  ASSERT_TRUE(srv) << srv.error().Message();
  const int pairs = envInt("TOLVEK_RELAY_STRESS_PAIRS", 8);
  const int messages = envInt("TOLVEK_RELAY_STRESS_MESSAGES", 30);
  const int runs = envInt("TOLVEK_RELAY_STRESS_RUNS", 1);
  uint64_t seed = static_cast<uint64_t>(
      envInt("TOLVEK_RELAY_STRESS_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff)));
  for (int run = 0; run < runs; run++) {
    std::string faults = runLoad((*srv)->Base(), pairs, messages, seed + static_cast<uint64_t>(run));
    ASSERT_EQ(faults, "") << "run " << run << " of " << runs << ", seed " << seed + static_cast<uint64_t>(run)
                          << "\n" << (*srv)->Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayStress,
                         ::testing::Values(LoadCase{"Default", {}}, LoadCase{"OneThread", {"-threads", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek::server::testing
