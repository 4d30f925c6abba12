/*
 * Checks the control channel from both ends: what the client puts on the wire, and what it makes
 * of a server's answers, silence or hang-up. Most tests run a WsPeer whose script plays the server
 * for one connection; joinWith and joinThen build scripts that take the greeting and answer it.
 * The peer records the messages it reads, so index 0 of Got() is the greeting and later sends
 * follow from 1. A test must wait with WaitGot before it looks at them, because they arrive on
 * another thread. The last tests repeat the join, approval and refusals against a real server.
 */
#include <atomic>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "client/net/net.h"
#include "client/net/internal.h"
#include "client/testing/net_test_util.h"
#include "client/testing/raw_peer.h"
#include "protocol/wire.h"

namespace tolvek::client {
namespace {

using namespace nettest;

// A leading lower-case "http" gives way to "ws", which turns "https" into "wss" with the port
// kept. A base without that prefix just gets "ws" put in front, so an ftp base becomes a "wsftp"
// address, which dialing then rejects. The match is case-sensitive, as the upper-case row shows.
TEST(ControlAddress, MapsHttpToWs) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/ws/control"},
      {"https://h.example:8443", "wss://h.example:8443/api/v1/ws/control"},
      {"https://h.example", "wss://h.example/api/v1/ws/control"},
      {"ftp://h", "wsftp://h/api/v1/ws/control"},
      {"HTTP://h", "wsHTTP://h/api/v1/ws/control"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(detail::wsAddress(base, "/api/v1/ws/control"), want);
  }
  // The ones that are not ws or wss fail as invalid addresses.
  for (const char* base : {"ftp://h", "HTTP://h"}) {
    auto c = DialSender(TestContext(), Share{base, "s", "t", {}, {}, {}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "malformed ws or wss URL " + Quote(detail::wsAddress(base, "/api/v1/ws/control")));
  }
}

// ---- a scripted server --------------------------------------------------------

// Accepts, reads the greeting, answers `reply` and records the rest.
WsPeer::Script joinWith(std::string reply) {
  // The reply is captured by value because the script runs after joinWith has returned. The
  // closing ReadAll keeps the connection open and records what the client sends until the client
  // ends it.
  return [reply](WsPeer& p, RawConn& c) {
    if (!c.AcceptWebSocket() || !p.Read(c)) return;
    c.WriteMessage(reply, true);
    p.ReadAll(c);
  };
}

const Bytes kAuth(32, 7);

// The greeting is compared as exact text, so the order of its fields and the escaping of "<" and
// ">" in the token are fixed by this test. The "peer" in the reply has no use for a sender and
// must do no harm.
TEST(Control, SenderGreeting) {
  WsPeer peer(joinWith(R"({"t":"joined","peer":"ignored"})"));
  Share share{peer.BaseURL(), "s1", "tok<1>", {}, {}, {}};
  auto c = DialSender(TestContext(), share);
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
  // DialSender returns on the reply, which the peer writes after reading the greeting; the wait
  // covers its recording as well.
  ASSERT_TRUE(peer.WaitGot(1));
  EXPECT_EQ(peer.Got()[0].data,
            R"({"t":"hello","role":"sender","session":"s1","token":"tok\u003c1\u003e"})");
  EXPECT_TRUE(peer.Got()[0].text);
  RawRequest up = peer.Upgrade();
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/api/v1/ws/control");
  // Drops the 7 characters of the "http" scheme and its separator, which leaves host and port.
  EXPECT_EQ(up.Header("Host"), peer.BaseURL().substr(7));
  EXPECT_FALSE(up.HasHeader("Sec-WebSocket-Extensions")) << "no compression";
  EXPECT_FALSE(up.HasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(up.HasHeader("User-Agent"));
}

// Each row is a join reply and the ticket it must give. Flags left out become false, and the
// reply's kind does not matter: "joined", "welcome" and none at all are accepted alike. An expiry
// that is negative or too far ahead leaves the default time, and the join still succeeds.
TEST(Control, ReceiverGreetingAndTicket) {
  struct Case {
    const char* reply;
    Ticket want;
  };
  const Case cases[] = {
      {R"({"t":"joined","peer":"p1","secret":"sec"})", {"p1", "sec", false, false, {}}},
      {R"({"t":"welcome","peer":"p2","secret":"s2","approved":true,"senderOnline":true})",
       {"p2", "s2", true, true, {}}},
      {R"({"peer":"p3","approved":false,"senderOnline":true})", {"p3", "", false, true, {}}},
      // When the link ends, if the server says so; nonsense is no time.
      {R"({"peer":"p4","expiresAt":1750000000})",
       {"p4", "", false, false, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000))}},
      {R"({"peer":"p5","expiresAt":-5})", {"p5", "", false, false, {}}},
      {R"({"peer":"p6","expiresAt":99999999999999})", {"p6", "", false, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    WsPeer peer(joinWith(c.reply));
    auto j = DialReceiver(TestContext(), peer.BaseURL(), "s1", kAuth);
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ(j->ticket.Peer, c.want.Peer);
    EXPECT_EQ(j->ticket.Secret, c.want.Secret);
    EXPECT_EQ(j->ticket.Approved, c.want.Approved);
    EXPECT_EQ(j->ticket.SenderOnline, c.want.SenderOnline);
    EXPECT_EQ(j->ticket.ExpiresAt, c.want.ExpiresAt);
    (void)j->control->Close();
    ASSERT_TRUE(peer.WaitGot(1));
    EXPECT_EQ(peer.Got()[0].data, R"({"t":"hello","role":"receiver","session":"s1","auth":")" +
                                      Base64URLEncode(kAuth) + R"("})");
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
    EXPECT_EQ(Base64URLEncode(kAuth).size(), 43u);
  }
}

// Answers the upgrade request with raw bytes.
WsPeer::Script refuseWith(std::string raw) {
  // Never calls AcceptWebSocket, so the client fails while dialing and sends no greeting.
  return [raw](WsPeer&, RawConn& c) { c.WriteRaw(raw); };
}

std::string httpAnswer(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A join can be refused in two places: in the answer to the upgrade request, or in the first
// message after it. Both must give the same ServerError when the server names a code; otherwise
// the status line or the parse failure becomes the message.
TEST(Control, RefusalsOfTheJoin) {
  struct Case {
    const char* name;
    WsPeer::Script script;
    std::string code;     // a ServerError with this code, or
    std::string message;  // this message (a prefix when ending with "*")
  };
  // The JSON starts after 1020 spaces, so the first 1024 bytes end in the middle of it, at the
  // four characters {"co. The code cannot be read from that, and the status line is reported
  // instead of "busy".
  std::string longBody = std::string(1020, ' ') + R"({"code":"busy"})";
  const Case cases[] = {
      {"closed join reply", joinWith(R"({"t":"closed","code":"not-found"})"), "not-found", ""},
      {"refused upgrade", refuseWith(httpAnswer("404 Not Found", R"({"code":"not-found"})")),
       "not-found", ""},
      {"closed without a code", joinWith(R"({"t":"closed"})"), "", ""},
      {"refusal that is not JSON", refuseWith(httpAnswer("503 Service Unavailable", "down")), "",
       "server returned 503 Service Unavailable"},
      {"code past the first 1024 bytes", refuseWith(httpAnswer("503 Service Unavailable", longBody)),
       "", "server returned 503 Service Unavailable"},
      {"101 with a wrong accept key",
       refuseWith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                  "Upgrade\r\nSec-WebSocket-Accept: bm90IGl0\r\n\r\n"),
       "", "server returned 101 Switching Protocols"},
      {"join reply that is not JSON", joinWith("{nope"), "", "json: *"},
      {"not HTTP at all", refuseWith("SSH-2.0-OpenSSH\r\n\r\n"), "", "websocket: handshake: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(c.script);
    auto j = DialReceiver(TestContext(), peer.BaseURL(), "s1", kAuth);
    ASSERT_FALSE(j);
    const Error& e = j.error();
    // A row with neither code nor message also expects a ServerError, one whose code is empty:
    // that is the "closed" reply without a code.
    if (!c.code.empty() || c.message.empty()) {
      ASSERT_NE(e.As<ServerError>(), nullptr) << e.Message();
      EXPECT_EQ(e.As<ServerError>()->Code, c.code);
      EXPECT_EQ(e.Message(), "server refused: " + c.code);
    } else if (c.message.back() == '*') {
      // The search may match at position 0 only, so this asks whether the message starts with the
      // text before the "*".
      EXPECT_EQ(e.Message().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.message);
    }
    // The connection is closed on the way out: the peer's script ends.
    EXPECT_TRUE(peer.WaitEnded(1));
  }
}

// Opens a Control on a peer that joins and then runs `after`.
struct Joined {
  // Declared before control and so destroyed after it: the client's connection is closed before
  // the peer goes, and a script waiting in ReadAll can end.
  std::unique_ptr<WsPeer> peer;
  std::unique_ptr<Control> control;
};

// On a failed dial control stays null and the failure is only recorded, since an ASSERT cannot be
// used in a function that returns a value. Each caller therefore asserts j.control before using
// it.
Joined joinThen(std::function<void(WsPeer&, RawConn&)> after, const NetTimings& timings = {}) {
  Joined j;
  j.peer = std::make_unique<WsPeer>([after](WsPeer& p, RawConn& c) {
    if (!c.AcceptWebSocket() || !p.Read(c)) return;
    c.WriteMessage(R"({"t":"joined"})", true);
    after(p, c);
  });
  auto c = DialSender(TestContext(), Share{j.peer->BaseURL(), "s", "t", {}, {}, {}}, timings);
  EXPECT_TRUE(c) << c.error().Message();
  if (c) j.control = std::move(*c);
  return j;
}

// The script writes seven messages in a row, and each Recv below takes the next one, so the two
// lists must be kept in step. It shows which failures leave the Control usable: bad JSON and
// "closed" do, while a message over the limit ends the connection.
TEST(Control, RecvAfterTheJoin) {
  // A message of exactly the control channel's limit: {"t":"x","data":"..."}.
  std::string big(protocol::kMaxControlMessage - std::string(R"({"t":"x","data":""})").size(), 'x');
  auto j = joinThen([big](WsPeer& p, RawConn& c) {
    c.WriteMessage("not json", true);
    c.WriteMessage(R"({"t":"sender-online","new":1})", false);  // binary: the type is not looked at
    c.WriteMessage(R"({"peer":"no kind"})", true);
    c.WriteMessage(R"({"t":"x","data":")" + big + R"("})", true);
    c.WriteMessage(R"({"t":"closed"})", true);
    c.WriteMessage(R"({"t":"closed","code":"exhausted"})", true);
    c.WriteMessage(R"({"t":"x","data":")" + big + R"(x"})", true);  // one byte too many
    p.ReadAll(c);
  });
  ASSERT_TRUE(j.control);
  Control& c = *j.control;
  Context ctx = TestContext();

  auto m = c.Recv(ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("json: ", 0), 0u) << m.error().Message();
  // The connection stays open after a message that is not JSON.
  EXPECT_FALSE(c.Broken());
  m = c.Recv(ctx);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->T, "sender-online");
  m = c.Recv(ctx);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->T, "");
  EXPECT_EQ(m->Peer, "no kind");
  // The buffer grows from 512 bytes up to the limit.
  m = c.Recv(ctx);
  ASSERT_TRUE(m) << m.error().Message();
  // Data holds the raw JSON text of the value, so the quotes around the string are part of it.
  EXPECT_EQ(m->Data, "\"" + big + "\"");
  m = c.Recv(ctx);
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().As<ServerError>(), nullptr);
  EXPECT_EQ(m.error().Message(), "server refused: ");
  m = c.Recv(ctx);
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().As<ServerError>(), nullptr);
  EXPECT_EQ(m.error().As<ServerError>()->Code, "exhausted");
  EXPECT_FALSE(c.Broken()) << "a \"closed\" message is the server's word, not a broken connection";
  // Past the limit the message is not read, and the connection ends.
  m = c.Recv(ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("websocket: read: ", 0), 0u) << m.error().Message();
  EXPECT_TRUE(c.Broken());
}

