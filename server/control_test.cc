// The control channel against the real server: greetings, join replies,
// admission, presence, signals and every refusal, with exact message shapes.
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

// Each test makes its own share and drives it through WebSocket clients, comparing the raw text of
// messages as well as decoded fields, so that a change in field order, spacing or an extra field
// shows up.
class ControlTest : public ServerFixture {
 protected:
  // Uses EXPECT rather than ASSERT because an ASSERT can only return from a void function. On
  // failure the test is marked failed but runs on with a blank ShareInfo. With approval false,
  // receivers are admitted as they join.
  ShareInfo share(int64_t maxReceivers = 2, bool approval = false) {
    auto s = CreateShare(base(), maxReceivers, approval);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : ShareInfo{};
  }
};

TEST_F(ControlTest, ReceiverJoinReplyAndSenderPeerJoined) {
  ShareInfo s = share();
  std::string senderReply;
  auto sender = DialSender(base(), s, &senderReply);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_EQ(senderReply, R"({"t":"joined"})");

  auto r = DialReceiver(base(), s);
  ASSERT_TRUE(r) << r.error().Message();
  const ControlMessage& j = r->reply;
  EXPECT_EQ(j.T, "joined");
  EXPECT_FALSE(j.Peer.empty());
  EXPECT_EQ(j.Secret.size(), 43u);
  // The reply ends with when the link ends, in Unix seconds, a day from now
  // by default.
  const std::string head = R"({"t":"joined","peer":")" + j.Peer + R"(","secret":")" + j.Secret +
                           R"(","approved":true,"senderOnline":true,"expiresAt":)";
  // Only the part before the expiry is compared exactly, since the time varies. This must stop the
  // test on a mismatch: a reply shorter than head would make the next substr throw.
  ASSERT_EQ(r->raw.substr(0, head.size()), head) << r->raw;
  // stoll stops at the first character that is not a digit, here the closing brace.
  const long long until = std::stoll(r->raw.substr(head.size()));
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // The window runs from 23 hours to 24 hours and 5 seconds, so clock rounding and a slow run do
  // not fail the test.
  EXPECT_GT(until, now + 23 * 3600) << r->raw;
  EXPECT_LE(until, now + 24 * 3600 + 5) << r->raw;
  EXPECT_EQ(r->raw.back(), '}');

  std::string raw;
  auto pj = (*sender)->ReadMessage(5s, &raw);
  ASSERT_TRUE(pj) << pj.error().Message();
  EXPECT_EQ(raw, R"({"t":"peer-joined","peer":")" + j.Peer + R"(","approved":true})");
}

TEST_F(ControlTest, ApprovalFlow) {
  ShareInfo s = share(2, true);
  auto r = DialReceiver(base(), s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->reply.Approved, std::optional<bool>(false));
  EXPECT_EQ(r->reply.SenderOnline, std::optional<bool>(false));

  // The sender comes later and hears of the waiting receiver then.
  auto sender = DialSender(base(), s);
  ASSERT_TRUE(sender) << sender.error().Message();
  std::string raw;
  auto pj = (*sender)->ReadMessage(5s, &raw);
  ASSERT_TRUE(pj) << pj.error().Message();
  EXPECT_EQ(raw, R"({"t":"peer-joined","peer":")" + r->reply.Peer + R"(","approved":false})");

  auto online = r->ws->ReadMessage(5s, &raw);
  ASSERT_TRUE(online) << online.error().Message();
  EXPECT_EQ(raw, R"({"t":"sender-online"})");

  // Not admitted yet: a signal is not forwarded.
  ControlMessage sig;
  sig.T = "signal";
  sig.Data = R"({"kind":"relay"})";
  ASSERT_TRUE(r->ws->Send(sig).ok());
  // The signal and the approval travel on different connections, so nothing orders them. Waiting
  // until the drop is counted keeps the approval from overtaking the signal, which would then be
  // forwarded.
  ASSERT_TRUE(WaitMetric(base(), "tolvek_signals_dropped_total", 1));

  ControlMessage approve;
  approve.T = "approve";
  approve.Peer = r->reply.Peer;
  ASSERT_TRUE((*sender)->Send(approve).ok());
  // Reading "approved" first proves the admission took effect before the second signal is sent.
  auto ok = r->ws->ReadMessage(5s, &raw);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(raw, R"({"t":"approved"})");

  // Admitted now: the signal reaches the sender with "from", data verbatim.
  sig.Data = R"({ "kind" : "relay", "x":[1,2.50,"\u0041"]})";
  ASSERT_TRUE(r->ws->Send(sig).ok());
  auto fwd = (*sender)->ReadMessage(5s, &raw);
  // This is the sender's next message after "peer-joined", so a wrongly forwarded first signal
  // would turn up here and fail the comparison.
  ASSERT_TRUE(fwd) << fwd.error().Message();
  EXPECT_EQ(raw, R"({"t":"signal","from":")" + r->reply.Peer + R"(","data":{ "kind" : "relay", "x":[1,2.50,"\u0041"]}})");
}

