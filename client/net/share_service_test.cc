/*
 * Exercises creating and revoking a share, and the decoding of refusals, first against a scripted
 * peer and at the end against a real server process. A test sets the fields of ScriptedHttp, calls
 * Start, makes the client call and then reads back the recorded request. Peer threads write those
 * records while the test thread reads them, so both sides take the mutex. Refusals are described
 * as rows of Answer, which expectError compares with the error that came back. The time limit and
 * cancellation tests use a peer that takes the request and never answers.
 */
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "client/net/net.h"
#include "client/testing/net_test_util.h"
#include "client/testing/raw_peer.h"

namespace tolvek::client {
namespace {

using namespace nettest;

// A raw peer that records every HTTP request and answers each with the
// same scripted response (or none, until the client goes, when hold is set).
struct ScriptedHttp {
  // The defaults form a valid answer to a create request, so tests that look only at the request
  // need no setup. The peer's handler reads these four fields without the lock; set them before
  // Start.
  int status = 201;
  std::string reason = "Created";
  std::string body = R"({"id":"abc","senderToken":"tok","expiresAt":1700000000})";
  bool hold = false;

  // Guards requests, which the peer's handler appends to while a test may be reading.
  std::mutex mu;
  std::vector<RawRequest> requests;
  // Declared last so that it is destroyed first, while the mutex and the vector used by its
  // handler still exist.
  std::unique_ptr<RawPeer> peer;

  // The handler captures this, so the object must stay where it is once started. On failure peer
  // stays null and the assertion ends only this function, not the calling test.
  void Start() {
    auto p = RawPeer::Start([this](RawConn& c) {
      RawRequest req;
      // One connection may carry several requests; the loop ends when no further request can be
      // read.
      while (c.ReadRequest(req)) {
        {
          std::lock_guard<std::mutex> lk(mu);
          // Recorded before the response goes out, so a client call that has returned an answer is
          // sure to find its request in Last.
          requests.push_back(req);
        }
        if (hold) {
          RawRequest more;
          c.ReadRequest(more);  // returns when the client closes
          return;
        }
        if (!c.Respond(status, reason, body)) return;
      }
    });
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  // Returns a copy, so nothing refers into the vector after the lock is released. With no request
  // yet it is a default RawRequest, whose fields then fail the comparisons instead of crashing the
  // test.
  RawRequest Last() {
    std::lock_guard<std::mutex> lk(mu);
    return requests.empty() ? RawRequest() : requests.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return requests.size();
  }
};

// Compares the body as text rather than as parsed JSON, which pins the member order, the escaping
// and the absence of "invite" when it is empty.
TEST(CreateShare, BodyMembersInOrderWithOmissions) {
  struct Case {
    const char* name;
    ShareOptions opts;
    std::string middle;  // the body after "auth"
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"defaults", {}, R"(,"maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":0})"},
      {"two minutes", {3, std::chrono::minutes(2), "", false, ""},
       R"(,"maxReceivers":3,"password":false,"requireApproval":false,"ttlSeconds":120})"},
      {"1.9 seconds truncated", {1, milliseconds(1900), "", false, ""},
       R"(,"maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":1})"},
      {"under a second", {1, milliseconds(500), "", false, ""},
       R"(,"maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":0})"},
      {"password and approval", {2, {}, "pw<&>", true, ""},
       R"(,"maxReceivers":2,"password":true,"requireApproval":true,"ttlSeconds":0})"},
      {"invite", {1, std::chrono::hours(1), "", false, "code<1>"},
       R"(,"invite":"code\u003c1\u003e","maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":3600})"},
  };
  ScriptedHttp http;
  http.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = CreateShare(TestContext(), HttpClient{}, http.peer->BaseURL(), c.opts);
    ASSERT_TRUE(share) << share.error().Message();
    RawRequest req = http.Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v1/sessions");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Host"), http.peer->BaseURL().substr(7));
    // The auth key differs from call to call because each share has a new secret, so the expected
    // text is built from the keys in the returned share.
    EXPECT_EQ(req.body, R"({"auth":")" + Base64URLEncode(share->Keys.Auth) + "\"" + c.middle);
    if (!c.opts.Password.empty()) {
      // Neither raw nor JSON-escaped: "<" and a backslash never occur in the base64url key.
      EXPECT_EQ(req.body.find(c.opts.Password), std::string::npos) << "the password itself is never sent";
      EXPECT_EQ(req.body.find("pw\\u003c"), std::string::npos) << "the password itself is never sent";
    }
    // The keys are those of the link secret and the password.
    auto keys = protocol::DeriveKeys(share->Secret, c.opts.Password);
    ASSERT_TRUE(keys);
    EXPECT_EQ(share->Keys.Auth, keys->Auth);
    EXPECT_EQ(share->Keys.Session, keys->Session);
  }
}