// Bad data must fail before it reaches the wire. The reject sent after it proves that the
// connection still works, and the recorded list proves that no part of the bad message went out.
TEST(Control, SendWritesExactMessages) {
  auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); });
  ASSERT_TRUE(j.control);
  Control& c = *j.control;
  ControlMessage signal;
  signal.T = "signal";
  signal.Data = R"({"kind":"relay"})";
  EXPECT_TRUE(c.Send(TestContext(), signal).ok());
  ControlMessage bad;
  bad.T = "signal";
  bad.Data = "{not json";
  Error e = c.Send(TestContext(), bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message().rfind("json: ", 0), 0u) << e.Message();
  EXPECT_FALSE(c.Broken()) << "nothing was written";
  ControlMessage reject;
  reject.T = "reject";
  reject.Peer = "p9";
  EXPECT_TRUE(c.Send(TestContext(), reject).ok());
  // Many writers at once: every message arrives whole.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&c, i] {
      ControlMessage m;
      m.T = "approve";
      // Each writer fills its message with its own letter, so two messages mixed on the wire would
      // show up as mixed letters.
      m.Peer = std::string(100000, static_cast<char>('a' + i));
      EXPECT_TRUE(c.Send(TestContext(), m).ok());
    });
  }
  for (auto& t : writers) t.join();
  // The greeting, the signal, the reject and eight approvals make 11; the message with bad data is
  // not among them.
  ASSERT_TRUE(j.peer->WaitGot(11));
  auto got = j.peer->Got();
  EXPECT_EQ(got[1].data, R"({"t":"signal","data":{"kind":"relay"}})");
  EXPECT_TRUE(got[1].text);
  EXPECT_EQ(got[2].data, R"({"t":"reject","peer":"p9"})") << "nothing of the bad message was sent";
  // The writers' messages start at index 3, in no fixed order. Each is compared with its own first
  // letter repeated, not with a certain writer's.
  for (size_t i = 3; i < got.size(); i++) {
    auto m = ControlMessage::Decode(got[i].data);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Peer, std::string(100000, m->Peer[0]));
  }
}