TEST_F(ControlTest, RejectClosesReceiverAndFreesItsPlace) {
  ShareInfo s = share(1, true);
  auto sender = DialSender(base(), s);
  ASSERT_TRUE(sender);
  auto r = DialReceiver(base(), s);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*sender)->ReadMessage());  // peer-joined
  // The first receiver is still waiting for approval, yet it already takes the only place.
  auto second = DialReceiver(base(), s);
  EXPECT_EQ(RefusalCode(second.error()), "exhausted");

  ControlMessage reject;
  reject.T = "reject";
  reject.Peer = r->reply.Peer;
  ASSERT_TRUE((*sender)->Send(reject).ok());
  std::string raw;
  auto closed = r->ws->ReadMessage(5s, &raw);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(raw, R"({"t":"closed","code":"rejected"})");
  EXPECT_TRUE(r->ws->WaitGone());

  // One try is enough here: after writing "closed" the connection leaves the share before it
  // starts the closing handshake, so the place is free once the client sees the end.
  auto third = DialReceiver(base(), s);
  EXPECT_TRUE(third) << third.error().Message();
}

TEST_F(ControlTest, SenderPresenceReachesReceivers) {
  ShareInfo s = share();
  auto r = DialReceiver(base(), s);
  ASSERT_TRUE(r);
  std::string raw;
  {
    auto sender = DialSender(base(), s);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(r->ws->ReadMessage(5s, &raw));
    EXPECT_EQ(raw, R"({"t":"sender-online"})");
    (*sender)->Kill();
  }
  // Killing the sender's connection ends the server's read loop, which leaves the share and so
  // brings the receiver this message.
  ASSERT_TRUE(r->ws->ReadMessage(5s, &raw));
  EXPECT_EQ(raw, R"({"t":"sender-offline"})");
}

TEST_F(ControlTest, LeavingReceiverFreesItsPlace) {
  ShareInfo s = share(1);
  {
    auto r = DialReceiver(base(), s);
    ASSERT_TRUE(r);
    r->ws->Kill();
  }
  // The server notices the close shortly; allow it a moment.
  Result<Joined> again = NewServerError("none");
  // Up to 100 tries with 20 ms between them, about 2 seconds plus the time of the dials. Until the
  // server sees the broken connection, the old receiver holds the only place.
  for (int i = 0; i < 100; i++) {
    again = DialReceiver(base(), s);
    if (again) break;
    usleep(20000);
  }
  EXPECT_TRUE(again) << again.error().Message();
}

// One refused greeting. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits or underscores. The greeting may also contain {AUTH} and {WRONGAUTH}.
struct Refused {
  const char* name;
  std::string greeting;  // {SESSION} {TOKEN} are filled in
  std::string code;
};

class ControlRefusal : public ControlTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(ControlRefusal, ClosedWithCode) {
  ShareInfo s = share();
  std::string g = GetParam().greeting;
  auto fill = [&](const std::string& what, const std::string& with) {
    // Replaces until no placeholder is left, so the new text must not contain the placeholder
    // itself or the loop would not end. {AUTH} does not match inside {WRONGAUTH}, because its
    // brace must come right before the A.
    for (size_t p; (p = g.find(what)) != std::string::npos;) g.replace(p, what.size(), with);
  };
  fill("{SESSION}", s.id);
  fill("{TOKEN}", s.token);
  fill("{AUTH}", s.auth);
  fill("{WRONGAUTH}", AuthFor(9));
  // Dials without a greeting, so that the case can send its own text, even broken JSON.
  auto ws = WsClient::Dial(base(), protocol::kControlPath);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->SendText(g).ok());
  std::string raw;
  auto m = (*ws)->ReadMessage(5s, &raw);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(raw, R"({"t":"closed","code":")" + GetParam().code + R"("})");
  EXPECT_TRUE((*ws)->WaitGone());
}

// The order of the server's checks decides the code. The role is checked before the session, so
// UnknownRole gets "bad-request" although its share exists; an empty session gives "not-found"
// before the token is looked at. A ping is ignored only after a greeting, so as the first message
// it is refused.
INSTANTIATE_TEST_SUITE_P(
    Greetings, ControlRefusal,
    ::testing::Values(
        Refused{"WrongAuth", R"({"t":"hello","role":"receiver","session":"{SESSION}","auth":"{WRONGAUTH}"})", "auth"},
        Refused{"MissingAuth", R"({"t":"hello","role":"receiver","session":"{SESSION}"})", "auth"},
        Refused{"ShortAuth", R"({"t":"hello","role":"receiver","session":"{SESSION}","auth":"AAAA"})", "auth"},
        Refused{"WrongToken", R"({"t":"hello","role":"sender","session":"{SESSION}","token":"x{TOKEN}"})", "auth"},
        Refused{"UnknownShare", R"({"t":"hello","role":"receiver","session":"nope","auth":"{AUTH}"})", "not-found"},
        Refused{"NoSession", R"({"t":"hello","role":"sender","token":"{TOKEN}"})", "not-found"},
        Refused{"UnknownRole", R"({"t":"hello","role":"admin","session":"{SESSION}"})", "bad-request"},
        Refused{"NotHelloFirst", R"({"t":"ping"})", "bad-request"},
        Refused{"NotJson", R"({"t":"hello",)", "bad-request"},
        Refused{"NotAnObject", R"(["hello"])", "bad-request"},
        Refused{"Null", "null", "bad-request"},
        Refused{"WrongType", R"({"t":"hello","role":"receiver","session":5})", "bad-request"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek::server::testing
