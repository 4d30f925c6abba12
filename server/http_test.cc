// The HTTP side against the real server: creating and deleting shares, every
// refusal with its status and body, limits, health, metrics and the page for
// links opened in a browser.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ctime>
#include <fstream>

#include "base/text.h"
#include "server/testing/fixture.h"

namespace tolvek::server::testing {
namespace {

// members is raw JSON without a leading comma: "maxReceivers":1 comes out as
// {"auth":"...","maxReceivers":1}. An empty string leaves auth alone in the object.
std::string createBody(const std::string& members) {
  return "{\"auth\":\"" + AuthFor(1) + "\"" + (members.empty() ? "" : "," + members) + "}";
}

TEST(HttpCreate, AnswersIdTokenAndExpiry) {
  // The two settings explain the wanted values: a ttl of 0 takes the default of 1h, 3600 s, and
  // 999999999 is cut to the maximum of 2h, 7200 s, instead of being refused.
  auto srv = StartServer({"-default-ttl", "1h", "-max-ttl", "2h"});
  ASSERT_TRUE(srv);
  struct Case {
    std::string members;
    int64_t wantTTL;
  } cases[] = {
      {R"("maxReceivers":1,"password":false,"requireApproval":false,"ttlSeconds":0)", 3600},
      {R"("maxReceivers":3,"ttlSeconds":120)", 120},
      {R"("maxReceivers":1,"ttlSeconds":999999999)", 7200},
      {R"("MAXRECEIVERS":1,"TtlSeconds":60,"ttlseconds":90)", 90},  // any case, later wins
      {R"("maxReceivers":1,"ttlSeconds":5,"extra":{"x":[1]})", 5},     // unknown members ignored
  };
  for (const auto& c : cases) {
    // The server's clock, not time(): that one may be a tick behind.
    auto unixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Read before the request and again after the answer, so that the server's own reading falls
    // between the two.
    int64_t before = unixNow();
    auto r = Http(srv->Base(), "POST", protocol::kSessionsPath, createBody(c.members),
                  {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 201) << c.members << " " << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    auto v = boost::json::parse(r->body).as_object();
    // An exact count, so a member added to the answer fails here until the test is changed on
    // purpose.
    ASSERT_EQ(v.size(), 3u) << r->body;
    // Member order: id, senderToken, expiresAt.
    EXPECT_EQ(r->body.find("{\"id\":"), 0u) << r->body;
    // A missing expiresAt would give npos and pass this line; the at() calls below throw in that
    // case.
    EXPECT_LT(r->body.find("\"senderToken\""), r->body.find("\"expiresAt\""));
    EXPECT_FALSE(v.at("id").as_string().empty());
    EXPECT_EQ(v.at("senderToken").as_string().size(), 43u);
    int64_t exp = v.at("expiresAt").as_int64();
    // The lower bound allows one second for rounding; the upper one reads the clock anew, so a
    // slow machine does not fail the test. With before at 1000, a ttl of 120 and the clock now at
    // 1002, 1119 to 1122 is accepted.
    EXPECT_GE(exp, before + c.wantTTL - 1) << c.members;
    EXPECT_LE(exp, unixNow() + c.wantTTL) << c.members;
  }
}

TEST(HttpCreate, MaxReceiversIsCappedBySetting) {
  auto srv = StartServer({"-max-receivers", "2"});
  ASSERT_TRUE(srv);
  // Asking for 50 with a cap of 2 still succeeds: the number is lowered, not refused. The cap
  // shows only when receivers join.
  auto s = CreateShare(srv->Base(), 50);
  ASSERT_TRUE(s) << s.error().Message();
  auto a = DialReceiver(srv->Base(), *s);
  auto b = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(a && b);
  // a and b are still held here, so this third receiver finds both places taken.
  auto c = DialReceiver(srv->Base(), *s);
  EXPECT_EQ(RefusalCode(c.error()), "exhausted");
}

TEST(HttpCreate, RefusesBadBodies) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // A complete auth value without padding. The cases spoil it in one way each: an added "=" makes
  // it padded, and a cut to 42 characters leaves 252 bits, which is 31 whole bytes.
  const std::string good = AuthFor(1);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"not json", "{\"auth\":", 400, "bad-request"},
      {"not an object", "[1,2]", 400, "bad-request"},
      {"empty", "", 400, "bad-request"},
      {"no auth", R"({"maxReceivers":1})", 400, "bad-request"},
      {"auth not base64url", R"({"auth":"+/+/","maxReceivers":1})", 400, "bad-request"},
      {"auth padded", "{\"auth\":\"" + good + "=\",\"maxReceivers\":1}", 400, "bad-request"},
      {"auth 31 bytes", "{\"auth\":\"" + AuthFor(1).substr(0, 42) + "\",\"maxReceivers\":1}", 400, "bad-request"},
      {"auth a number", R"({"auth":5,"maxReceivers":1})", 400, "bad-request"},
      {"zero receivers", "{\"auth\":\"" + good + "\",\"maxReceivers\":0}", 400, "bad-request"},
      {"negative receivers", "{\"auth\":\"" + good + "\",\"maxReceivers\":-3}", 400, "bad-request"},
      {"fractional receivers", "{\"auth\":\"" + good + "\",\"maxReceivers\":1.5}", 400, "bad-request"},
      {"receivers a string", "{\"auth\":\"" + good + "\",\"maxReceivers\":\"2\"}", 400, "bad-request"},
      {"negative ttl", "{\"auth\":\"" + good + "\",\"maxReceivers\":1,\"ttlSeconds\":-1}", 400, "bad-request"},
      {"password not bool", "{\"auth\":\"" + good + "\",\"maxReceivers\":1,\"password\":\"yes\"}", 400,
       "bad-request"},
      {"approval not bool", "{\"auth\":\"" + good + "\",\"maxReceivers\":1,\"requireApproval\":1}", 400,
       "bad-request"},
      {"huge body", "{\"auth\":\"" + good + "\",\"pad\":\"" + std::string(40000, 'x') + "\"}", 413, "too-large"},
  };
  // The cases share one server and its default creation limit, which is asked before the body is
  // parsed. The limit has to stay above the number of cases, or the later ones would answer
  // "rate-limited".
  for (const auto& c : cases) {
    auto r = Http(srv->Base(), "POST", protocol::kSessionsPath, c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    // The whole body is compared, so no detail about what was wrong may be added to it. The 413
    // shows that the size limit acts outside create: statusFor would turn "too-large" into 400.
    EXPECT_EQ(r->body, R"({"code":")" + c.code + R"("})") << c.name;
    EXPECT_EQ(r->Header("Content-Type"), "application/json") << c.name;
  }
}

TEST(HttpDelete, NeedsTheSenderToken) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  // The order counts: the refused attempts come first and must leave the share alive, "right
  // token" then deletes it, and "again" finds it gone. Moving the deletion up would turn the 403
  // into a 404.
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no header", protocol::SessionPath(s->id), {}, 401, R"({"code":"auth"})"},
      {"not bearer", protocol::SessionPath(s->id), {{"Authorization", "Basic " + s->token}}, 401, R"({"code":"auth"})"},
      {"wrong token", protocol::SessionPath(s->id), {{"Authorization", "Bearer x" + s->token}}, 403,
       R"({"code":"auth"})"},
      {"unknown share", "/api/v1/sessions/nope", {{"Authorization", "Bearer " + s->token}}, 404,
       R"({"code":"not-found"})"},
      {"right token", protocol::SessionPath(s->id), {{"Authorization", "Bearer " + s->token}}, 204, ""},
      {"again", protocol::SessionPath(s->id), {{"Authorization", "Bearer " + s->token}}, 404,
       R"({"code":"not-found"})"},
  };
  for (const auto& c : cases) {
    auto r = Http(srv->Base(), "DELETE", c.target, "", c.headers);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(HttpDelete, EndsTheShareForItsConnections) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  auto sender = DialSender(srv->Base(), *s);
  ASSERT_TRUE(sender);
  auto r = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(r);
  auto del = Http(srv->Base(), "DELETE", protocol::SessionPath(s->id), "", {{"Authorization", "Bearer " + s->token}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  // Sender and receiver must both be told, not only the side whose token was used.
  for (WsClient* ws : {sender->get(), r->ws.get()}) {
    std::string raw;
    // Other messages, such as peer-joined, may be queued ahead of the closing one, so up to three
    // are read and the loop stops at the first that contains "closed". If none does, the
    // comparison below fails with the last message read.
    for (int i = 0; i < 3 && raw.find("closed") == std::string::npos; i++) ASSERT_TRUE(ws->ReadMessage(5s, &raw));
    EXPECT_EQ(raw, R"({"t":"closed","code":"not-found"})");
  }
  // A late receiver gets the same code that the open connections were given.
  auto again = DialReceiver(srv->Base(), *s);
  EXPECT_EQ(RefusalCode(again.error()), "not-found");
}

TEST(HttpRoutes, UnknownPathsAndMethods) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // A known path with a wrong method is 405. "/api/v1/sessions/" and "/api/v1/sessions/a/b" are
  // 404 even for DELETE, because neither yields a usable id.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/", 404},
      {"GET", "/api/v1/nothing", 404},
      {"GET", "/api/v1/sessions", 405},
      {"PUT", "/api/v1/sessions/abc", 405},
      {"DELETE", "/api/v1/sessions/", 404},
      {"DELETE", "/api/v1/sessions/a/b", 404},
      {"POST", "/healthz", 405},
  };
  for (const auto& c : cases) {
    auto r = Http(srv->Base(), c.method, c.target);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    auto v = boost::json::parse(r->body);
    // at() throws when the body has no code, so a refusal in another shape fails the test as well.
    EXPECT_TRUE(v.as_object().at("code").is_string()) << r->body;
  }
}

