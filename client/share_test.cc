// The sender service loop and the receiver session against the real server
// on loopback.
#include "client/share.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/engine/receiver.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/net_test_util.h"
#include "client/testing/server_process.h"

namespace tolvek::client {
namespace {

using namespace std::chrono_literals;
using testutil::MemSink;
using testutil::MemSource;
using testutil::Pattern;

#ifndef TOLVEK_SERVER_BIN
#error "the network tests need the server binary"
#endif

// Runs the sender's Serve loop and the receiver's Fetch against a server process that each test
// starts for itself. A test makes a share with create(), hands it with a source to serve(), and
// calls Fetch with the share's link on its own thread or on further ones. What the callbacks and
// the sink recorded is then compared with what the source holds. Tests that need Serve's result
// take it from stop(), which joins the loop, or from serve_ once Done() is true.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the address has to be read back from BaseURL().
    auto s = ServerProcess::Start(TOLVEK_SERVER_BIN, {"-listen", "127.0.0.1:0"});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  Share create(ShareOptions o = {}) {
    auto s = CreateShare(Context::Background().WithTimeout(10s), HttpClient{}, server_->BaseURL(), o);
    // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. After
    // a failure the caller goes on with an empty Share and the test is already marked as failed.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Share{};
  }

  // Runs Serve on a task of its own until stop() or the test's end.
  void serve(const Share& share, Source& source, ServeOptions opts) { serve_.Start(share, source, std::move(opts)); }
  Error stop() { return serve_.Stop(); }
  void TearDown() override {
    (void)stop();
    // server_ is null when Start failed in SetUp, and TearDown still runs then.
    if (HasFailure() && server_) std::cerr << "server output:\n" << server_->Output();
  }

  // A deadline for every Fetch, so that a fault ends the test instead of hanging it.
  static Context fetchCtx() { return Context::Background().WithTimeout(60s); }

  // Declared before serve_, so it is destroyed after it: the loop's task is joined while the
  // server object still exists.
  std::unique_ptr<ServerProcess> server_;
  nettest::ServeTask serve_;
};

// Counts the relay dials of a Fetch and can make the first ones fail.
struct CountingDialer {
  std::atomic<int> dials{0};
  // Dials numbered 1 to failFirst fail with failWith, later ones go to the real relay; 0 lets them
  // all through.
  int failFirst = 0;
  Error failWith = NewServerError("timeout");

