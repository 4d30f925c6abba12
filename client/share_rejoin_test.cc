// The sender's service loop when its control channel breaks: joined again
// through the same address, against the real server on loopback.
//
// The sender's control channel passes through a TCP proxy that makes the
// faults; its relay connections and the receivers reach the server
// directly, so that cutting the proxy touches the control channel alone.
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/testing/net_test_util.h"
#include "client/share.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/raw_peer.h"
#include "client/testing/tcp_proxy.h"

namespace tolvek::client {
namespace {

using namespace std::chrono_literals;
using nettest::TestContext;
using testutil::MemSink;
using testutil::MemSource;
using testutil::Pattern;

// Polls pred every 5 ms until it holds or the limit passes.
template <class F>
bool waitFor(F pred, Clock::duration limit = 20s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Short pauses, so that the tests do not wait for the program's.
RejoinPolicy quickRejoin(Clock::duration bound = 30s) {
  RejoinPolicy p;
  p.FirstPause = 20ms;
  p.MaxPause = 200ms;
  p.Bound = bound;
  return p;
}

class RejoinTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(std::vector<std::string> serverArgs = {}) {
    server_ = nettest::StartServer(std::move(serverArgs));
    ASSERT_NE(server_, nullptr);
    auto p = TcpProxy::Start(server_->HostPort());
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  void TearDown() override {
    (void)stop();
    if (HasFailure() && server_) std::cerr << "server output:\n" << server_->Output();
  }

  // A share whose control channel goes through the proxy; direct_ is the
  // same share at the server's own address.
  void create(ShareOptions o = {}) {
    auto s = CreateShare(TestContext(10s), HttpClient{}, proxy_->URL(), o);
    ASSERT_TRUE(s) << s.error().Message();
    share_ = *s;
    direct_ = *s;
    direct_.BaseURL = server_->BaseURL();
  }

  ServeOptions options() {
    ServeOptions o;
    o.Online = [this] { online_++; };
    o.Lost = [this](const Error& cause) {
      EXPECT_FALSE(cause.ok());
      lost_++;
    };
    o.Back = [this] { back_++; };
    o.Finished = [this](const std::string& peer, const Error& err) {
      std::lock_guard<std::mutex> lk(mu_);
      (err.ok() ? done_ : failed_).push_back(peer + (err.ok() ? "" : ": " + err.Message()));
    };
    o.DialRelay = [this](const Context& ctx, const Share&, std::string_view peer) {
      return DialRelaySender(ctx, direct_, peer);
    };
    o.Rejoin = quickRejoin();
    return o;
  }

  void serve(Source& source, ServeOptions opts) { serve_.Start(share_, source, std::move(opts)); }
  Error stop() { return serve_.Stop(); }
  // The control channel cut under the sender, and joined again.
  void cutAndWaitBack(bool reset = true) {
    int before = back_.load();
    proxy_->CutAll(reset);
    ASSERT_TRUE(waitFor([&] { return back_.load() > before; })) << "lost " << lost_ << ", back " << back_;
  }
  size_t finishedOK() {
    std::lock_guard<std::mutex> lk(mu_);
    return done_.size();
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<TcpProxy> proxy_;
  Share share_, direct_;
  nettest::ServeTask serve_;
  std::atomic<int> online_{0}, lost_{0}, back_{0};
  std::mutex mu_;
  std::vector<std::string> done_, failed_;
};

MemSource twoFiles() { return MemSource({{"a.txt", Pattern(1000, 1)}, {"dir/b.bin", Pattern(700000, 2)}}); }

// Reset, or an orderly end of stream: either way the sender comes back,
// and a receiver that opens the link afterwards gets every byte.
TEST_F(RejoinTest, CutControlIsJoinedAgainAndServesTheNextReceiver) {
  const struct {
    const char* name;
    bool reset;
  } cases[] = {{"reset", true}, {"end of stream", false}};
  MemSource source = twoFiles();
  ShareOptions so;
  so.MaxReceivers = 2;
  create(so);
  serve(source, options());
  ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int accepted = proxy_->Accepted();
    ASSERT_NO_FATAL_FAILURE(cutAndWaitBack(c.reset));
    EXPECT_GT(proxy_->Accepted(), accepted) << "joined again through the same address";
    MemSink sink;
    FetchOptions fo;
    fo.Retries = 5;
    Error err = Fetch(TestContext(), direct_.Link(), sink, fo);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(sink.files[0], Pattern(1000, 1));
    EXPECT_EQ(sink.files[1], Pattern(700000, 2));
  }
  EXPECT_EQ(lost_.load(), 2);
  EXPECT_EQ(back_.load(), 2);
  EXPECT_EQ(online_.load(), 1) << "Online is told once";
  EXPECT_FALSE(serve_.Done());
  EXPECT_TRUE(stop().Is(ErrCanceled));
  EXPECT_EQ(finishedOK(), 2u);
}

// The proxy refuses the sender for a while (every new connection reset at
// once); a receiver that opens the link meanwhile waits, and is served once
// the sender is back.
TEST_F(RejoinTest, ReceiverThatCameWhileTheSenderWasAwayIsServed) {
  MemSource source = twoFiles();
  create();
  serve(source, options());
  ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));
  proxy_->CutAfter(0, TcpProxy::kBoth, true);
  proxy_->CutAll(true);
  ASSERT_TRUE(waitFor([&] { return lost_.load() == 1; }));