// keepAlive on a thread of its own, for one Control; End cancels ctx (when
// given) and waits until keepAlive has returned.
class KeepAliveRun {
 public:
  KeepAliveRun(Context ctx, Control& control) : ctx_(std::move(ctx)) {
    // Must come before the thread starts: otherwise Wait could find nothing to wait for, or Done
    // could run before Add.
    group_.Add(1);
    thread_ = std::thread([this, &control] { keepAlive(ctx_, group_, control); });
  }
  ~KeepAliveRun() { End(); }
  // With cancel false this returns only if keepAlive ends by itself, so a keepAlive that ignored a
  // failed ping would hang the test here. A second call does nothing, which lets the destructor
  // call it again after a test has.
  void End(bool cancel = true) {
    if (!thread_.joinable()) return;
    if (cancel) ctx_.Cancel();
    group_.Wait();
    thread_.join();
  }

 private:
  Context ctx_;
  CompletionGroup group_;
  std::thread thread_;
};

TEST(KeepAlive, PingsUntilTheContextEnds) {
  auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); }, NetTimings{.ping = 50ms});
  ASSERT_TRUE(j.control);
  KeepAliveRun run(TestContext().WithCancel(), *j.control);
  ASSERT_TRUE(j.peer->WaitGot(4));  // greeting and three pings
  run.End();
  auto got = j.peer->Got();
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].data, R"({"t":"ping"})");
    EXPECT_TRUE(got[i].text);
  }
}

