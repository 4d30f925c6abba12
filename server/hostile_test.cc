// Hostile load against the real server: one network prefix cannot fill it,
// a client that does not read cannot make it hold unbounded memory, and a
// blocked or vanished log reader does not stop it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

// The refusal code of a create, or "" when it succeeded.
std::string createFrom(const std::string& base, const std::string& source,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  SourceAddress from(source);
  std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
  h.insert(h.end(), headers.begin(), headers.end());
  auto r = Http(base, "POST", protocol::kSessionsPath,
                R"({"auth":")" + AuthFor(7) + R"(","maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":0})",
                h);
  if (!r) return "(" + r.error().Message() + ")";
  if (r->status == 201) return "";
  auto code = r->body.find("\"code\":\"");
  return code == std::string::npos ? r->body : r->body.substr(code + 8, r->body.find('"', code + 8) - code - 8);
}

TEST(PrefixLimits, SharesWithoutSenderFromOnePrefixLeaveRoom) {
  // 10 shares a server; one /24 may hold 4 of them without a sender, one
  // address 3. The flood comes from five addresses of 127.0.1.0/24.
  auto srv = StartServer({"-max-shares", "10", "-max-pending-per-addr", "3", "-max-pending-per-prefix", "4",
                          "-creates-per-minute", "1000", "-creates-per-minute-per-prefix", "1000"});
  ASSERT_TRUE(srv);
  int created = 0;
  for (int host = 1; host <= 5; host++) {
    for (int i = 0; i < 4; i++) {
      std::string code = createFrom(srv->Base(), "127.0.1." + std::to_string(host));
      if (code.empty()) {
        created++;
      } else {
        EXPECT_EQ(code, "busy") << host;
      }
    }
  }
  EXPECT_EQ(created, 4);
  // Another prefix still gets its shares, up to the global cap.
  for (int i = 0; i < 3; i++) EXPECT_EQ(createFrom(srv->Base(), "127.0.2.1"), "") << i;
  EXPECT_EQ(createFrom(srv->Base(), "127.0.3.1"), "");
  EXPECT_EQ(createFrom(srv->Base(), "127.0.3.2"), "");
  EXPECT_EQ(createFrom(srv->Base(), "127.0.3.3"), "");
  EXPECT_EQ(createFrom(srv->Base(), "127.0.4.1"), "busy");  // 10 shares: the server is full
}

TEST(PrefixLimits, CreatesPerMinuteByPrefix) {
  auto srv = StartServer({"-creates-per-minute", "2", "-creates-per-minute-per-prefix", "5"});
  ASSERT_TRUE(srv);
  std::vector<std::string> codes;
  for (int host = 1; host <= 4; host++) {
    for (int i = 0; i < 2; i++) codes.push_back(createFrom(srv->Base(), "127.0.5." + std::to_string(host)));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"", "", "", "", "", "rate-limited", "rate-limited", "rate-limited"}));
  EXPECT_EQ(createFrom(srv->Base(), "127.0.5.1"), "rate-limited");  // the address too
  EXPECT_EQ(createFrom(srv->Base(), "127.0.6.1"), "");
  EXPECT_EQ(createFrom(srv->Base(), "127.0.6.1"), "");
  EXPECT_EQ(createFrom(srv->Base(), "127.0.6.1"), "rate-limited");
}