TEST(CreateShare, ReadsTheAnswer) {
  ScriptedHttp http;
  // Member names match in any letter case and the later match wins: "ID" fills the id, and
  // "SENDERTOKEN" replaces "old" with "t2". The unknown member "other" is ignored.
  http.body = R"({"ID":"x1","senderToken":"old","SENDERTOKEN":"t2","expiresAt":1700000000,"other":[1]})";
  http.Start();
  auto share = CreateShare(TestContext(), HttpClient{}, http.peer->BaseURL(), {});
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_EQ(share->BaseURL, http.peer->BaseURL());
  EXPECT_EQ(share->ID, "x1");
  EXPECT_EQ(share->SenderToken, "t2");
  EXPECT_EQ(share->ExpiresAt, std::chrono::system_clock::from_time_t(1700000000));
  ASSERT_EQ(share->Secret.size(), 32u);
  // Parsing the link back proves that base address, id and secret all survive the round trip.
  auto parts = ParseLink(share->Link());
  ASSERT_TRUE(parts) << parts.error().Message();
  EXPECT_EQ(parts->baseURL, share->BaseURL);
  EXPECT_EQ(parts->id, "x1");
  EXPECT_EQ(parts->secret, share->Secret);
}

TEST(CreateShare, MissingMembersGiveEmptyValuesAndThe1970Epoch) {
  ScriptedHttp http;
  http.body = "{}";
  http.Start();
  auto share = CreateShare(TestContext(), HttpClient{}, http.peer->BaseURL(), {});
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_EQ(share->ID, "");
  EXPECT_EQ(share->SenderToken, "");
  EXPECT_EQ(share->ExpiresAt, std::chrono::system_clock::time_point());
}