// The Control is closed before keepAlive starts, so its first ping, due after 20 ms, fails and
// must end the loop.
TEST(KeepAlive, EndsWhenAPingFails) {
  auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); }, NetTimings{.ping = 20ms});
  ASSERT_TRUE(j.control);
  (void)j.control->Close();
  KeepAliveRun run(TestContext().WithCancel(), *j.control);
  run.End(/*cancel=*/false);  // returns without the context ending
}

TEST(KeepAlive, FirstPingAfterThePeriod) {
  auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); }, NetTimings{.ping = 400ms});
  ASSERT_TRUE(j.control);
  KeepAliveRun run(TestContext().WithCancel(), *j.control);
  // Half of the 400 ms period: by now a ping sent at the start would have arrived, while the first
  // one due has not been sent.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(j.peer->Got().size(), 1u) << "no ping before the period has passed";
}

// Cancelling a Recv ends the whole connection, not just the call, and leaves no thread behind. The
// inner block destroys the Control and its peer before the threads are counted again.
TEST(Control, EndOfTheContextEndsAWaitingRecv) {
  StartLongLivedThreads();
  // Counted after StartLongLivedThreads, so that threads it starts do not look like leftovers at
  // the end.
  int threads = ThreadCount();
  {
    auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); });
    ASSERT_TRUE(j.control);
    Context ctx = TestContext().WithCancel();
    // Starts out as an error, so that !m alone would prove nothing; the check for ErrCanceled
    // below shows that Recv set it.
    Result<ControlMessage> m = Error();
    Clock::duration took;
    {
      CancelAfter cancel(ctx, 100ms);
      took = Timed([&] { m = j.control->Recv(ctx); });
    }
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrCanceled)) << m.error().Message();
    EXPECT_LT(took, 5s);
    // The Control is closed afterwards: the peer sees its end, and sending fails.
    EXPECT_TRUE(j.peer->WaitEnded(1));
    ControlMessage ping;
    ping.T = "ping";
    // A fresh context is used here and for the Recv below, so the error can only come from the
    // closed connection, not from the cancelled context.
    EXPECT_TRUE(j.control->Send(TestContext(), ping).Is(detail::errConnClosed));
    m = j.control->Recv(TestContext());
    EXPECT_TRUE(!m && m.error().Is(detail::errConnClosed));
  }
  // The peer's threads are joined; none of the client's stay behind.
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

