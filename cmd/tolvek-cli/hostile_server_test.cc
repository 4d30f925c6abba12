// The commands against scripted servers on loopback: text that a server or
// the other peer chose, slow name lookups, and floods of failed transfers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/testing/files.h"
#include "base/text.h"
#include "client/net/link.h"
#include "client/testing/raw_peer.h"
#include "client/testing/slow_lookups.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/fake_console.h"
#include "protocol/wire.h"

namespace tolvek::cli {
namespace {

using namespace std::chrono_literals;
using client::RawConn;
using client::RawMessage;
using client::RawPeer;
using client::RawRequest;
using client::SlowLookups;

// A file to send, in a folder of its own that goes away with it.
class TempFile {
 public:
  TempFile() : path_(dir_ / "f.txt") {
    if (FILE* f = std::fopen(path_.c_str(), "w")) {
      std::fputs("hello", f);
      std::fclose(f);
    }
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"tolvek-cli-test-"};
  std::string path_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST(HostileServerTest, RefusalCodesAreShownFiltered) {
  // The server's refusal code carries a one-character CSI (U+009B), an
  // escape and a right-to-left override; what reaches the terminal has "?"
  // in their place. Both the share service (send) and the control channel
  // (receive) refuse with it.
  auto peer = RawPeer::Start([](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
      if (!c.Respond(403, "Forbidden", R"({"code":"\u009b2J\u001b[31m\u202eevil"})")) return;
    }
  });
  ASSERT_TRUE(peer) << peer.error().Message();
  TempFile file;
  const std::string want = "tolvek-cli: the server refused: ?2J?[31m?evil";
  for (const Args& args : {Args{"send", "-server", (*peer)->BaseURL(), file.path()},
                           Args{"receive", client::FormatLink((*peer)->BaseURL(), "abc", Bytes(32, 7))}}) {
    FakeConsole console;
    App app(console);
    EXPECT_EQ(app.run(Context::Background().WithTimeout(30s), args), 1) << args[0];
    auto got = lines(console.err());
    ASSERT_FALSE(got.empty()) << args[0];
    EXPECT_EQ(got.back(), want) << args[0];
    EXPECT_EQ(console.err().find("\xC2\x9B"), std::string::npos) << args[0];
    EXPECT_EQ(console.err().find('\x1b'), std::string::npos) << args[0];
  }
}


TEST(HostileServerTest, InterruptDuringASlowNameLookup) {
  // Ctrl+C while the server's name is being looked up ends the command at
  // once, long before the lookup would end, and nothing connects later.
  auto peer = RawPeer::Start([](RawConn& c) {
    RawRequest req;
    while (c.ReadRequest(req)) {
      if (!c.Respond(503, "Service Unavailable", "")) return;
    }
  });
  ASSERT_TRUE(peer) << peer.error().Message();
  const std::string base = "http://localhost:" + std::to_string((*peer)->Port());
  TempFile file;
  for (const Args& args : {Args{"send", "-server", base, file.path()},
                           Args{"receive", client::FormatLink(base, "abc", Bytes(32, 7))}}) {
    SlowLookups slow;
    FakeConsole console;
    App app(console);
    app.net.beforeLookup = slow.Hook();
    std::atomic<int> code{-1};
    std::thread command([&] { code = RunMain(app, args); });
    bool started = slow.WaitStarted(20s);
    auto interruptedAt = std::chrono::steady_clock::now();
    console.Interrupt();
    command.join();
    auto took = std::chrono::steady_clock::now() - interruptedAt;
    ASSERT_TRUE(started) << args[0] << ": no lookup began";
    EXPECT_EQ(code.load(), 130) << args[0];
    auto got = lines(console.err());
    ASSERT_FALSE(got.empty()) << args[0];
    EXPECT_EQ(got.back(), "Cancelled.") << args[0];
    // The lookup would have taken 20 seconds; a second is generous.
    EXPECT_LT(took, 1s) << args[0];
    // The lookup now ends, with nothing waiting for its answer: no
    // connection follows.
    slow.Release();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((*peer)->Accepted(), 0) << args[0];
  }
}

// One connection to a scripted server for send: a new share for a POST,
// 204 for a DELETE; on the control channel the hello is read and the join
// reply written before `control` takes over; a relay connection goes to
// `relay` as it is, when there is one. Anything else ends the connection.
void serveSend(RawConn& c, const std::function<void(RawConn&)>& control,
               const std::function<void(RawConn&)>& relay = nullptr) {
  RawRequest req;
  while (c.ReadRequest(req)) {
    if (req.method == "POST") {
      if (!c.Respond(201, "Created", R"({"id":"s1","senderToken":"tok","expiresAt":0})")) return;
    } else if (req.method == "DELETE") {
      if (!c.Respond(204, "No Content", "")) return;
    } else if (req.target == protocol::kControlPath) {
      RawMessage hello;
      if (c.AcceptWebSocket() && c.ReadMessage(hello) && c.WriteMessage(R"({"t":"joined"})", true)) control(c);
      return;
    } else if (req.target == protocol::kRelayPath && relay) {
      relay(c);
      return;
    } else {
      return;
    }
  }
}

// Ends the share on a control channel ("not-found") and reads on until the
// client goes.
void endShare(RawConn& c) {
  c.WriteMessage(R"({"t":"closed","code":"not-found"})", true);
  RawMessage rest;
  while (c.ReadMessage(rest)) {
  }
}

// A server for send that, once the sender is online, sends `signals` relay
// requests from two receivers in turn, fails each relay it is asked to open,
// and finally ends the share. At most `window` requests are outstanding.
class FloodServer {
 public:
  FloodServer(int signals, int window) : signals_(signals), window_(window) {}

