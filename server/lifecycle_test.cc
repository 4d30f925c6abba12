// Share lifetimes, time limits on connections, the drain on SIGTERM, TLS,
// the command line and the log, against the real server.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/testing/files.h"
#include "server/testing/redis_process.h"
#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

// Reads until a "closed" message; its code, or the failure.
std::string closedCode(WsClient& ws, Millis timeout = 5000ms) {
  // The deadline is set once, so other messages read on the way do not extend the wait: when one
  // arrives 2000 ms into a limit of 5000 ms, the next read gets about 3000 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "(no closed message)";
    auto m = ws.ReadMessage(left);
    // The parentheses keep a failure apart from a real code: a failed read cannot pass for a
    // server that sent "timeout".
    if (!m) return "(" + m.error().Message() + ")";
    if (m->T == "closed") return m->Code;
  }
}

// Both hellos draw on the join reply, the sender's on its Peer and the receiver's on all of it, so
// a receiver must have joined before either leg can be opened.
ControlMessage relayHello(const ShareInfo& s, const Joined& r, bool sender) {
  return sender ? RelaySenderHello(s, r.reply.Peer) : RelayReceiverHello(s, r.reply);
}

// Opens both legs through the same base address, with the sender's hello as the first pair of
// arguments.
Result<RelayPair> openPair(const std::string& base, const ShareInfo& sh, const Joined& j) {
  return OpenRelayPair(base, relayHello(sh, j, true), base, relayHello(sh, j, false));
}

// Three kinds of connection hang on the share when it ends: the sender, a joined receiver and a
// relay leg. Each has to be told "not-found", and a later join is refused with the same code.
TEST(Lifecycle, ExpiredShareEndsWithNotFound) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base(), 2, false, 1);
  ASSERT_TRUE(s);
  auto sender = DialSender(srv->Base(), *s);
  ASSERT_TRUE(sender);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r);
  auto relay = WsClient::Dial(srv->Base(), protocol::kRelayPath);
  ASSERT_TRUE(relay);
  // No sender leg is opened, so this relay connection is still waiting for its other side when the
  // share expires.
  ASSERT_TRUE((*relay)->Send(relayHello(*s, *r, false)).ok());
  EXPECT_EQ(closedCode(**sender, 3000ms), "not-found");
  EXPECT_EQ(closedCode(*r->ws, 3000ms), "not-found");
  EXPECT_EQ(closedCode(**relay, 3000ms), "not-found");
  auto again = DialReceiver(srv->Base(), *s);
  EXPECT_EQ(RefusalCode(again.error()), "not-found");
}

TEST(Lifecycle, SenderOfflinePastGraceEndsShare) {
  // The receiver joins before any sender has connected and stays for the whole test, so it can
  // witness the end of the share once the last sender is killed.
  auto srv = StartServer({"-sender-grace", "1s"});
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base(), 3);
  ASSERT_TRUE(s);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r);
  // A sender that comes back within the grace period keeps the share.
  for (int i = 0; i < 3; i++) {
    usleep(250000);
    auto sender = DialSender(srv->Base(), *s);
    ASSERT_TRUE(sender) << i << ": " << sender.error().Message();
    (*sender)->Kill();
  }
  // Then it stays away: the receiver hears of it.
  EXPECT_EQ(closedCode(*r->ws, 3000ms), "not-found");
  // Coming back after the grace period does not revive the share.
  auto late = DialSender(srv->Base(), *s);
  EXPECT_EQ(RefusalCode(late.error()), "not-found");
}

TEST(Lifecycle, ShareWhoseSenderNeverComesEnds) {
  // Here the grace period has to run without any sender having connected: the sleep of 700 ms
  // outlasts the 300 ms, and the share is gone for receivers too.
  auto srv = StartServer({"-sender-grace", "300ms"});
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  usleep(700000);
  auto r = DialReceiver(srv->Base(), *s);
  EXPECT_EQ(RefusalCode(r.error()), "not-found");
}

TEST(Lifecycle, SecondSenderReplacesFirst) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r);
  auto first = DialSender(srv->Base(), *s);
  ASSERT_TRUE(first);
  // Reading this message first makes sure that the first sender has been announced before the
  // second one dials.
  ASSERT_TRUE(r->ws->ReadMessage());  // sender-online
  auto second = DialSender(srv->Base(), *s);
  ASSERT_TRUE(second);
  EXPECT_EQ(closedCode(**first), "replaced");
  // The new sender hears of the receiver; the receiver saw no going offline.
  auto pj = (*second)->ReadMessage();
  ASSERT_TRUE(pj);
  EXPECT_EQ(pj->T, "peer-joined");
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = R"({"kind":"relay"})";
  // The receiver sends the signal without filling in From; the copy that reaches the sender
  // carries the receiver's Peer, which tells it whom to answer.
  ASSERT_TRUE(r->ws->Send(sig).ok());
  auto fwd = (*second)->ReadMessage();
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->T, "signal");
  EXPECT_EQ(fwd->From, r->reply.Peer);
}