// The first four fields drive the scripted peer, the last two state the expected outcome. When
// code is set, message is not looked at.
struct Answer {
  const char* name;
  int status;
  std::string reason, body;
  std::string code;     // a ServerError with this code, or
  std::string message;  // an error with this message (prefix when ending in "*")
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

// The assertions return from this helper only, so a caller in a loop goes on with its next row.
void expectError(const Error& e, const Answer& a) {
  ASSERT_FALSE(e.ok());
  const ServerError* se = e.As<ServerError>();
  if (!a.code.empty()) {
    ASSERT_NE(se, nullptr) << e.Message();
    EXPECT_EQ(se->Code, a.code);
    EXPECT_EQ(e.Message(), "server refused: " + a.code);
    return;
  }
  // Rows without a code also require that the error is no ServerError, so a wrongly accepted code
  // cannot pass through a matching message.
  EXPECT_EQ(se, nullptr) << e.Message();
  if (!a.message.empty() && a.message.back() == '*') {
    // rfind with position 0 tests for a prefix: "json: *" loses its star and matches any message
    // that begins with "json: ".
    EXPECT_EQ(e.Message().rfind(a.message.substr(0, a.message.size() - 1), 0), 0u) << e.Message();
  } else {
    EXPECT_EQ(e.Message(), a.message);
  }
}

// Rows with status 201 reach the parsing of the share; all others end in decodeError. The first
// row has a usable share in its body and must fail on its status alone.
const Answer kCreateAnswers[] = {
    {"200 is not 201", 200, "OK", R"({"id":"abc","senderToken":"t","expiresAt":1})", "",
     "server returned 200 OK"},
    {"busy", 503, "Service Unavailable", R"({"code":"busy"})", "busy", ""},
    {"code among other members", 429, "Too Many Requests",
     R"({"error":"slow down","code":"rate-limited"})", "rate-limited", ""},
    {"code in another letter case", 403, "Forbidden", R"({"Code":"invite"})", "invite", ""},
    {"not JSON", 500, "Internal Server Error", "oops", "", "server returned 500 Internal Server Error"},
    {"empty code", 400, "Bad Request", R"({"code":""})", "", "server returned 400 Bad Request"},
    {"no code", 403, "Forbidden", R"({"error":"x"})", "", "server returned 403 Forbidden"},
    {"code not a string", 502, "Bad Gateway", R"({"code":5})", "", "server returned 502 Bad Gateway"},
    {"JSON but not an object", 500, "Internal Server Error", R"(["busy"])", "",
     "server returned 500 Internal Server Error"},
    {"the server's own reason phrase", 503, "Down For Lunch", "", "", "server returned 503 Down For Lunch"},
    {"201 with a body that is not JSON", 201, "Created", "<html>", "", "json: *"},
    {"201 with a wrongly typed member", 201, "Created", R"({"id":5})", "", "json: *"},
    {"201 with a fractional expiry", 201, "Created", R"({"id":"a","expiresAt":1.5})", "", "json: *"},
    {"201 with an array", 201, "Created", R"([])", "", "json: *"},
};

class CreateShareRefused : public ::testing::TestWithParam<Answer> {};

TEST_P(CreateShareRefused, Answer) {
  const Answer& a = GetParam();
  ScriptedHttp http;
  http.status = a.status;
  http.reason = a.reason;
  http.body = a.body;
  http.Start();
  auto share = CreateShare(TestContext(), HttpClient{}, http.peer->BaseURL(), {});
  ASSERT_FALSE(share);
  expectError(share.error(), a);
}

INSTANTIATE_TEST_SUITE_P(Share, CreateShareRefused, ::testing::ValuesIn(kCreateAnswers),
                         [](const auto& i) {
                           // Parameterised test names may hold only letters, digits and
                           // underscores, so "200 is not 201" becomes "200_is_not_201". Row names
                           // must still differ after this replacement, as GoogleTest rejects
                           // duplicates.
                           std::string n = i.param.name;
                           for (auto& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Sets just the three fields that Revoke reads; the secret and the keys stay empty.
Share testShare(const std::string& base) {
  Share s;
  s.BaseURL = base;
  s.ID = "abc";
  s.SenderToken = "tok-1";
  return s;
}

TEST(Revoke, SendsTheDeleteRequest) {
  ScriptedHttp http;
  http.status = 204;
  http.reason = "No Content";
  http.body = "";
  http.Start();
  Error e = testShare(http.peer->BaseURL()).Revoke(TestContext(), HttpClient{});
  EXPECT_TRUE(e.ok()) << e.Message();
  RawRequest req = http.Last();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/api/v1/sessions/abc");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.body, "");
  // Revoke passes no content type, as its body is empty.
  EXPECT_FALSE(req.HasHeader("Content-Type"));
}

// A fresh peer serves each row. Even 200, a success in HTTP terms, must be reported as a failure.
TEST(Revoke, AnythingBut204Fails) {
  const Answer answers[] = {
      {"200", 200, "OK", "", "", "server returned 200 OK"},
      {"gone", 404, "Not Found", R"({"code":"not-found"})", "not-found", ""},
      {"plain", 500, "Internal Server Error", "boom", "", "server returned 500 Internal Server Error"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    ScriptedHttp http;
    http.status = a.status;
    http.reason = a.reason;
    http.body = a.body;
    http.Start();
    expectError(testShare(http.peer->BaseURL()).Revoke(TestContext(), HttpClient{}), a);
  }
}

TEST(DecodeError, StatusLine) {
  EXPECT_EQ(decodeError(502, "Bad Gateway", "").Message(), "server returned 502 Bad Gateway");
  // Without a reason phrase from the server, the standard one.
  EXPECT_EQ(decodeError(404, "", "{}").Message(), "server returned 404 Not Found");
  // No standard phrase exists for 799, so the text ends after the number without a trailing space.
  EXPECT_EQ(decodeError(799, "", "").Message(), "server returned 799");
  Error e = decodeError(503, "Service Unavailable", R"({"code":"busy","code2":"x"})");
  // Guards the dereference on the next line, which would crash on a null pointer.
  ASSERT_NE(e.As<ServerError>(), nullptr);
  EXPECT_EQ(e.As<ServerError>()->Code, "busy");
  // The later of two repeated members wins.
  e = decodeError(403, "Forbidden", R"({"code":"a","code":"banned"})");
  ASSERT_NE(e.As<ServerError>(), nullptr);
  EXPECT_EQ(e.As<ServerError>()->Code, "banned");
}

TEST(CreateShare, TimeLimitOfTheHttpClient) {
  ScriptedHttp http;
  http.hold = true;
  http.Start();
  HttpClient client;
  client.Timeout = std::chrono::milliseconds(300);
  // Starts out as an error because the real result is assigned inside the timed lambda.
  Result<Share> share = Error();
  auto took = Timed([&] { share = CreateShare(TestContext(), client, http.peer->BaseURL(), {}); });
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(), "Post " + Quote(http.peer->BaseURL() + "/api/v1/sessions") +
                                         ": no complete answer within 300ms");
  // The lower bound shows that the call waited out its limit; the upper one is generous so that a
  // slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, 5s);
}

TEST(CreateShare, EndOfTheContextAbortsTheRequest) {
  // Starts the threads that outlive a request before counting, so that the comparison at the end
  // does not take them for leaked ones.
  StartLongLivedThreads();
  int threads = ThreadCount();

  ScriptedHttp http;
  http.hold = true;
  http.Start();
  Context ctx = TestContext().WithCancel();
  Result<Share> share = Error();
  Clock::duration took;
  {
    // The context ends while the peer is holding the request. The error must then name the
    // cancellation, not the closed connection that follows from it.
    CancelAfter cancel(ctx, 100ms);
    took = Timed([&] { share = CreateShare(ctx, HttpClient{}, http.peer->BaseURL(), {}); });
  }
  ASSERT_FALSE(share);
  EXPECT_TRUE(share.error().Is(ErrCanceled)) << share.error().Message();
  EXPECT_EQ(share.error().Message(),
            "Post " + Quote(http.peer->BaseURL() + "/api/v1/sessions") + ": context canceled");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(http.Count(), 1u);

  // A context that has already ended sends nothing.
  share = CreateShare(ctx, HttpClient{}, http.peer->BaseURL(), {});
  ASSERT_FALSE(share);
  EXPECT_TRUE(share.error().Is(ErrCanceled));
  // Still one: the second call failed without its request reaching the peer.
  EXPECT_EQ(http.Count(), 1u);

  // The peer's threads end only once the client has closed its connection.
  http.peer.reset();
  EXPECT_EQ(SettledThreadCount(threads), threads);
}

// A loopback port with nothing listening on it.
int closedPort() {
  // Binding to port 0 lets the system pick a free port. The socket never listens, and its number
  // is read before the socket closes on return. A failure yields 0 and marks the test as failed.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) s.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
  int port = ec ? 0 : s.local_endpoint(ec).port();
  EXPECT_FALSE(ec) << ec.message();
  return port;  // closed with s
}

// The refused connection fails while dialling, the other two cases while the URL is parsed. All go
// through roundTrip, so the messages still begin with the method and the URL.
TEST(CreateShare, FailuresToReachTheServer) {
  std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  auto share = CreateShare(TestContext(), HttpClient{}, base, {});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(), "Post " + Quote(base + "/api/v1/sessions") + ": dial tcp " +
                                         base.substr(7) + ": Connection refused");

  share = CreateShare(TestContext(), HttpClient{}, "ftp://127.0.0.1:1", {});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Message(),
            R"(Post "ftp://127.0.0.1:1/api/v1/sessions": unsupported protocol scheme "ftp")");

  share = CreateShare(TestContext(), HttpClient{}, "http://", {});
  ASSERT_FALSE(share);
  EXPECT_NE(share.error().Message().find("no host"), std::string::npos) << share.error().Message();
}

TEST(ShareService, RealServerCreatesAndRevokes) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  ShareOptions opts;
  opts.MaxReceivers = 2;
  opts.TTL = std::chrono::minutes(10);
  auto before = std::chrono::system_clock::now();
  auto share = CreateShare(TestContext(), HttpClient{}, server->BaseURL(), opts);
  ASSERT_TRUE(share) << share.error().Message();
  EXPECT_FALSE(share->ID.empty());
  EXPECT_FALSE(share->SenderToken.empty());
  // One minute of slack on either side of the ten-minute lifetime absorbs the whole-second expiry
  // and the time taken by the request.
  EXPECT_GT(share->ExpiresAt, before + std::chrono::minutes(9));
  EXPECT_LT(share->ExpiresAt, before + std::chrono::minutes(11));
  auto parts = ParseLink(share->Link());
  ASSERT_TRUE(parts) << share->Link();
  EXPECT_EQ(parts->id, share->ID);

  // A wrong token is refused; the right one deletes the share once.
  Share forged = *share;
  // Changed on a copy, so the original share keeps the valid token for the calls below.
  forged.SenderToken = "not-the-token";
  Error e = forged.Revoke(TestContext(), HttpClient{});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.As<ServerError>(), nullptr) << e.Message();

  e = share->Revoke(TestContext(), HttpClient{});
  EXPECT_TRUE(e.ok()) << e.Message();
  // The same valid token now meets a share that is already gone, hence "not-found" rather than
  // success.
  e = share->Revoke(TestContext(), HttpClient{});
  ASSERT_FALSE(e.ok());
  ASSERT_NE(e.As<ServerError>(), nullptr) << e.Message();
  EXPECT_EQ(e.As<ServerError>()->Code, "not-found");
}

// The invitation list reaches the server through its environment. The first call sends no
// invitation and is refused with the code "invite"; the second sends the listed one and passes.
TEST(ShareService, RealServerAsksForAnInvitation) {
  auto server = StartServer({}, {"TOLVEK_SERVER_INVITES=letmein"});
  ASSERT_TRUE(server);
  auto share = CreateShare(TestContext(), HttpClient{}, server->BaseURL(), {});
  ASSERT_FALSE(share);
  ASSERT_NE(share.error().As<ServerError>(), nullptr) << share.error().Message();
  EXPECT_EQ(share.error().As<ServerError>()->Code, "invite");

  ShareOptions opts;
  opts.Invite = "letmein";
  share = CreateShare(TestContext(), HttpClient{}, server->BaseURL(), opts);
  EXPECT_TRUE(share) << share.error().Message();
}

}  // namespace
}  // namespace tolvek::client