  MemSink sink;
  Error fetchErr;
  std::atomic<bool> fetched{false};
  std::thread receiving([&] {
    fetchErr = Fetch(TestContext(), direct_.Link(), sink, FetchOptions{});
    fetched = true;
  });
  // Several refused joins, each after a longer pause than the one before.
  int accepted = proxy_->Accepted();
  ASSERT_TRUE(waitFor([&] { return proxy_->Accepted() >= accepted + 3; }));
  EXPECT_FALSE(fetched.load());
  EXPECT_EQ(back_.load(), 0);
  proxy_->CutAfter(-1);
  receiving.join();
  ASSERT_TRUE(fetchErr.ok()) << fetchErr.Message();
  EXPECT_EQ(sink.files[1], Pattern(700000, 2));
  EXPECT_EQ(back_.load(), 1);
  EXPECT_EQ(lost_.load(), 1);
}

// The channel breaks while a transfer runs: the transfer goes on over its
// own relay connection and ends whole, reported once.
TEST_F(RejoinTest, TransferRunsOnWhileTheControlChannelIsJoinedAgain) {
  const size_t size = 24 << 20;
  MemSource source({{"big.bin", Pattern(size, 5)}});
  create();
  serve(source, options());
  ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));

  MemSink sink;
  std::atomic<bool> cut{false};
  FetchOptions fo;
  // Once a megabyte has arrived, the receiver holds the transfer until the
  // sender has lost its channel and joined it again.
  fo.Progress = [&](int, int64_t bytes) {
    if (bytes < (1 << 20) || cut.exchange(true)) return;
    proxy_->CutAll(true);
    EXPECT_TRUE(waitFor([&] { return back_.load() == 1; }));
  };
  Error err = Fetch(TestContext(), direct_.Link(), sink, fo);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(sink.files[0], Pattern(size, 5));
  EXPECT_EQ(sink.openCalls.size(), 1u) << "one transfer, not started again";
  ASSERT_TRUE(waitFor([&] { return finishedOK() == 1; }));
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_TRUE(failed_.empty()) << failed_[0];
}