  // The returned function holds a pointer to this object, which must therefore outlive the Fetch
  // that uses it.
  RelayDialer dialer() {
    return [this](const Context& ctx, std::string_view base, std::string_view id,
                  const Ticket& t) -> Result<std::shared_ptr<Transport>> {
      // The atomic increment gives each dial its own number from 1. With failFirst = 1 the first
      // dial has n = 1 and fails, the second has n = 2 and connects.
      int n = ++dials;
      if (n <= failFirst) return failWith;
      return DialRelayReceiver(ctx, base, id, t);
    };
  }
};

// The two files differ in seed and length, so contents swapped between them would show. Their
// positions, 0 and 1, are the keys under which MemSink stores them.
MemSource twoFiles() {
  return MemSource({{"a.txt", Pattern(1000, 1)}, {"dir/b.bin", Pattern(700000, 2)}});
}

TEST_F(ShareTest, OneReceiverGetsEverything) {
  MemSource source = twoFiles();
  Share share = create();
  // Guards finished, which the callback fills away from the test's own thread.
  std::mutex mu;
  std::vector<std::pair<std::string, Error>> finished;
  std::atomic<int> online{0};
  ServeOptions opts;
  opts.Online = [&] { online++; };
  opts.Finished = [&](const std::string& peer, const Error& err) {
    std::lock_guard<std::mutex> lk(mu);
    finished.emplace_back(peer, err);
  };
  serve(share, source, opts);

  MemSink sink;
  std::atomic<int64_t> lastProgress{0};
  FetchOptions fo;
  fo.Retries = 10;
  fo.Progress = [&](int, int64_t n) { lastProgress = n; };
  Error err = Fetch(fetchCtx(), share.Link(), sink, fo);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(sink.accepts, 1);
  EXPECT_EQ(sink.files[0], Pattern(1000, 1));
  EXPECT_EQ(sink.files[1], Pattern(700000, 2));
  // The count is that of the file under way, not of the whole transfer: the last report is 700000,
  // the size of the second file, and not 701000.
  EXPECT_EQ(lastProgress.load(), 700000);

  // The sender learns of the finished transfer; Serve itself goes on.
  for (int i = 0; i < 500; i++) {
    {
      // The lock is held only for the look at the list and released before the sleep, as the
      // callback needs it to add its entry. The loop gives up after 500 rounds of 10 ms, about
      // five seconds.
      std::lock_guard<std::mutex> lk(mu);
      if (!finished.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].second.ok()) << finished[0].second.Message();
    EXPECT_FALSE(finished[0].first.empty());
  }
  EXPECT_FALSE(serve_.Done());
  EXPECT_EQ(online.load(), 1);
  // Serve had not returned by itself, so its error must be that of the cancelled context.
  EXPECT_TRUE(stop().Is(ErrCanceled));
}

// Serve and Fetch dial with the timings of their options, down to their
// relay dials: each side's lookup hook sees the server's name for its
// control channel and again for its relay.
TEST_F(ShareTest, LoopsDialWithTheTimingsOfTheirOptions) {
  struct Lookups {
    std::mutex mu;
    std::vector<std::string> hosts;
    // The hook captures self, a shared pointer, so the record lives as long as the network code
    // keeps a copy of the hook, even past the end of the test.
    std::function<void(const std::string&)> hook(std::shared_ptr<Lookups> self) {
      return [self](const std::string& host) {
        std::lock_guard<std::mutex> lk(self->mu);
        self->hosts.push_back(host);
      };
    }
    std::vector<std::string> seen() {
      std::lock_guard<std::mutex> lk(mu);
      return hosts;
    }
  };
  auto sent = std::make_shared<Lookups>(), fetched = std::make_shared<Lookups>();
  MemSource source = twoFiles();
  Share share = create();
  // The same server by name, so that every dial looks the name up.
  const std::string numeric = "127.0.0.1";
  ASSERT_EQ(share.BaseURL.find(numeric), 7u) << share.BaseURL;
  // Done before serve() and Link(), so that both sides start from the name; the receiver's lookups
  // are checked for it too.
  share.BaseURL.replace(7, numeric.size(), "localhost");
  ServeOptions opts;
  opts.Net.beforeLookup = sent->hook(sent);
  serve(share, source, opts);

  MemSink sink;
  FetchOptions fo;
  fo.Net.beforeLookup = fetched->hook(fetched);
  Error err = Fetch(fetchCtx(), share.Link(), sink, fo);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(sink.files[1], Pattern(700000, 2));
  EXPECT_TRUE(stop().Is(ErrCanceled));
  for (const auto& [side, lookups] : {std::pair{"sender", sent}, std::pair{"receiver", fetched}}) {
    auto hosts = lookups->seen();
    // A lower bound, since further dials would add further lookups.
    EXPECT_GE(hosts.size(), 2u) << side << ": the control channel and the relay";
    for (const auto& h : hosts) EXPECT_EQ(h, "localhost") << side;
  }
}

TEST_F(ShareTest, ThreeReceiversAtOnce) {
  MemSource source = twoFiles();
  ShareOptions so;
  so.MaxReceivers = 3;
  Share share = create(so);
  std::atomic<int> ok{0}, failed{0};
  ServeOptions opts;
  // Both branches are atomics of the same type, so the conditional yields the counter itself and
  // the increment reaches it.
  opts.Finished = [&](const std::string&, const Error& err) { (err.ok() ? ok : failed)++; };
  serve(share, source, opts);

  std::vector<std::thread> receivers;
  // Both vectors get their full size before the threads start. Each thread then writes only its
  // own element, and nothing moves while another one writes.
  std::vector<Error> errs(3);
  std::vector<MemSink> sinks(3);
  for (int i = 0; i < 3; i++) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    receivers.emplace_back([&, i] {
      FetchOptions fo;
      fo.Retries = 10;
      errs[i] = Fetch(fetchCtx(), share.Link(), sinks[i], fo);
    });
  }
  for (auto& t : receivers) t.join();
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(errs[i].ok()) << i << ": " << errs[i].Message();
    EXPECT_EQ(sinks[i].files[1], Pattern(700000, 2));
  }
  // A Fetch may return before the sender has reported the same transfer, so the counter gets up to
  // five seconds to reach 3.
  for (int i = 0; i < 500 && ok.load() < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(ShareTest, ApprovalAdmitsOrRejects) {
  MemSource source = twoFiles();
  ShareOptions so;
  so.RequireApproval = true;
  so.MaxReceivers = 2;
  Share share = create(so);
  std::atomic<int> asked{0};
  ServeOptions opts;
  opts.Approve = [&](const std::string& peer) {
    EXPECT_FALSE(peer.empty());
    // The first call compares 1 > 1 and refuses, the second 2 > 1 and admits.
    return ++asked > 1;  // the first receiver is refused, later ones admitted
  };
  serve(share, source, opts);

  MemSink refused;
  Error err = Fetch(fetchCtx(), share.Link(), refused, FetchOptions{});
  ASSERT_NE(err.As<ServerError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<ServerError>()->Code, "rejected");
  // The refusal comes before the sink is offered a manifest.
  EXPECT_EQ(refused.accepts, 0);

  MemSink admitted;
  err = Fetch(fetchCtx(), share.Link(), admitted, FetchOptions{});
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(admitted.files[0], Pattern(1000, 1));
  // One question for each Fetch: the refused one did not come back to ask again.
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(ShareTest, RetriesAfterARelayThatDidNotComeUp) {
  MemSource source = twoFiles();
  Share share = create();
  serve(share, source, ServeOptions{});

  CountingDialer d;
  d.failFirst = 1;
  FetchOptions fo;
  fo.Retries = 10;
  fo.DialRelay = d.dialer();
  MemSink sink;
  auto start = Clock::now();
  Error err = Fetch(fetchCtx(), share.Link(), sink, fo);
  ASSERT_TRUE(err.ok()) << err.Message();
  // One dial that failed and one that connected.
  EXPECT_EQ(d.dials.load(), 2);
  // The second attempt waits 200 ms after the first failure.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(sink.files[1], Pattern(700000, 2));
}

TEST_F(ShareTest, FinalFailuresAreNotRetried) {
  struct Case {
    const char* name;
    bool senderFails;  // the sender cannot read the file: it cancels the transfer
    int retries;
  };
  const Case cases[] = {
      {"cancel by sender, retries left", true, 10},
      {"relay failure, no retries", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Size -1 takes the manifest size from the data, here 10 bytes. The last value is failOpen,
    // which makes the source's Open return an error.
    MemSource source({{"a.txt", Pattern(10, 1), -1, c.senderFails}});
    Share share = create();
    Context sctx = Context::Background().WithCancel();
    // Each case runs its own Serve with its own context, joined at the end of the round, in place
    // of the fixture's serve_.
    std::thread serving([&] { (void)Serve(sctx, share, source, ServeOptions{}); });
    CountingDialer d;
    // 100 is far more than the dials expected, so in the relay case no dial can succeed; with 0
    // the failure comes from the source alone.
    d.failFirst = c.senderFails ? 0 : 100;
    d.failWith = Error::New("relay broke");
    FetchOptions fo;
    fo.Retries = c.retries;
    fo.DialRelay = d.dialer();
    MemSink sink;
    Error err = Fetch(fetchCtx(), share.Link(), sink, fo);
    EXPECT_FALSE(err.ok());
    // One dial in both cases, though the first has ten retries left: a cancel by the sender is
    // final.
    EXPECT_EQ(d.dials.load(), 1);
    if (c.senderFails) {
      ASSERT_NE(err.As<CancelError>(), nullptr) << err.Message();
      // The source's open error reaches the receiver as a cancel with this code, not as the local
      // error text.
      EXPECT_EQ(err.As<CancelError>()->Code, "read-error");
    } else {
      EXPECT_EQ(err.Message(), "relay broke");
    }
    // Serve outlives a failed transfer, so without the cancel the join would not return.
    sctx.Cancel();
    serving.join();
  }
}

TEST_F(ShareTest, ReceiverWaitsForTheSenderToComeOnline) {
  MemSource source = twoFiles();
  Share share = create();
  CountingDialer d;
  FetchOptions fo;
  fo.DialRelay = d.dialer();
  MemSink sink;
  Error err;
  // err belongs to the receiving thread until the join; this flag is what the test may look at
  // before that.
  std::atomic<bool> done{false};
  std::thread receiving([&] {
    err = Fetch(fetchCtx(), share.Link(), sink, fo);
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.dials.load(), 0) << "no relay attempt while the sender is offline";
  EXPECT_FALSE(done.load());
  serve(share, source, ServeOptions{});
  receiving.join();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(d.dials.load(), 1);
}

TEST_F(ShareTest, WrongPasswordIsRefusedWithAuth) {
  MemSource source = twoFiles();
  ShareOptions so;
  so.Password = "right horse";
  Share share = create(so);
  serve(share, source, ServeOptions{});
  // No password, one that differs only in the case of a letter, and an unrelated one.
  const char* wrong[] = {"", "Right horse", "wrong"};
  for (const char* pw : wrong) {
    MemSink sink;
    FetchOptions fo;
    fo.Password = pw;
    Error err = Fetch(fetchCtx(), share.Link(), sink, fo);
    ASSERT_NE(err.As<ServerError>(), nullptr) << pw << ": " << err.Message();
    EXPECT_EQ(err.As<ServerError>()->Code, "auth");
  }
  MemSink sink;
  FetchOptions fo;
  fo.Password = "right horse";
  // The three refusals before it leave the share usable and the sender serving.
  EXPECT_TRUE(Fetch(fetchCtx(), share.Link(), sink, fo).ok());
}

TEST_F(ShareTest, RevokedShareEndsBothLoops) {
  MemSource source = twoFiles();
  Share share = create();
  // A receiver that waits for the offline sender learns that the share is gone.
  MemSink sink;
  Error fetchErr;
  std::thread receiving([&] { fetchErr = Fetch(fetchCtx(), share.Link(), sink, FetchOptions{}); });
  // Gives Fetch time to start waiting, so that the revocation meets a receiver already there.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(share.Revoke(Context::Background().WithTimeout(5s), HttpClient{}).ok());
  receiving.join();
  ASSERT_NE(fetchErr.As<ServerError>(), nullptr) << fetchErr.Message();
  EXPECT_EQ(fetchErr.As<ServerError>()->Code, "not-found");

  // A sender of a share that no longer exists cannot join.
  std::atomic<bool> online{false};
  ServeOptions opts;
  opts.Online = [&] { online = true; };
  // Called directly, as it must return by itself. If it did not, the deadline would end it with an
  // error that is no ServerError, and the next check would fail.
  Error serveErr = Serve(Context::Background().WithTimeout(10s), share, source, opts);
  ASSERT_NE(serveErr.As<ServerError>(), nullptr) << serveErr.Message();
  EXPECT_EQ(serveErr.As<ServerError>()->Code, "not-found");
  EXPECT_FALSE(online.load());
}

TEST_F(ShareTest, ServeEndsWhenTheShareIsRevokedWhileServing) {
  MemSource source = twoFiles();
  Share share = create();
  std::atomic<bool> online{false};
  ServeOptions opts;
  opts.Online = [&] { online = true; };
  serve(share, source, opts);
  // The revocation has to hit a sender that has joined; before that, this would be the case of a
  // share already gone.
  for (int i = 0; i < 500 && !online.load(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(online.load());
  ASSERT_TRUE(share.Revoke(Context::Background().WithTimeout(5s), HttpClient{}).ok());
  for (int i = 0; i < 500 && !serve_.Done(); i++) std::this_thread::sleep_for(10ms);
  // The task stores its error before it sets the done flag, so Err() may be read only after this
  // check. stop() is not called, which shows that Serve ended without a cancel.
  ASSERT_TRUE(serve_.Done());
  ASSERT_NE(serve_.Err().As<ServerError>(), nullptr) << serve_.Err().Message();
  EXPECT_EQ(serve_.Err().As<ServerError>()->Code, "not-found");
}

// A sink whose writers block until released: transfers stay under way.
class BlockingSink : public Sink {
 public:
  Error Accept(const protocol::Manifest&) override { return Error(); }
  Result<std::unique_ptr<Writer>> Open(int, const protocol::FileEntry&, int64_t) override {
    // Counts the files opened for writing, which tells the test that a transfer has got as far as
    // the sink.
    opened++;
    return std::unique_ptr<Writer>(new writer(*this));
  }
  void release() {
    // The flag changes under the lock, so a writer between its check and its sleep cannot miss the
    // wake-up. It stays set, and later writes pass without waiting.
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  std::atomic<int> opened{0};

 private:
  class writer : public Writer {
   public:
    explicit writer(BlockingSink& s) : s_(s) {}
    Error Write(ByteView) override {
      std::unique_lock<std::mutex> lk(s_.mu);
      // The limit lets receiver threads end even if release() is never called; Write then reports
      // success all the same.
      s_.cv.wait_for(lk, 30s, [&] { return s_.released; });
      return Error();
    }
    Error Close() override { return Error(); }

   private:
    BlockingSink& s_;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST_F(ShareTest, CancellingServeWaitsForEveryTransfer) {
  MemSource source({{"big.bin", Pattern(4 << 20, 9)}});
  ShareOptions so;
  so.MaxReceivers = 3;
  Share share = create(so);
  std::atomic<int> finished{0};
  ServeOptions opts;
  opts.Finished = [&](const std::string&, const Error& err) {
    // No transfer can complete while the sinks block, so each must be reported with an error.
    EXPECT_FALSE(err.ok());
    finished++;
  };
  serve(share, source, opts);

  BlockingSink sinks[3];
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; i++) {
    receivers.emplace_back([&, i] { (void)Fetch(fetchCtx(), share.Link(), sinks[i], FetchOptions{}); });
  }
  for (int i = 0; i < 1000; i++) {
    if (sinks[0].opened && sinks[1].opened && sinks[2].opened) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sinks[0].opened && sinks[1].opened && sinks[2].opened);
  // Returns only after Serve has, so the count below is final and needs no polling.
  Error err = stop();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
  EXPECT_EQ(finished.load(), 3) << "every transfer reported before Serve returned";
  // Released only after the count is checked: Serve returned while the receivers were still held
  // up. The joins below need it, or they would wait for the writers' 30 seconds.
  for (auto& s : sinks) s.release();
  for (auto& t : receivers) t.join();
}

TEST_F(ShareTest, CancellingFetchReturnsTheCancellation) {
  Share share = create();  // the sender never comes online
  // This context has no deadline, so ErrCanceled can come only from the Cancel below.
  Context ctx = Context::Background().WithCancel();
  MemSink sink;
  Error err;
  std::thread receiving([&] { err = Fetch(ctx, share.Link(), sink, FetchOptions{}); });
  std::this_thread::sleep_for(200ms);
  ctx.Cancel();
  receiving.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.Message();
}

TEST(Presence, EveryChangeWakesTheWaiters) {
  presence p(false);
  // Turns a lost wake-up into a failed check in the waiter instead of a join that hangs.
  Context ctx = Context::Background().WithTimeout(10s);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_TRUE(p.wait(ctx).ok());
    woke = true;
  });
  p.set(false);  // no change: nobody wakes for good
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  p.set(true);
  waiter.join();
  EXPECT_TRUE(woke.load());
  // Offline again: a wait ends only with its context.
  p.set(false);
  EXPECT_TRUE(p.wait(Context::Background().WithTimeout(30ms)).Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tolvek::client
