// The proxy's own faults on loopback: exact cut points, random cuts that
// stop when used up, the delay and the rate of the emulated link.
#include "client/testing/tcp_proxy.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tolvek::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A loopback server that reads each connection to its end on a thread of
// its own (echoing what it reads when asked to) and notes how many bytes
// came, in the order the connections end.
class Server {
 public:
  explicit Server(bool echo) : echo_(echo) {
    error_code ec;
    tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(16, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] {
      error_code ec;
      acceptor_.close(ec);
    });
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // The byte count of the n-th connection (from 0) once it has ended; -1
  // if it does not end within 10 seconds.
  int64_t Received(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return received_.size() > n; });
    return received_.size() > n ? received_[n] : -1;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket c) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) conns_.emplace_back([this, c = std::move(c)]() mutable { serve(c); });
      accept();
    });
  }

  void serve(tcp::socket& c) {
    int64_t n = 0;
    std::vector<char> buf(65536);
    for (;;) {
      error_code ec;
      size_t r = c.read_some(asio::buffer(buf), ec);
      if (ec) break;
      n += int64_t(r);
      if (echo_ && (asio::write(c, asio::buffer(buf.data(), r), ec), ec)) break;
    }
    error_code ec;
    c.close(ec);
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(n);
    cv_.notify_all();
  }

  const bool echo_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;  // the accepting thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> received_;
};

// Sends n bytes through the proxy and ends the sending side, while reading
// what comes back until the connection ends (10 seconds at most); returns
// the bytes read back.
int64_t sendThrough(const TcpProxy& p, int64_t n) {
  std::string hp = p.HostPort();
  asio::io_context io;
  tcp::socket sock(io);
  error_code ec;
  sock.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(hp.substr(hp.rfind(':') + 1)))},
               ec);
  if (ec) return -1;
  std::thread writer([&sock, n] {
    std::string chunk(16384, 'x');
    for (int64_t sent = 0; sent < n;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n - sent, static_cast<int64_t>(chunk.size())));
      error_code ec;
      size_t w = sock.write_some(asio::buffer(chunk.data(), k), ec);
      if (ec || w == 0) break;  // cut
      sent += int64_t(w);
    }
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  });
  // Ends the reading below if the connection does not end by itself.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return done; })) {
#ifdef _WIN32
      ::shutdown(sock.native_handle(), SD_BOTH);
#else
      ::shutdown(sock.native_handle(), SHUT_RDWR);
#endif
    }
  });
  int64_t back = 0;
  std::vector<char> buf(65536);
  for (;;) {
    size_t r = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    back += int64_t(r);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  writer.join();
  return back;
}

TEST(TcpProxy, CutPointsLetExactlyTheirBytesThrough) {
  Server server(false);
  struct Case {
    const char* name;
    bool random;
    TcpProxy::Direction dir;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"CutAfter", false, TcpProxy::kToServer, 0ms},
      {"CutAfter both ways, delayed", false, TcpProxy::kBoth, 20ms},
      {"random", true, TcpProxy::kBoth, 0ms},
      // The bytes before the cut wait out the delay and still get through.
      {"random, delayed", true, TcpProxy::kBoth, 20ms},
  };
  size_t conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpProxy::Options o;
    o.delay = c.delay;
    std::vector<std::tuple<int64_t, int, int64_t>> cuts;
    if (c.random) {
      o.cuts = 1;
      o.minCut = o.maxCut = 1000;
      o.onCut = [&](int64_t cut, int conn, int64_t bytes) { cuts.emplace_back(cut, conn, bytes); };
    }
    auto p = TcpProxy::Start(server.HostPort(), o);
    ASSERT_TRUE(p) << p.error().Message();
    if (!c.random) (*p)->CutAfter(1000, c.dir);
    sendThrough(**p, 5000);
    EXPECT_EQ(server.Received(conn++), 1000);
    EXPECT_EQ((*p)->Cuts(), 1);
    if (c.random) {
      // The one random cut is used up: the next connection goes through whole.
      sendThrough(**p, 5000);
      EXPECT_EQ(server.Received(conn++), 5000);
      EXPECT_EQ((*p)->Cuts(), 1);
      ASSERT_EQ(cuts.size(), 1u);
      EXPECT_EQ(cuts[0], std::make_tuple(int64_t{1}, 1, int64_t{1000}));
    }
  }
}