// The answer to a waiting receiver is lost with the channel: after the new
// join the server names the receiver again, and it gets the same answer
// without the user being asked twice.
TEST_F(RejoinTest, DecisionIsNotAskedAgainAfterTheChannelBroke) {
  MemSource source = twoFiles();
  ShareOptions so;
  so.RequireApproval = true;
  create(so);
  ServeOptions opts = options();
  std::atomic<int> asked{0};
  opts.Approve = [&](const std::string&) {
    // Nothing written from here on reaches the server: the answer is lost.
    if (++asked == 1) proxy_->CutAfter(0, TcpProxy::kBoth, true);
    return true;
  };
  serve(source, opts);
  ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));

  std::thread opening([&] {
    EXPECT_TRUE(waitFor([&] { return lost_.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    proxy_->CutAfter(-1);
  });
  MemSink sink;
  Error err = Fetch(TestContext(), direct_.Link(), sink, FetchOptions{});
  opening.join();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(sink.files[1], Pattern(700000, 2));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(back_.load(), 1);
}

// What ends Serve instead of a new join: the server's own "closed" on the
// open channel (the share revoked, the server shutting down), and a new join
// that the server refuses because the share is gone.
TEST_F(RejoinTest, ServerDecisionsEndServe) {
  const struct {
    const char* name;
    std::function<void()> act;
    const char* code;
    int lost;
  } cases[] = {
      {"revoked", [this] { ASSERT_TRUE(direct_.Revoke(TestContext(5s), HttpClient{}).ok()); },
       "not-found", 0},
#ifndef _WIN32
      // (On Windows the request to end is Ctrl+Break, which reaches the
      // server only through a console that the test shares; wine gives a
      // test none.)
      {"server shutting down", [this] { server_->Signal(SIGTERM); }, "closed", 0},
#endif
      // Killed and started again on the same port: a memory store loses
      // the share, so the new join hears "not-found".
      {"server restarted",
       [this] {
         std::string hostPort = server_->HostPort();
         server_->Signal(SIGKILL);
         (void)server_->Stop();
         server_ = nettest::StartServer({"-listen", hostPort});
         ASSERT_NE(server_, nullptr);
       },
       "not-found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_ = 0;
    online_ = 0;
    start();
    ASSERT_NO_FATAL_FAILURE(create());
    MemSource source = twoFiles();
    serve(source, options());
    ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));
    c.act();
    ASSERT_TRUE(waitFor([&] { return serve_.Done(); }));
    Error err = stop();
    ASSERT_NE(err.As<ServerError>(), nullptr) << err.Message();
    EXPECT_EQ(err.As<ServerError>()->Code, c.code);
    EXPECT_EQ(lost_.load(), c.lost);
    EXPECT_EQ(back_.load(), 0);
  }
}

// A server that stays out of reach: new joins are tried with growing
// pauses until the bound is spent, and Serve ends with the last failure.
TEST_F(RejoinTest, RejoiningStopsWhenTheBoundIsSpent) {
  MemSource source = twoFiles();
  create();
  ServeOptions opts = options();
  opts.Rejoin = quickRejoin(800ms);
  serve(source, opts);
  ASSERT_TRUE(waitFor([&] { return online_.load() == 1; }));
  int accepted = proxy_->Accepted();
  proxy_->CutAfter(0, TcpProxy::kBoth, true);
  proxy_->CutAll(true);
  ASSERT_TRUE(waitFor([&] { return serve_.Done(); }));
  Error err = stop();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.As<ServerError>(), nullptr) << "a connection failure, not a refusal: " << err.Message();
  EXPECT_FALSE(err.Is(ErrCanceled)) << err.Message();
  EXPECT_GE(proxy_->Accepted() - accepted, 2) << "tried more than once";
  EXPECT_EQ(lost_.load(), 1);
  EXPECT_EQ(back_.load(), 0);
}

// A server that takes every join and drops it at once: each drop is a new
// loss, but the pauses go on growing over the whole flapping instead of
// starting again from the first, so the joins stay few.
TEST(RejoinFlapping, PausesKeepGrowingWhileTheChannelKeepsBreaking) {
  auto peer = RawPeer::Start([](RawConn& c) {
    RawRequest req;
    RawMessage hello;
    if (c.ReadRequest(req) && c.AcceptWebSocket() && c.ReadMessage(hello)) c.WriteMessage(R"({"t":"joined"})", true);
    c.Close();
  });
  ASSERT_TRUE(peer) << peer.error().Message();
  Share share;
  share.BaseURL = (*peer)->BaseURL();
  share.ID = "s1";
  share.SenderToken = "tok";
  MemSource source({{"a.txt", Pattern(10, 1)}});
  std::atomic<int> lost{0}, back{0};
  ServeOptions opts;
  opts.Lost = [&](const Error&) { lost++; };
  opts.Back = [&] { back++; };
  opts.Rejoin = quickRejoin();  // 20 ms doubling to 200 ms
  Error err = Serve(TestContext(1500ms), share, source, opts);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
  // Pauses that started again at 20 ms after every join would allow some
  // fifty joins in the time; growing ones, at most about a dozen.
  EXPECT_GE(lost.load(), 2);
  EXPECT_LE(lost.load(), 16);
  EXPECT_GE(back.load(), lost.load() - 1);
}