TEST(PrefixLimits, ConnectionsByAddressAndPrefix) {
  auto srv = StartServer({"-max-conns-per-addr", "3", "-max-conns-per-prefix", "5", "-max-conns", "8"});
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<WsClient>> held;
  auto dial = [&](const std::string& source) -> std::string {
    SourceAddress from(source);
    HttpReply refusal;
    auto ws = WsClient::Dial(srv->Base(), protocol::kControlPath, &refusal);
    if (ws) {
      held.push_back(std::move(*ws));
      return "";
    }
    if (refusal.status == 0) return "(" + ws.error().Message() + ")";
    return std::to_string(refusal.status) + " " + refusal.body;
  };
  const std::string tooMany = R"(429 {"code":"too-many-connections"})";
  struct Step {
    const char* source;
    std::string want;
  } steps[] = {
      {"127.0.7.1", ""}, {"127.0.7.1", ""}, {"127.0.7.1", ""},
      {"127.0.7.1", tooMany},  // the address
      {"127.0.7.2", ""}, {"127.0.7.3", ""},
      {"127.0.7.4", tooMany},  // the prefix
      {"127.0.8.1", ""}, {"127.0.9.1", ""}, {"127.0.10.1", ""},
      {"127.0.11.1", R"(503 {"code":"busy"})"},  // all 8 places taken
  };
  const std::string busy = R"(503 {"code":"busy"})";
  for (const auto& st : steps) {
    std::string got = dial(st.source);
    // The connection of the last metrics request holds a place until the
    // server has seen it closed, which a loaded machine can delay past the
    // next dial: once it has gone, the place must be free.
    if (got == busy && st.want.empty()) {
      EXPECT_TRUE(WaitMetric(srv->Base(), "tolvek_connections", static_cast<int64_t>(held.size()) + 1, 5000ms));
      got = dial(st.source);
    }
    EXPECT_EQ(got, st.want) << st.source;
    // A refused connection holds its place until the server has closed it
    // (that bounds the refusals too); the next step must not meet it.
    if (st.want == tooMany) {
      EXPECT_TRUE(WaitMetric(srv->Base(), "tolvek_connections", static_cast<int64_t>(held.size()) + 1, 5000ms))
          << st.source;  // the held ones and the metrics request
    }
  }
  // A place given back is free again, for the address and the prefix.
  held.erase(held.begin());
  held.erase(held.begin() + 6);
  EXPECT_TRUE(WaitMetric(srv->Base(), "tolvek_connections", 7, 5000ms));  // 6 held and the metrics request
  EXPECT_EQ(dial("127.0.7.1"), "");
}

TEST(PrefixLimits, ForwardedAddressOnlyFromTrustedProxy) {
  auto srv = StartServer({"-trusted-proxies", "127.0.0.9", "-max-pending-per-addr", "2", "-max-pending-per-prefix",
                          "100", "-creates-per-minute", "1000", "-creates-per-minute-per-prefix", "1000"});
  ASSERT_TRUE(srv);
  auto via = [&](const std::string& proxy, const std::string& client) {
    return createFrom(srv->Base(), proxy, {{"X-Forwarded-For", client}});
  };
  // Through the proxy, each client counts for itself.
  EXPECT_EQ(via("127.0.0.9", "192.0.2.1"), "");
  EXPECT_EQ(via("127.0.0.9", "192.0.2.1"), "");
  EXPECT_EQ(via("127.0.0.9", "192.0.2.1"), "busy");
  EXPECT_EQ(via("127.0.0.9", "198.51.100.1, 192.0.2.2"), "");  // the client cannot name another
  EXPECT_EQ(via("127.0.0.9", "192.0.2.1, 192.0.2.2"), "");
  EXPECT_EQ(via("127.0.0.9", "192.0.2.2"), "busy");
  // From anyone else the header means nothing.
  EXPECT_EQ(via("127.0.0.10", "192.0.2.3"), "");
  EXPECT_EQ(via("127.0.0.10", "192.0.2.4"), "");
  EXPECT_EQ(via("127.0.0.10", "192.0.2.5"), "busy");
  std::string log = srv->Log();
  EXPECT_NE(log.find("addr=192.0.2.1"), std::string::npos) << log;
}