TEST(Control, CloseEndsAWaitingRecvFromAnotherThread) {
  auto j = joinThen([](WsPeer& p, RawConn& c) { p.ReadAll(c); });
  ASSERT_TRUE(j.control);
  Result<ControlMessage> m = Error();
  std::thread t([&] { m = j.control->Recv(TestContext()); });
  // Gives the thread time to enter Recv. If it is late, the result is the same, because a Recv on
  // a closed connection fails with errConnClosed too.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(j.control->Close().ok());
  // The thread writes m, so it must be joined before m is read.
  t.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(detail::errConnClosed)) << m.error().Message();
  EXPECT_TRUE(j.control->Broken());
  EXPECT_TRUE(j.control->Close().ok()) << "a second Close is harmless";
}

// The peer hangs up without a "closed" message. That must not pass for a refusal: there is no
// ServerError, and the Control counts as broken.
TEST(Control, ServerClosingIsAnError) {
  auto j = joinThen([](WsPeer&, RawConn& c) { c.Close(); });
  ASSERT_TRUE(j.control);
  EXPECT_FALSE(j.control->Broken());
  auto m = j.control->Recv(TestContext());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().As<ServerError>(), nullptr);
  EXPECT_EQ(m.error().Message().rfind("websocket: ", 0), 0u) << m.error().Message();
  EXPECT_TRUE(j.control->Broken());
}

// The upgrade succeeds, so the client is waiting for the join reply when the context ends. It must
// give up soon and close the connection, which the peer sees as the end of its script.
TEST(Control, EndOfTheContextDuringTheJoin) {
  // The server accepts the upgrade but never answers the greeting.
  WsPeer peer([](WsPeer& p, RawConn& c) {
    if (c.AcceptWebSocket()) p.ReadAll(c);
  });
  Context ctx = TestContext().WithCancel();
  Result<ReceiverJoin> j = Error();
  Clock::duration took;
  {
    CancelAfter cancel(ctx, 100ms);
    took = Timed([&] { j = DialReceiver(ctx, peer.BaseURL(), "s", kAuth); });
  }
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Is(ErrCanceled)) << j.error().Message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(peer.WaitEnded(1));
}

// ---- the real server -------------------------------------------------------------

using ControlRealServer = MetOnRealServer;

// The fixture supplies the share's two ends, already joined, as m->sender and m->receiver.
TEST_F(ControlRealServer, IntroducesAReceiver) {
  EXPECT_FALSE(m->receiver.ticket.Peer.empty());
  EXPECT_FALSE(m->receiver.ticket.Secret.empty());
  EXPECT_TRUE(m->receiver.ticket.Approved);
  EXPECT_TRUE(m->receiver.ticket.SenderOnline);

  // The sender hears of the receiver, then of its relay request.
  auto msg = m->sender->Recv(ctx);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->T, "peer-joined");
  EXPECT_EQ(msg->Peer, m->receiver.ticket.Peer);
  ControlMessage ping;
  ping.T = "ping";
  // A ping goes ahead of the signal to show that the server takes it and still passes on what
  // follows.
  EXPECT_TRUE(m->receiver.control->Send(ctx, ping).ok());
  ControlMessage signal;
  signal.T = "signal";
  signal.Data = R"({"kind":"relay"})";
  ASSERT_TRUE(m->receiver.control->Send(ctx, signal).ok());
  // Skips other messages until the signal comes; a failed Recv ends the test.
  for (;;) {
    msg = m->sender->Recv(ctx);
    ASSERT_TRUE(msg) << msg.error().Message();
    if (msg->T == "signal") break;
  }
  // The receiver left From empty, so the server filled it in, with the same id that the receiver's
  // ticket holds.
  EXPECT_EQ(msg->From, m->receiver.ticket.Peer);
  auto data = ParseJson(msg->Data);
  ASSERT_TRUE(data) << msg->Data;
  std::string kind;
  ASSERT_TRUE(data->is_object());
  EXPECT_TRUE(ReadString(data->get_object(), "kind", kind).ok());
  EXPECT_EQ(kind, "relay");
}