TEST(RejoinPause, GrowsToItsCapAndStaysThere) {
  RejoinPolicy p;  // 250 ms doubling to 5 s
  const struct {
    int n;
    double unit;
    Clock::duration want;
  } cases[] = {
      {1, 1.0, 250ms},  {1, 0.0, 125ms}, {2, 1.0, 500ms},  {3, 1.0, 1s},         {5, 1.0, 4s},
      {6, 1.0, 5s},     {6, 0.0, 2500ms}, {7, 0.5, 3750ms}, {1000000, 1.0, 5s},  {1000000, 0.0, 2500ms},
      {2, 7.0, 500ms},  // a unit out of range is taken as its nearest end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(RejoinPause(p, c.n, c.unit)),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.want))
        << c.n << " " << c.unit;
  }
  for (int n = 1; n < 200; n++) {
    for (double u : {0.0, 0.3, 0.999, 1.0}) EXPECT_LE(RejoinPause(p, n, u), p.MaxPause) << n;
  }
}

// Repeated cuts of the sender's channel while several receivers come and
// go, over a few rounds: every fetch ends whole and every finished transfer
// is reported once.
TEST_F(RejoinTest, StressRepeatedCutsWhileReceiversComeAndGo) {
  // A receiver whose relay request was lost while the sender was away
  // tries again soon.
  start({"-relay-timeout", "2s"});
  const int kReceivers = 6, kFetchesEach = 3;
  MemSource source({{"small.txt", Pattern(300, 1)}, {"mid.bin", Pattern(200000, 2)}, {"big.bin", Pattern(1 << 20, 3)}});
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_.clear();
      failed_.clear();
    }
    // Room for every fetch: a receiver's next fetch may come before the
    // server has seen its last one leave.
    ShareOptions so;
    so.MaxReceivers = kReceivers * kFetchesEach;
    ASSERT_NO_FATAL_FAILURE(create(so));
    serve(source, options());
    ASSERT_TRUE(waitFor([&] { return online_.load() == round + 1; }));

    std::atomic<bool> receiving{true};
    std::thread cutter([&] {
      for (int i = 0; i < 40 && receiving.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * (i % 4)));
        proxy_->CutAll(i % 2 == 0);
      }
    });
    std::vector<std::thread> receivers;
    std::vector<Error> errs(kReceivers * kFetchesEach);
    std::vector<MemSink> sinks(kReceivers * kFetchesEach);
    for (int r = 0; r < kReceivers; r++) {
      receivers.emplace_back([&, r] {
        for (int k = 0; k < kFetchesEach; k++) {
          FetchOptions fo;
          fo.Retries = 20;
          int i = r * kFetchesEach + k;
          errs[i] = Fetch(TestContext(90s), direct_.Link(), sinks[i], fo);
        }
      });
    }
    for (auto& t : receivers) t.join();
    receiving = false;
    cutter.join();
    for (size_t i = 0; i < errs.size(); i++) {
      EXPECT_TRUE(errs[i].ok()) << i << ": " << errs[i].Message();
      EXPECT_EQ(sinks[i].files[0], Pattern(300, 1)) << i;
      EXPECT_EQ(sinks[i].files[2], Pattern(1 << 20, 3)) << i;
    }
    EXPECT_TRUE(waitFor([&] { return finishedOK() == errs.size(); })) << finishedOK();
    EXPECT_FALSE(serve_.Done()) << serve_.Err().Message();
    EXPECT_TRUE(stop().Is(ErrCanceled));
    std::lock_guard<std::mutex> lk(mu_);
    EXPECT_EQ(std::set<std::string>(done_.begin(), done_.end()).size(), errs.size()) << "each reported once";
  }
  EXPECT_GE(lost_.load(), 3);
}

}  // namespace
}  // namespace tolvek::client
