// Helpers of the network tests: the real server, contexts that cannot hang
// a test, and timing of calls that must return promptly.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "client/net/net.h"
#include "client/share.h"
#include "client/testing/raw_peer.h"
#include "client/testing/server_process.h"

namespace tolvek::client::nettest {

using namespace std::chrono_literals;

// Every test call runs under this context, so that a fault in the code under
// test fails the test instead of hanging it.
inline Context TestContext(Clock::duration limit = 60s) {
  return Context::Background().WithTimeout(limit);
}

// The real server on 127.0.0.1, a free port.
inline std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> extra = {},
                                                  std::vector<std::string> env = {}) {
#ifdef TOLVEK_SERVER_BIN
  std::vector<std::string> args = {"-listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = ServerProcess::Start(TOLVEK_SERVER_BIN, args, env);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  return std::move(*s);
#else
  (void)extra;
  (void)env;
  ADD_FAILURE() << "built without the server binary";
  return nullptr;
#endif
}

// Runs f and returns how long it took.
inline Clock::duration Timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return Clock::now() - start;
}

// Cancels ctx after d on a thread of its own; joined by the destructor.
class CancelAfter {
 public:
  CancelAfter(Context ctx, Clock::duration d)
      : t_([ctx, d] {
          std::this_thread::sleep_for(d);
          ctx.Cancel();
        }) {}
  ~CancelAfter() { t_.join(); }

 private:
  std::thread t_;
};

// Starts the threads that live as long as the process (the network thread,
// the timer thread of contexts), so that counting threads afterwards shows
// only those a test leaves behind.
inline void StartLongLivedThreads() {
  Context ctx = TestContext();
  (void)DialSender(ctx, Share{"http://127.0.0.1:1", "s", "t", {}, {}, {}});
}

// Threads of this process right now.
inline int ThreadCount() {
  int n = 0;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
    if (t.th32OwnerProcessID == GetCurrentProcessId()) n++;
  }
  CloseHandle(snap);
#else
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
#endif
  return n;
}

// The thread count once it has come down to `want` (a joined thread may
// stay listed for a moment), or what it is after two seconds.
inline int SettledThreadCount(int want) {
  int n = ThreadCount();
  for (int i = 0; i < 200 && n > want; i++) {
    std::this_thread::sleep_for(10ms);
    n = ThreadCount();
  }
  return n;
}

// A share made on the real server, and its receiver admitted on the control
// channel: what the relay tests start from.
struct Meeting {
  Share share;
  std::unique_ptr<Control> sender;
  ReceiverJoin receiver;
};

inline std::unique_ptr<Meeting> Meet(const Context& ctx, const std::string& baseURL,
                                     ShareOptions opts = {}) {
  auto m = std::make_unique<Meeting>();
  auto share = CreateShare(ctx, HttpClient{}, baseURL, opts);
  EXPECT_TRUE(share) << share.error().Message();
  if (!share) return nullptr;
  m->share = std::move(*share);
  auto sender = DialSender(ctx, m->share);
  EXPECT_TRUE(sender) << sender.error().Message();
  if (!sender) return nullptr;
  m->sender = std::move(*sender);
  auto receiver = DialReceiver(ctx, baseURL, m->share.ID, m->share.Keys.Auth);
  EXPECT_TRUE(receiver) << receiver.error().Message();
  if (!receiver) return nullptr;
  m->receiver = std::move(*receiver);
  return m;
}

// A meeting on a real server of the test's own: `server`, `ctx` and `m`.
class MetOnRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server);
    m = Meet(ctx, server->BaseURL());
    ASSERT_TRUE(m);
  }

  std::unique_ptr<ServerProcess> server = StartServer();
  Context ctx = TestContext();
  std::unique_ptr<Meeting> m;
};

// Both ends of a meeting's relay, dialled at the same time (the server joins
// them only once both are there): the receiver's through receiverBase when
// it is given (a proxy, say), else through the share's own address. An end
// that could not be opened is null.
struct RelayPair {
  std::shared_ptr<Transport> sender, receiver;
};

inline RelayPair OpenRelayPair(const Context& ctx, Meeting& m, const std::string& receiverBase = "") {
  RelayPair p;
  Result<std::shared_ptr<Transport>> s = Error();
  std::thread t([&] { s = DialRelaySender(ctx, m.share, m.receiver.ticket.Peer); });
  auto r = DialRelayReceiver(ctx, receiverBase.empty() ? m.share.BaseURL : receiverBase, m.share.ID,
                             m.receiver.ticket);
  t.join();
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(r) << r.error().Message();
  if (s) p.sender = *s;
  if (r) p.receiver = *r;
  return p;
}

// Serve on a task of its own, from Start until Stop or the end of the
// object. The share and the source must outlive the task.
class ServeTask {
 public:
  ServeTask() = default;
  ServeTask(const ServeTask&) = delete;
  ServeTask& operator=(const ServeTask&) = delete;
  ~ServeTask() { (void)Stop(); }

  // Stops an earlier task first.
  void Start(const Share& share, Source& source, ServeOptions opts) {
    (void)Stop();
    ctx_ = Context::Background().WithCancel();
    done_ = false;
    thread_ = std::thread([this, &share, &source, opts = std::move(opts)] {
      err_ = Serve(ctx_, share, source, opts);
      done_ = true;
    });
  }
  // Cancels Serve and waits for it to return; its error.
  Error Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  // Whether Serve has returned; then Err is its error.
  bool Done() const { return done_.load(); }
  const Error& Err() const { return err_; }

 private:
  Context ctx_ = Context::Background().WithCancel();
  std::thread thread_;
  Error err_;
  std::atomic<bool> done_{false};
};

// A raw peer that records the upgrade request and every message it reads,
// and lets each test script the server's side after the request.
struct WsPeer {
  using Script = std::function<void(WsPeer&, RawConn&)>;
  Script script;
  std::mutex mu;
  std::vector<RawRequest> upgrades;
  std::vector<RawMessage> got;
  std::atomic<int> ended{0};  // connections whose script has returned
  std::unique_ptr<RawPeer> peer;

  explicit WsPeer(Script s) : script(std::move(s)) {
    auto p = RawPeer::Start([this](RawConn& c) {
      RawRequest req;
      if (c.ReadRequest(req)) {
        {
          std::lock_guard<std::mutex> lk(mu);
          upgrades.push_back(req);
        }
        script(*this, c);
      }
      ended.fetch_add(1);
    });
    EXPECT_TRUE(p) << p.error().Message();
    if (p) peer = std::move(*p);
  }
  std::string BaseURL() const { return peer->BaseURL(); }

  // Reads one message and records it.
  bool Read(RawConn& c, RawMessage* out = nullptr) {
    RawMessage m;
    if (!c.ReadMessage(m)) return false;
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(m);
    if (out) *out = m;
    return true;
  }
  // Records messages until the client goes.
  void ReadAll(RawConn& c) {
    while (Read(c)) {
    }
  }
  std::vector<RawMessage> Got() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  RawRequest Upgrade() {
    std::lock_guard<std::mutex> lk(mu);
    return upgrades.empty() ? RawRequest() : upgrades.front();
  }
  // Waits until `n` messages have been recorded (false after 10 seconds).
  bool WaitGot(size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (Got().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitEnded(int n) {
    for (int i = 0; i < 1000; i++) {
      if (ended.load() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

}  // namespace tolvek::client::nettest