  void Start() {
    auto p = RawPeer::Start([this](RawConn& c) { handle(c); });
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
  }
  std::string BaseURL() const { return peer_->BaseURL(); }
  int Relays() {
    std::lock_guard<std::mutex> lk(mu_);
    return relays_;
  }

 private:
  void handle(RawConn& c) {
    serveSend(c, [this](RawConn& conn) { control(conn); }, [this](RawConn& conn) { relay(conn); });
  }

  void control(RawConn& c) {
    for (int i = 0; i < signals_; i++) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, 30s, [&] { return i - relays_ < window_; })) return;
      }
      std::string from = i % 2 ? "r2" : "r1";
      if (!c.WriteMessage(R"({"t":"signal","from":")" + from + R"(","data":{"kind":"relay"}})", true)) return;
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, 30s, [&] { return relays_ >= signals_; })) return;
    }
    endShare(c);
  }

  void relay(RawConn& c) {
    RawMessage hello;
    if (c.AcceptWebSocket() && c.ReadMessage(hello)) c.WriteMessage(R"({"t":"closed","code":"timeout"})", true);
    std::lock_guard<std::mutex> lk(mu_);
    relays_++;
    cv_.notify_all();
  }

  const int signals_, window_;
  std::mutex mu_;
  std::condition_variable cv_;
  int relays_ = 0;
  std::unique_ptr<RawPeer> peer_;
};

TEST(HostileServerTest, FloodOfFailedTransfersIsCoalesced) {
  // 2,000 relay requests whose transfers all fail: each receiver gets at
  // most one interruption line every few seconds, and every interruption is
  // accounted for in the counts of those held back.
  constexpr int kSignals = 2000;
  FloodServer server(kSignals, 64);
  server.Start();
  TempFile file;
  FakeConsole console;
  App app(console);
  auto start = std::chrono::steady_clock::now();
  int code = app.run(Context::Background().WithTimeout(120s), {"send", "-server", server.BaseURL(), file.path()});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(server.Relays(), kSignals);

  const std::regex interrupted(
      R"(A transfer was interrupted: the other side did not answer in time\. The receiver can resume with the same link\.(?: \((\d+) more like it not shown\.\))?)");
  const std::regex heldAtEnd(R"((\d+) more interruptions were not shown\.)");
  int64_t accounted = 0, interruptionLines = 0;
  for (const std::string& line : lines(console.err())) {
    std::smatch m;
    if (std::regex_match(line, m, interrupted)) {
      interruptionLines++;
      accounted += 1 + (m[1].matched ? std::stoll(m[1].str()) : 0);
    } else if (std::regex_match(line, m, heldAtEnd)) {
      accounted += std::stoll(m[1].str());
    }
  }
  EXPECT_EQ(accounted, kSignals) << console.err();
  // Two receivers, one line each per five seconds of the run at most.
  auto windows = std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5 + 1;
  EXPECT_GE(interruptionLines, 2);
  EXPECT_LE(interruptionLines, 2 * windows) << console.err();
  EXPECT_EQ(lines(console.err()).back(),
            "tolvek-cli: this link does not exist any more: it expired, was cancelled, or the sender closed their "
            "program");
}

// A server whose first control connection ends without a word (the node
// that held it went away) and whose second one finds the share gone (a
// server that lost its memory): the sender says that it lost the server and
// that it is back, in notes that -quiet leaves out, and then ends with the
// sentence for a link that no longer exists.
TEST(HostileServerTest, LostControlChannelIsJoinedAgainWithNotes) {
  const struct {
    bool quiet;
    std::vector<std::string> want;
  } cases[] = {
      {false,
       {"Sending 1 file, 5 bytes.", "Waiting for the receiver. Keep this running; press Ctrl+C to cancel.",
        "The connection to the server was lost; joining it again.", "Connected to the server again.",
        "tolvek-cli: this link does not exist any more: it expired, was cancelled, or the sender closed their "
        "program"}},
      {true,
       {"tolvek-cli: this link does not exist any more: it expired, was cancelled, or the sender closed their "
        "program"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet ? "quiet" : "notes");
    std::atomic<int> controls{0};
    auto peer = RawPeer::Start([&](RawConn& conn) {
      serveSend(conn, [&](RawConn& c) {
        if (++controls == 1) {
          c.Close();
          return;
        }
        endShare(c);
      });
    });
    ASSERT_TRUE(peer) << peer.error().Message();
    TempFile file;
    FakeConsole console;
    App app(console);
    std::vector<std::string> args = {"send", "-server", (*peer)->BaseURL()};
    if (c.quiet) args.push_back("-quiet");
    args.push_back(file.path());
    EXPECT_EQ(app.run(Context::Background().WithTimeout(60s), args), 1);
    EXPECT_EQ(controls.load(), 2);
    EXPECT_EQ(lines(console.err()), c.want) << console.err();
    EXPECT_EQ(lines(console.out()).size(), 1u) << "the link alone";
  }
}

}  // namespace
}  // namespace tolvek::cli