// Joining succeeds before the sender has decided: the ticket only says that approval is still
// open. The sender learns each receiver's id from "peer-joined" and answers with "approve" or
// "reject" for that id; the receiver hears the outcome through Recv.
TEST(Control, RealServerApproval) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Context ctx = TestContext();
  ShareOptions opts;
  opts.RequireApproval = true;
  // Leaves room for the second receiver, so that the sender's reject is what turns it away and not
  // the limit.
  opts.MaxReceivers = 2;
  auto m = Meet(ctx, server->BaseURL(), opts);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->receiver.ticket.Approved);
  auto msg = m->sender->Recv(ctx);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->T, "peer-joined");
  // The flag must be present and false; one left out would not compare equal.
  EXPECT_EQ(msg->Approved, std::optional<bool>(false));
  ControlMessage approve;
  approve.T = "approve";
  approve.Peer = msg->Peer;
  ASSERT_TRUE(m->sender->Send(ctx, approve).ok());
  for (;;) {
    auto r = m->receiver.control->Recv(ctx);
    ASSERT_TRUE(r) << r.error().Message();
    if (r->T == "approved") break;
  }

  // A second receiver is rejected.
  auto second = DialReceiver(ctx, server->BaseURL(), m->share.ID, m->share.Keys.Auth);
  ASSERT_TRUE(second) << second.error().Message();
  msg = m->sender->Recv(ctx);
  ASSERT_TRUE(msg) << msg.error().Message();
  ControlMessage reject;
  reject.T = "reject";
  reject.Peer = msg->Peer;
  ASSERT_TRUE(m->sender->Send(ctx, reject).ok());
  Result<ControlMessage> r = Error();
  // Reads past whatever comes before the verdict. The rejection arrives as an error from Recv, so
  // the loop ends on the first failure, and the checks below make sure it was the server's refusal
  // and not a lost connection.
  do {
    r = second->control->Recv(ctx);
  } while (r);
  ASSERT_NE(r.error().As<ServerError>(), nullptr) << r.error().Message();
  EXPECT_EQ(r.error().As<ServerError>()->Code, "rejected");
}

TEST(Control, RealServerRefusals) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Context ctx = TestContext();
  auto share = CreateShare(ctx, HttpClient{}, server->BaseURL(), {});
  ASSERT_TRUE(share) << share.error().Message();

  // A key of the right length but the wrong content, so the refusal is about the key itself and
  // not its form.
  auto j = DialReceiver(ctx, server->BaseURL(), share->ID, Bytes(32, 1));
  ASSERT_FALSE(j);
  ASSERT_NE(j.error().As<ServerError>(), nullptr) << j.error().Message();
  EXPECT_EQ(j.error().As<ServerError>()->Code, "auth");

  // The other way round: the share's real key with an id that the server does not know.
  j = DialReceiver(ctx, server->BaseURL(), "no-such-share", share->Keys.Auth);
  ASSERT_FALSE(j);
  ASSERT_NE(j.error().As<ServerError>(), nullptr) << j.error().Message();
  EXPECT_EQ(j.error().As<ServerError>()->Code, "not-found");

  // Changes a copy, so that only the token differs from a share that the server knows. The check
  // asks for a refusal by the server and leaves its code open.
  Share forged = *share;
  forged.SenderToken = "wrong";
  auto s = DialSender(ctx, forged);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().As<ServerError>(), nullptr) << s.error().Message();
}

}  // namespace
}  // namespace tolvek::client
