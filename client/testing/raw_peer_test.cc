// The scripted peer under load: many clients at once with bodies of mixed
// sizes, and a peer that goes away while connections are still open.
#include "client/testing/raw_peer.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tolvek::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Sends one request with `body` and returns the answer's body ("" on any
// failure).
std::string post(int port, const std::string& body) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec);
  if (ec) return "";
  std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  if (ec) return "";
  asio::streambuf buf;
  // The read may run past the blank line, so buf can already hold part or all of the body; n
  // counts only the head.
  size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec) return "";
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::ptrdiff_t(n));
  buf.consume(n);
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return "";
  size_t length = std::stoul(head.substr(at + 16));
  // Reads only what is still owed: with 1000 bytes announced and 300 already in buf, 700 more.
  if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()), ec);
  if (ec) return "";
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::ptrdiff_t(length));
}

TEST(RawPeer, ManyClientsAtOnce) {
  const size_t sizes[] = {0, 1, 1000, 70000, 1 << 20};
  for (int round = 0; round < 3; round++) {
    auto peer = RawPeer::Start([](RawConn& c) {
      RawRequest req;
      // A client makes one request per connection and then closes it, which fails the next
      // ReadRequest and ends the handler.
      while (c.ReadRequest(req)) {
        if (!c.Respond(200, "OK", req.body)) break;
      }
    });
    ASSERT_TRUE(peer) << peer.error().Message();
    int port = (*peer)->Port();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; i++) {
          // Thread t starts at size t % 5 and moves on with each post: thread 3 sends 70000 bytes,
          // then 1 MiB, then none. Each thread has its own letter, 'a' to 'p', so a non-empty
          // answer meant for another thread shows up as wrong.
          std::string body(sizes[size_t(t + i) % std::size(sizes)], char('a' + t));
          if (post(port, body) != body) wrong++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    // 16 threads times 3 posts, each on a new connection.
    EXPECT_EQ((*peer)->Accepted(), 48);
  }
}

TEST(RawPeer, GoingAwayEndsOpenConnections) {
  // Declared before peer, so that it outlives the handlers that count in it by reference.
  std::atomic<int> ended{0};
  auto peer = RawPeer::Start([&](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
    }
    ended++;
  });
  ASSERT_TRUE(peer) << peer.error().Message();
  asio::io_context io;
  std::vector<tcp::socket> open;
  for (int i = 0; i < 8; i++) {
    open.emplace_back(io);
    error_code ec;
    open.back().connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>((*peer)->Port())}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // A connect can succeed while the connection still waits in the listen backlog, so this polls
  // for up to 5 seconds until the peer has accepted all 8.
  for (int i = 0; i < 500 && (*peer)->Accepted() < 8; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*peer)->Accepted(), 8);
  // Every handler is blocked reading; the destructor must end them all.
  (*peer).reset();
  // Checked without a wait: the handlers must have finished by the time the destructor returns.
  EXPECT_EQ(ended.load(), 8);
  for (auto& s : open) {
    char c;
    error_code ec;
    // The peer sent nothing, so only the end of the connection completes this blocking read; end
    // of file and a reset both count.
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec) << "the peer's side is shut";
  }
}

}  // namespace
}  // namespace tolvek::client