// Receivers that send the largest signals as fast as they can to senders
// that never read: the server drops signals beyond each sender's queue
// budget instead of holding them.
TEST(Memory, SignalFloodAgainstSendersThatDoNotRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  // Each sender gets 16 MB of signals, more than its socket buffers and its
  // queue's budget together can hold; a sanitized server handles them ten
  // times slower, so it gets fewer senders.
  constexpr int kShares = kSanitized ? 5 : 20;
  constexpr int kSignals = 1000;
  constexpr int64_t kBoundKiB = 64 * 1024;
  // Without the read rate limit, so that the flood reaches the queues.
  auto srv = StartServer({"-control-read-rate", "0"});
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<WsClient>> senders;
  std::vector<Joined> receivers;
  for (int i = 0; i < kShares; i++) {
    auto sh = CreateShare(srv->Base(), 1);
    ASSERT_TRUE(sh) << sh.error().Message();
    auto s = DialSender(srv->Base(), *sh);
    ASSERT_TRUE(s) << s.error().Message();
    auto r = DialReceiver(srv->Base(), *sh);
    ASSERT_TRUE(r) << r.error().Message();
    senders.push_back(std::move(*s));
    receivers.push_back(std::move(*r));
  }
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = "\"" + std::string(16000, 's') + "\"";
  std::string text = sig.Encode();
  std::atomic<int> sent{0};
  std::vector<std::thread> floods;
  for (auto& r : receivers) {
    floods.emplace_back([&] {
      for (int k = 0; k < kSignals; k++) {
        if (!r.ws->SendText(text).ok()) return;
        sent++;
      }
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(sent, kShares * kSignals);
  EXPECT_TRUE(WaitMetric(srv->Base(), "tolvek_signals_forwarded_total", kShares * kSignals, 120000ms));
  int64_t peak = srv->PeakRssKiB();
  EXPECT_GT(peak, 0);
  // A sanitized server is built like this test: its sanitizer keeps freed
  // memory in quarantine, so its RSS says nothing about its own holdings.
  if (!kSanitized) {
    EXPECT_LT(peak, kBoundKiB) << "peak RSS " << peak << " KiB";
  }
  EXPECT_GT(Metric(srv->Base(), "tolvek_signals_over_budget_total"), 0);
  // The senders' connections still work: one that reads now gets the
  // signals that fitted, in order, whole.
  auto first = senders[0]->ReadMessage(5000ms);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->T, "peer-joined");
  auto fwd = senders[0]->ReadMessage(5000ms);
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ(fwd->T, "signal");
  EXPECT_EQ(fwd->Data, sig.Data);
  EXPECT_EQ(Metric(srv->Base(), "tolvek_control_queue_overflows_total"), 0);
}

TEST(Memory, ControlFloodIsReadAtTheSetRate) {
  // 64 KiB a second after a burst of 256 KiB: 1 MiB of signals takes about
  // 12 s, so after 3 s at most about 450 KiB have been read.
  auto srv = StartServer({"-control-read-rate", "65536"});
  ASSERT_TRUE(srv);
  auto sh = CreateShare(srv->Base(), 1);
  ASSERT_TRUE(sh);
  auto s = DialSender(srv->Base(), *sh);
  auto r = DialReceiver(srv->Base(), *sh);
  ASSERT_TRUE(s && r);
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = "\"" + std::string(16000, 's') + "\"";
  std::string text = sig.Encode();
  std::atomic<bool> stop{false};
  r->ws->SetWriteTimeout(20s);
  std::thread flood([&] {
    for (int k = 0; k < 64 && !stop; k++) {
      if (!r->ws->SendText(text).ok()) return;
    }
  });
  usleep(3000000);
  int64_t read = Metric(srv->Base(), "tolvek_signals_forwarded_total");
  EXPECT_GE(read, 16);  // the burst
  EXPECT_LE(read, 40);
  // The sender gets them, and a second client of the server is not slowed.
  auto first = (*s)->ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->T, "peer-joined");
  auto h = Http(srv->Base(), "GET", "/healthz", "", {}, 1000ms);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  stop = true;
  r->ws->Shutdown();
  flood.join();
}

// Reads what is in the pipe now, waiting at most `timeout` for more.
std::string drain(int fd, Millis timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200))) <= 0) {
      if (got.find("log lines dropped count=") != std::string::npos) return got;
      continue;
    }
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(Logging, FullPipeBlocksNothingAndReaderLeavingEndsNothing) {
  auto srv = StartServer({"-log-buffer", "4096", "-creates-per-minute", "100000", "-creates-per-minute-per-prefix",
                          "100000", "-max-pending-per-addr", "100000", "-max-pending-per-prefix", "100000"},
                         {}, true);
  ASSERT_TRUE(srv);
  ASSERT_GE(fcntl(srv->StderrFd(), F_SETPIPE_SZ, 4096), 0);
  // Far more log text than the pipe and the queue hold.
  for (int i = 0; i < 200; i++) ASSERT_TRUE(CreateShare(srv->Base())) << i;
  for (int i = 0; i < 5; i++) {
    auto m = Http(srv->Base(), "GET", "/metrics", "", {}, 1000ms);
    ASSERT_TRUE(m) << "no answer within a second while the log is blocked: " << m.error().Message();
    EXPECT_EQ(m->status, 200);
  }
  EXPECT_GT(Metric(srv->Base(), "tolvek_log_lines_dropped_total"), 0);
  // Reading again: the writer catches up and says what it dropped.
  std::string log = drain(srv->StderrFd(), 5000ms);
  EXPECT_NE(log.find("share created"), std::string::npos);
  EXPECT_NE(log.find("log lines dropped count="), std::string::npos) << log.substr(log.size() - 500);
  // The reader goes away; the server goes on.
  srv->CloseStderr();
  for (int i = 0; i < 50; i++) ASSERT_TRUE(CreateShare(srv->Base())) << i;
  auto h = Http(srv->Base(), "GET", "/healthz", "", {}, 1000ms);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(srv->Wait(100ms), -1) << "the server ended";
  srv->Signal(SIGTERM);
  EXPECT_EQ(srv->Wait(10000ms), 0);
}

}  // namespace
}  // namespace tolvek::server::testing