TEST(HttpRoutes, MalformedRequestGetsBadRequest) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // The bytes have to go out as they stand, since this is no request line at all.
  auto got = RawExchange(srv->Base(), "THIS IS NOT HTTP\r\n\r\n");
  ASSERT_TRUE(got);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got->rfind("HTTP/1.1 400", 0), 0u) << *got;
  EXPECT_NE(got->find(R"({"code":"bad-request"})"), std::string::npos) << *got;
  // An oversized header is answered 400, unlike an oversized body, which gets 413 in
  // RefusesBadBodies.
  auto huge = RawExchange(srv->Base(), "GET / HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->rfind("HTTP/1.1 400", 0), 0u) << huge->substr(0, 200);
}

TEST(HttpRoutes, HealthAndMetrics) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto h = Http(srv->Base(), "GET", "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok\n");

  auto s = CreateShare(srv->Base());
  ASSERT_TRUE(s);
  // The wrong token does two things for the metrics below: it adds one refusal with code "auth",
  // and it leaves the share in place, so tolvek_shares is still 1.
  auto bad = Http(srv->Base(), "DELETE", protocol::SessionPath(s->id), "", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(bad);
  auto m = Http(srv->Base(), "GET", "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  // The closing line feed belongs to each pattern: without it "tolvek_shares 1" would also match a
  // value of 10. The relay byte counter is checked for its type line only.
  for (const char* line : {"# TYPE tolvek_shares gauge\ntolvek_shares 1\n", "tolvek_receivers 0\n",
                           "# TYPE tolvek_relay_pairs gauge\ntolvek_relay_pairs 0\n",
                           "# TYPE tolvek_relay_bytes_total counter\n", "tolvek_refusals_total{code=\"auth\"} 1\n",
                           "tolvek_shares_created_total 1\n"}) {
    EXPECT_NE(m->body.find(line), std::string::npos) << line << "\n" << m->body;
  }
}

TEST(HttpRoutes, LinkPageCarriesNoScriptAndForbidsScripts) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // No share was created, so this also shows that the page is served for an unknown id and that
  // the query does not disturb the route.
  auto r = Http(srv->Base(), "GET", "/r/AbCdEf?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  std::string csp = r->Header("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  // A script-src would take the place of default-src for scripts, so its absence is part of what
  // forbids them.
  EXPECT_EQ(csp.find("script-src"), std::string::npos) << csp;
  EXPECT_EQ(r->Header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(r->body.find("tolvek-cli receive \""), std::string::npos);
  EXPECT_NE(r->body.find("#"), std::string::npos);
  // Lowered first, so that "<SCRIPT" or "onLoad" would be found too.
  std::string lower = LowerASCII(r->body);
  // Besides scripts the list bars anything loaded from elsewhere. Even a plain web address in the
  // text of the page would fail here.
  for (const char* bad : {"<script", "javascript:", "onload", "onclick", "onerror", "<iframe", "<img", "<link",
                          "http://", "https://"}) {
    EXPECT_EQ(lower.find(bad), std::string::npos) << bad;
  }
}

TEST(HttpLimits, RateLimitPerAddress) {
  auto srv = StartServer({"-creates-per-minute", "3"});
  ASSERT_TRUE(srv);
  // These use up the whole allowance of 3, so the next create within the same minute is the one
  // refused.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(CreateShare(srv->Base())) << i;
  auto r = Http(srv->Base(), "POST", protocol::kSessionsPath, createBody(R"("maxReceivers":1)"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, R"({"code":"rate-limited"})");
}

TEST(HttpLimits, ShareLimitGivesBusy) {
  auto srv = StartServer({"-max-shares", "2"});
  ASSERT_TRUE(srv);
  ASSERT_TRUE(CreateShare(srv->Base()));
  // Kept for its id and token, which the deletion below needs. Neither share has a connection, yet
  // both count towards the limit.
  auto second = CreateShare(srv->Base());
  ASSERT_TRUE(second);
  auto r = Http(srv->Base(), "POST", protocol::kSessionsPath, createBody(R"("maxReceivers":1)"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"code":"busy"})");
  // A deleted share makes room again.
  ASSERT_TRUE(Http(srv->Base(), "DELETE", protocol::SessionPath(second->id), "",
                   {{"Authorization", "Bearer " + second->token}}));
  // There is no waiting here: the place must be free by the time the delete has been answered.
  EXPECT_TRUE(CreateShare(srv->Base()));
}

TEST(HttpLimits, ConnectionsPerAddress) {
  auto srv = StartServer({"-max-conns-per-addr", "3"});
  ASSERT_TRUE(srv);
  // Five receivers are allowed, more than the three connections per address, so the connection
  // limit is the one that is met.
  auto s = CreateShare(srv->Base(), 5);
  ASSERT_TRUE(s);
  auto a = DialReceiver(srv->Base(), *s);
  auto b = DialReceiver(srv->Base(), *s);
  auto c = DialReceiver(srv->Base(), *s);
  ASSERT_TRUE(a && b && c);
  HttpReply refusal;
  auto d = WsClient::Dial(srv->Base(), protocol::kControlPath, &refusal);
  ASSERT_FALSE(d);
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.body, R"({"code":"too-many-connections"})");
  // Even the health check is refused, since the limit counts connections and not routes.
  auto h = Http(srv->Base(), "GET", "/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 429);
  EXPECT_EQ(h->body, R"({"code":"too-many-connections"})");
  // A closed connection frees its place.
  a->ws->Kill();
  bool ok = false;
  // The server notices the closed connection a little later, so this polls, sleeping 20 ms after
  // each miss, about 2 s over all 100 tries. Two receivers remain, and the health request itself
  // takes the third place.
  for (int i = 0; i < 100 && !ok; i++) {
    auto again = Http(srv->Base(), "GET", "/healthz");
    ok = again && again->status == 200;
    if (!ok) usleep(20000);
  }
  EXPECT_TRUE(ok);
}

TEST(HttpInvite, CodesFromFileAndEnvironment) {
  // mkstemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/tolvek-invites-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server starts. The comment, the blank line and the spaces around beta-2 are
  // there to be skipped or trimmed.
  std::ofstream(path) << "# invitation codes\n\nalpha-1\n  beta-2  \n";
  // Codes from the file and from the environment are both accepted below; neither source replaces
  // the other.
  auto srv = StartServer({"-invite-file", path}, {"TOLVEK_SERVER_INVITES=gamma-3,delta-4"});
  // Removed before the assertion, so that a failed start leaves no file behind. The codes are
  // accepted afterwards all the same, so the server does not go back to the file for each create.
  unlink(path);
  ASSERT_TRUE(srv);
  struct Case {
    std::string invite;
    int status;
  } cases[] = {{"", 403}, {"alpha", 403}, {"alpha-1", 201}, {"beta-2", 201}, {"delta-4", 201}, {"ALPHA-1", 403}};
  // A code must match as a whole and in its exact case: "alpha" and "ALPHA-1" are refused although
  // alpha-1 is valid.
  for (const auto& c : cases) {
    std::string members = R"("maxReceivers":1)";
    // For the empty case the member is left out altogether, which tests a request without an
    // invitation and not one with an empty code.
    if (!c.invite.empty()) members += ",\"invite\":\"" + c.invite + "\"";
    auto r = Http(srv->Base(), "POST", protocol::kSessionsPath, createBody(members));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.invite;
    if (c.status == 403) {
      EXPECT_EQ(r->body, R"({"code":"invite"})");
    }
  }
}

TEST(HttpInvite, NoCodesNoInvitationNeeded) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // With no codes configured, an invitation that is sent anyway is ignored instead of refused.
  EXPECT_TRUE(CreateShare(srv->Base(), 1, false, 0, 7, "anything"));
  EXPECT_TRUE(CreateShare(srv->Base()));
}

TEST(HttpUpgrade, RefusalsAreJson) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  HttpReply refusal;
  // The path is rejected before the handshake, so the client gets an ordinary HTTP answer with a
  // JSON body and no WebSocket.
  auto ws = WsClient::Dial(srv->Base(), "/api/v1/ws/other", &refusal);
  ASSERT_FALSE(ws);
  EXPECT_EQ(refusal.status, 404);
  EXPECT_EQ(refusal.body, R"({"code":"not-found"})");
}

}  // namespace
}  // namespace tolvek::server::testing