TEST(TcpProxy, RandomCutPointsStayInTheirRangeAndFollowTheSeed) {
  Server server(false);
  auto points = [&](uint64_t seed, size_t first) {
    TcpProxy::Options o;
    o.cuts = 3;
    o.minCut = 2000;
    o.maxCut = 9000;
    o.seed = seed;
    auto p = TcpProxy::Start(server.HostPort(), o);
    std::vector<int64_t> got;
    if (!p) return got;
    for (size_t i = 0; i < 3; i++) {
      sendThrough(**p, 20000);
      got.push_back(server.Received(first + i));
    }
    return got;
  };
  auto a = points(7, 0);
  ASSERT_EQ(a.size(), 3u);
  for (int64_t n : a) {
    EXPECT_GE(n, 2000);
    EXPECT_LE(n, 9000);
  }
  EXPECT_EQ(points(7, 3), a) << "the same seed, the same cut points";
}

TEST(TcpProxy, DelayHoldsEachDirection) {
  Server server(true);
  TcpProxy::Options o;
  o.delay = 100ms;
  auto p = TcpProxy::Start(server.HostPort(), o);
  ASSERT_TRUE(p) << p.error().Message();
  auto start = SteadyClock::now();
  EXPECT_EQ(sendThrough(**p, 10), 10);
  EXPECT_GE(SteadyClock::now() - start, 200ms) << "one round trip is twice the delay";
}

TEST(TcpProxy, RateBoundsTheBytesPerSecond) {
  Server server(false);
  TcpProxy::Options o;
  o.rate = 200000;
  auto p = TcpProxy::Start(server.HostPort(), o);
  ASSERT_TRUE(p) << p.error().Message();
  auto start = SteadyClock::now();
  sendThrough(**p, 600000);
  EXPECT_EQ(server.Received(0), 600000);
  // At most a quarter megabyte goes at once; the rest at the rate.
  EXPECT_GE(SteadyClock::now() - start, 1200ms);
}

// Many connections at once, of mixed sizes, over several rounds: every byte
// comes back through the proxy's threads and its shared rate limit.
TEST(TcpProxy, ManyConnectionsAtOnce) {
  Server server(true);
  TcpProxy::Options o;
  o.rate = 1 << 30;  // shared by every connection, never reached
  auto p = TcpProxy::Start(server.HostPort(), o);
  ASSERT_TRUE(p) << p.error().Message();
  const int64_t sizes[] = {0, 1, 1000, 65536, 300000, 1 << 20};
  for (int round = 0; round < 3; round++) {
    std::vector<int64_t> back(24, -1);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < back.size(); i++) {
      ts.emplace_back([&, i] { back[i] = sendThrough(**p, sizes[i % std::size(sizes)]); });
    }
    for (auto& t : ts) t.join();
    for (size_t i = 0; i < back.size(); i++) EXPECT_EQ(back[i], sizes[i % std::size(sizes)]) << i;
  }
  EXPECT_EQ((*p)->Accepted(), 72);
  EXPECT_EQ((*p)->Cuts(), 0);
}

TEST(TcpProxy, RefusesBadAddressesAndCutRanges) {
  struct Case {
    const char* target;
    const char* listen;
    int64_t minCut, maxCut;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:0", 1, 2},       {"127.0.0.1:0", "127.0.0.1:0", 1, 2},
      {"localhost:80", "127.0.0.1:0", 1, 2},    {"127.0.0.1:80", "127.0.0.1:x", 1, 2},
      {"127.0.0.1:80", "127.0.0.1:0", 0, 2},    {"127.0.0.1:80", "127.0.0.1:0", 5, 2},
  };
  for (const Case& c : cases) {
    TcpProxy::Options o;
    o.listen = c.listen;
    o.minCut = c.minCut;
    o.maxCut = c.maxCut;
    EXPECT_FALSE(TcpProxy::Start(c.target, o)) << c.target << " " << c.listen;
  }
  TcpProxy::Options v6;
  v6.listen = "[::1]:0";
  auto p = TcpProxy::Start("127.0.0.1:80", v6);
  if (p) {
    EXPECT_EQ((*p)->HostPort().rfind("[::1]:", 0), 0u) << (*p)->HostPort();
  }
}

}  // namespace
}  // namespace tolvek::client
