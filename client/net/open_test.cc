// Opening a connection step by step: a name lookup that takes long, a
// connect that never completes and a TLS handshake that never answers all
// end at their bound, the time limit or the end of the context, and no later
// step starts after one was cut short.

#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "client/net/net.h"
#include "client/testing/net_test_util.h"
#include "client/testing/raw_peer.h"
#include "client/testing/slow_lookups.h"

namespace tolvek::client {
namespace {

using namespace nettest;


// A server that answers nothing: each connection is held until the client
// goes away.
std::unique_ptr<RawPeer> silentPeer() {
  auto p = RawPeer::Start([](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
    }
  });
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(Opening, EndDuringASlowNameLookup) {
  auto peer = silentPeer();
  ASSERT_TRUE(peer);
  const std::string base = "http://localhost:" + std::to_string(peer->Port());
  enum class End { kLimit, kCancel };
  struct {
    const char* what;
    End end;
    std::function<Error(const Context&, const NetTimings&)> call;
    std::string want;  // the message for the limit; the context's error otherwise
  } cases[] = {
      {"request limit", End::kLimit,
       [&](const Context& ctx, const NetTimings& t) {
         HttpClient http;
         http.Timeout = 300ms;
         auto s = CreateShare(ctx, http, base, ShareOptions{}, t);
         return s ? Error() : s.error();
       },
       "Post \"" + base + "/api/v1/sessions\": no complete answer within 300ms"},
      {"request cancelled", End::kCancel,
       [&](const Context& ctx, const NetTimings& t) {
         auto s = CreateShare(ctx, HttpClient{}, base, ShareOptions{}, t);
         return s ? Error() : s.error();
       },
       ""},
      {"opening limit", End::kLimit,
       [&](const Context& ctx, NetTimings t) {
         t.open = 300ms;
         auto j = DialReceiver(ctx, base, "s", Bytes(32, 7), t);
         return j ? Error() : j.error();
       },
       "websocket: opening ws://localhost:" + std::to_string(peer->Port()) +
           "/api/v1/ws/control took longer than 300ms"},
      {"opening cancelled", End::kCancel,
       [&](const Context& ctx, const NetTimings& t) {
         auto j = DialRelayReceiver(ctx, base, "s", Ticket{"p", "x", true, true, {}}, t);
         return j ? Error() : j.error();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowLookups slow;
    NetTimings timings;
    timings.beforeLookup = slow.Hook();
    Context ctx = TestContext().WithCancel();
    Error err;
    Clock::duration took{};
    std::thread caller([&] { took = Timed([&] { err = c.call(ctx, timings); }); });
    ASSERT_TRUE(slow.WaitStarted());
    if (c.end == End::kCancel) ctx.Cancel();
    caller.join();
    ASSERT_FALSE(err.ok());
    if (c.end == End::kCancel) {
      EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // The lookup would have taken 20 seconds.
    EXPECT_LT(took, 5s);
    // When the lookup does end, nothing is connected with its answer.
    slow.Release();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer->Accepted(), 0);
  }
}

// A loopback listener that never accepts: connections complete in the
// system's queue, and nothing is ever read or answered.
struct Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::loopback(), 0};
  explicit Listener(int backlog) {
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (!ec) at = acceptor.local_endpoint(ec);
    if (ec) ADD_FAILURE() << "no listener: " << ec.message();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(at.port()); }
};

TEST(Opening, TlsHandshakeHasItsOwnBound) {
  // The server's side of the connection is up but never answers the TLS
  // hello.
  Listener lst(8);
  NetTimings timings;
  timings.tls = 300ms;
  const std::string base = "https://" + lst.hostPort();
  Error httpErr, wsErr;
  auto took = Timed([&] {
    HttpClient http;
    http.Timeout = Clock::duration::zero();  // no limit of the request itself
    auto s = CreateShare(TestContext(), http, base, ShareOptions{}, timings);
    if (!s) httpErr = s.error();
    auto j = DialReceiver(TestContext(), base, "s", Bytes(32, 7), timings);
    if (!j) wsErr = j.error();
  });
  EXPECT_EQ(httpErr.Message(), "Post \"" + base + "/api/v1/sessions\": tls: no handshake within 300ms");
  EXPECT_EQ(wsErr.Message(), "tls: no handshake within 300ms");
  EXPECT_LT(took, 10s);
}

TEST(Opening, ConnectHasItsOwnBound) {
  // A listener whose queue of finished connections is full and never
  // drained: the system then drops further connection requests, so a
  // connect never completes. With a backlog of 0 the queue holds one.
  Listener lst(0);
  boost::asio::ip::tcp::socket filler(lst.io);
  boost::system::error_code ec;
  filler.connect(lst.at, ec);
  ASSERT_FALSE(ec) << ec.message();
  NetTimings timings;
  timings.connect = 300ms;
  const std::string hostPort = lst.hostPort();
  HttpClient http;
  http.Timeout = Clock::duration::zero();
  Error err;
  auto took = Timed([&] {
    auto s = CreateShare(TestContext(), http, "http://" + hostPort, ShareOptions{}, timings);
    if (!s) err = s.error();
  });
  EXPECT_EQ(err.Message(), "Post \"http://" + hostPort + "/api/v1/sessions\": dial tcp " + hostPort +
                               ": no connection within 300ms");
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace tolvek::client