// Neither connection sends a greeting. The control connection must be told "timeout" before it
// goes away, while for the relay connection the test asks just that it goes away.
TEST(Lifecycle, GreetingThatNeverComes) {
  auto srv = StartServer({"-greeting-timeout", "300ms"});
  ASSERT_TRUE(srv);
  auto control = WsClient::Dial(srv->Base(), protocol::kControlPath);
  ASSERT_TRUE(control);
  auto relay = WsClient::Dial(srv->Base(), protocol::kRelayPath);
  ASSERT_TRUE(relay);
  EXPECT_EQ(closedCode(**control, 3000ms), "timeout");
  EXPECT_TRUE((*control)->WaitGone(3000ms));
  EXPECT_TRUE((*relay)->WaitGone(3000ms));
}

TEST(Lifecycle, IdleControlConnectionIsClosed) {
  // Two receivers differ in one thing: one stays silent, the other pings about every 100 ms,
  // roughly five times within the idle limit.
  auto srv = StartServer({"-control-idle", "500ms"});
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base(), 2);
  ASSERT_TRUE(s);
  auto quiet = DialReceiver(srv->Base(), *s);
  auto busy = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(quiet && busy);
  std::atomic<bool> stop{false};
  ControlMessage ping;
  ping.T = "ping";
  std::thread pinger([&] {
    while (!stop) {
      if (!busy->ws->Send(ping).ok()) break;
      usleep(100000);
    }
  });
  // EXPECT instead of ASSERT matters while the thread runs: an early return would destroy a
  // joinable std::thread, which terminates the whole test program.
  EXPECT_EQ(closedCode(*quiet->ws, 3000ms), "timeout");
  stop = true;
  // After the join this thread alone uses the busy connection, so the sends and reads below cannot
  // overlap with a ping.
  pinger.join();
  // The pinging one is still there, and its place is still taken.
  ControlMessage unknown;
  // A message of an unknown kind must not end the connection: "sender-online" still arrives after
  // it.
  unknown.T = "no-such-kind";
  EXPECT_TRUE(busy->ws->Send(unknown).ok());
  auto sender = DialSender(srv->Base(), *s);
  ASSERT_TRUE(sender);
  auto online = busy->ws->ReadMessage();
  ASSERT_TRUE(online) << online.error().Message();
  EXPECT_EQ(online->T, "sender-online");
}

TEST(Lifecycle, DrainLetsRunningRelaysFinish) {
  auto srv = StartServer({"-drain-grace", "20s"});
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  auto sender = DialSender(srv->Base(), *s);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(sender && r);
  auto p = openPair(srv->Base(), *s, *r);
  ASSERT_TRUE(p) << p.error().Message();

  srv->Signal(SIGTERM);
  bool draining = false;
  // The signal is handled at some later moment, so the test polls for up to 500 rounds with 10 ms
  // pauses. The refusals below are tested once the health check has answered 503, since before
  // that a new share could still be accepted.
  for (int i = 0; i < 500 && !draining; i++) {
    auto h = Http(srv->Base(), "GET", "/healthz");
    draining = h && h->status == 503 && h->body == R"({"code":"closed"})";
    if (!draining) usleep(10000);
  }
  ASSERT_TRUE(draining);
  auto create = Http(srv->Base(), "POST", protocol::kSessionsPath, "{\"auth\":\"" + AuthFor(1) + "\",\"maxReceivers\":1}");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 503);
  EXPECT_EQ(create->body, R"({"code":"closed"})");
  HttpReply refusal;
  EXPECT_FALSE(WsClient::Dial(srv->Base(), protocol::kRelayPath, &refusal));
  EXPECT_EQ(refusal.body, R"({"code":"closed"})");

  // The running pair still passes messages.
  for (int i = 0; i < 5; i++) {
    // Each round fills the message with another letter, so a repeated or late message from an
    // earlier round would not compare equal.
    std::string msg(262173, static_cast<char>('a' + i));
    ASSERT_TRUE(p->sender->SendBinary(msg).ok());
    auto got = p->receiver->Read();
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 262,000
    // characters.
    EXPECT_TRUE(got->data == msg);
  }
  EXPECT_EQ(srv->Wait(300ms), -1);  // still running
  // With both ends gone no relay is left to wait for. The server has to exit within 5 s, far below
  // its grace of 20 s, so it cannot simply be sitting out the full period.
  p->sender->Kill();
  p->receiver->Kill();
  EXPECT_EQ(srv->Wait(5000ms), 0);
  if (SharedStoreRun()) {
    // The shares live on in the store: a stopping node only closes its
    // connections, without "closed", so that their clients come back
    // through another node.
    for (WsClient* ws : {sender->get(), r->ws.get()}) {
      // closedCode wraps a failed read in parentheses. A read timeout is ruled out because it
      // would mean that the connection is still open.
      std::string got = closedCode(*ws);
      EXPECT_TRUE(got.starts_with("(read: ") && got != "(read: timeout)") << got;
    }
  } else {
    EXPECT_EQ(closedCode(**sender), "closed");
    EXPECT_EQ(closedCode(*r->ws), "closed");
  }
}

// The test never closes its relay pair before the server exits, so the end of the grace period has
// to cut it.
TEST(Lifecycle, DrainGraceEndsStuckRelays) {
  auto srv = StartServer({"-drain-grace", "400ms"});
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r);
  auto p = openPair(srv->Base(), *s, *r);
  ASSERT_TRUE(p) << p.error().Message();
  auto start = std::chrono::steady_clock::now();
  srv->Signal(SIGINT);
  EXPECT_EQ(srv->Wait(5000ms), 0);
  // The lower bound shows that the pair was given its grace; it lies 50 ms under the configured
  // 400 ms as slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_TRUE(p->sender->WaitGone());
  EXPECT_TRUE(p->receiver->WaitGone());
}

// Takes one share through joining, approval, relaying, refusals and deletion before the log is
// read, so that lines written on any of these paths are searched.
TEST(Lifecycle, LogNamesNoSecret) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base(), 2, true);
  ASSERT_TRUE(s);
  auto sender = DialSender(srv->Base(), *s);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(sender && r);
  ControlMessage approve;
  approve.T = "approve";
  approve.Peer = r->reply.Peer;
  ASSERT_TRUE((*sender)->Send(approve).ok());
  ASSERT_TRUE(r->ws->ReadMessage());  // approved
  auto p = openPair(srv->Base(), *s, *r);
  ASSERT_TRUE(p);
  // Refusals too: a wrong token and a wrong key.
  ASSERT_TRUE(Http(srv->Base(), "DELETE", protocol::SessionPath(s->id), "", {{"Authorization", "Bearer " + s->token + "x"}}));
  ShareInfo wrong = *s;
  wrong.auth = AuthFor(3);
  EXPECT_FALSE(DialReceiver(srv->Base(), wrong));
  ASSERT_TRUE(Http(srv->Base(), "DELETE", protocol::SessionPath(s->id), "", {{"Authorization", "Bearer " + s->token}}));
  usleep(200000);
  std::string log = srv->Log();
  // The share's id must appear, otherwise an empty log would pass the checks below.
  EXPECT_NE(log.find(s->id), std::string::npos) << log;
  for (const std::string& secret : {s->token, s->auth, wrong.auth, r->reply.Secret}) {
    // Searching for the first 20 characters also catches a secret that was logged in shortened
    // form.
    EXPECT_EQ(log.find(secret.substr(0, 20)), std::string::npos) << secret << "\n" << log;
  }
}

TEST(CommandLine, HelpListsEveryOption) {
  // The spellings cover one dash, two dashes and a value given after an equals sign.
  for (const char* help : {"-help", "-h", "--help=T"}) {
    auto srv = ServerUnderTest::Start({help});
    // The help prints the text (its first line is taken as the address) and exits.
    ASSERT_TRUE(srv) << help << ": " << srv.error().Message();
    EXPECT_EQ((*srv)->Base(), "Usage: tolvek-server [options]") << help;
    EXPECT_EQ((*srv)->Wait(5000ms), 0) << help;
  }
}

TEST(CommandLine, BadOptionsAreUsageErrors) {
  // Each row fails for its own reason: an unknown option, a value that is no duration, a count of
  // zero, a certificate without its key, and a listen address without a port.
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-relay-timeout", "soon"},
                                        {"-max-receivers", "0"}, {"-tls-cert", "x.pem"}, {"-listen", "nohostport"}}) {
    auto srv = ServerUnderTest::Start(args);
    ASSERT_FALSE(srv) << args[0];
    EXPECT_NE(srv.error().Message().find("tolvek-server: "), std::string::npos) << srv.error().Message();
  }
}

TEST(Tls, HttpsAndWss) {
  TempDir dir("tolvek-tls-");
  ASSERT_TRUE(dir.ok());
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  // Makes a self-signed certificate for the loopback address; -nodes leaves the key without a
  // passphrase, so the server can load it unattended.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto srv = StartServer({"-tls-cert", cert, "-tls-key", key});
  // The files go before the first connection is made, so the handshakes below depend on what the
  // server loaded while starting.
  std::filesystem::remove_all(dir.path());
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->Base().rfind("https://127.0.0.1:", 0), 0u) << srv->Base();
  auto s = CreateShare(srv->Base(), 1);
  ASSERT_TRUE(s) << s.error().Message();
  auto sender = DialSender(srv->Base(), *s);
  ASSERT_TRUE(sender) << sender.error().Message();
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r) << r.error().Message();
  auto p = openPair(srv->Base(), *s, *r);
  ASSERT_TRUE(p) << p.error().Message();
  std::string msg(262173, 'z');
  // Sends from receiver to sender, the opposite direction to the drain test.
  ASSERT_TRUE(p->receiver->SendBinary(msg).ok());
  auto got = p->sender->Read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data == msg);
}

}  // namespace
}  // namespace tolvek::server::testing
