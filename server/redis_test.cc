/*
 * Exercises the URL and reply parsers on literal inputs, the client against a fake store that
 * misbehaves, and client and subscription against a real store. The parser tests need no network.
 * The fake store listens on a loopback port and holds its connection open, so when it stays silent
 * only the client's time limit can end the call. The real-store tests each start their own store
 * and check what literals cannot show: pooling, the script fallback, recovery after a restart, and
 * message order.
 */
#include "server/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "server/testing/redis_process.h"

namespace tolvek::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RedisURL, Forms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    int64_t db;
  } cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", "6380", 0},
      {"redis://127.0.0.1:6380/3", "127.0.0.1", "6380", 3},
      {"redis://store.example", "store.example", "6379", 0},
      {"redis://[::1]:7000/1", "::1", "7000", 1},
      {"redis://[::1]", "::1", "6379", 0},
      {"redis://h:1/", "h", "1", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRedisURL(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->db, c.db) << c.url;
  }
  const char* errors[] = {
      "127.0.0.1:6379",          "http://h:1",         "redis://",          "redis://:6379",
      "redis://h:0",             "redis://h:65536",    "redis://h:x",       "redis://h:1/x",
      "redis://h:1/-1",          "redis://user:pw@h:1", "redis://::1:6379", "redis://[::1:6379",
  };
  for (const char* e : errors) EXPECT_FALSE(ParseRedisURL(e)) << e;
}

// used is the length of the first reply alone, which is what Read erases from its buffer; a wrong
// count would shift all that follows.
TEST(RedisReply, Parses) {
  ReplyLimits lim;
  struct Case {
    std::string in;
    size_t used;  // 0: needs more
    RedisValue::Kind kind;
    std::string str;
    int64_t integer;
    size_t elements;
  } cases[] = {
      {"+OK\r\n", 5, RedisValue::Kind::kString, "OK", 0, 0},
      {":-42\r\n", 6, RedisValue::Kind::kInteger, "", -42, 0},
      {"$3\r\nabc\r\n", 9, RedisValue::Kind::kString, "abc", 0, 0},
      {"$0\r\n\r\n", 6, RedisValue::Kind::kString, "", 0, 0},
      {"$-1\r\n", 5, RedisValue::Kind::kNil, "", 0, 0},
      {"*2\r\n$1\r\na\r\n:1\r\n", 15, RedisValue::Kind::kArray, "", 0, 2},
      {"*0\r\n", 4, RedisValue::Kind::kArray, "", 0, 0},
      {"$3\r\nabc\r\n+next\r\n", 9, RedisValue::Kind::kString, "abc", 0, 0},  // only the first
      {"$3\r\nab", 0, RedisValue::Kind::kNil, "", 0, 0},
      {"*2\r\n$1\r\na\r\n", 0, RedisValue::Kind::kNil, "", 0, 0},
      {"+OK", 0, RedisValue::Kind::kNil, "", 0, 0},
  };
  for (const auto& c : cases) {
    RedisValue v;
    Error replyErr;
    auto used = ParseRedisReply(c.in, lim, v, replyErr);
    ASSERT_TRUE(used) << c.in << ": " << used.error().Message();
    EXPECT_EQ(*used, c.used) << c.in;
    EXPECT_TRUE(replyErr.ok()) << c.in;
    // The value is not compared for an unfinished reply, since it has no meaning until used is
    // above 0.
    if (c.used == 0) continue;
    EXPECT_EQ(v.kind, c.kind) << c.in;
    EXPECT_EQ(v.str, c.str) << c.in;
    EXPECT_EQ(v.integer, c.integer) << c.in;
    EXPECT_EQ(v.elements.size(), c.elements) << c.in;
  }
  // An error reply, alone or inside a script's table.
  for (std::string in : {"-NOSCRIPT No matching script\r\n", "*2\r\n:1\r\n-ERR bad\r\n"}) {
    RedisValue v;
    Error replyErr;
    auto used = ParseRedisReply(in, lim, v, replyErr);
    // The whole input must be used even though the reply is an error; otherwise the rest of the
    // array would be left in the stream.
    ASSERT_TRUE(used && *used == in.size()) << in;
    ASSERT_NE(replyErr.As<RedisReplyError>(), nullptr) << in;
  }
}

// The limits are far below the defaults so that short inputs cross them. With maxDepth 2 the third
// nested array fails. The '+' line of 101 bytes is exempt from the header length check and fails
// on maxBytes instead.
TEST(RedisReply, RefusesWhatIsMalformedOrTooLarge) {
  ReplyLimits lim;
  lim.maxBulk = 16;
  lim.maxElements = 4;
  lim.maxDepth = 2;
  lim.maxBytes = 64;
  const std::string bad[] = {
      "$17\r\n",                      // a string beyond maxBulk, refused before it comes
      "$99999999999999999999\r\n",    // a length that does not fit
      "*5\r\n",                       // more elements than maxElements
      "*1\r\n*1\r\n*1\r\n:1\r\n",     // deeper than maxDepth
      "$3\r\nabcd\r\n",               // a string without its end
      ":12x\r\n", "?what\r\n", "\r\n", "$-2\r\n",
      ":" + std::string(100, '1'),    // a header that never ends
      "+" + std::string(100, 'x'),    // a simple string beyond maxBytes
  };
  for (const auto& in : bad) {
    RedisValue v;
    Error replyErr;
    EXPECT_FALSE(ParseRedisReply(in, lim, v, replyErr)) << in;
  }
}

// A store that accepts and then misbehaves in one way.
class FakeStore {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
  // client can connect at once. One connection is served: it waits for the first bytes, answers,
  // then stays open until stop_.
  explicit FakeStore(std::string answer) : answer_(std::move(answer)), acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto sock = acc_.accept(ec);
      if (ec) return;
      char buf[256];
      sock.read_some(asio::buffer(buf), ec);
      if (!answer_.empty()) asio::write(sock, asio::buffer(answer_), ec);
      while (!stop_) std::this_thread::sleep_for(10ms);
    });
  }
  ~FakeStore() {
    stop_ = true;
    boost::system::error_code ec;
    acc_.close(ec);
    thread_.join();
  }
  std::string Port() const { return std::to_string(acc_.local_endpoint().port()); }

 private:
  using tcp = boost::asio::ip::tcp;
  std::string answer_;
  boost::asio::io_context ioc_;
  tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The last three answers are refused by their content: the length beyond maxBulk, the unknown type
// and the header without an end. Only the silent store uses up the 300 ms.
TEST(RedisClient, HostileOrSilentStoreFailsTheCallInTime) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"silent", ""},
      {"huge string", "$999999999\r\n"},
      {"garbage", "hello there\r\n"},
      {"endless header", std::string(4096, '*')},
  };
  for (const auto& c : cases) {
    FakeStore fake(c.answer);
    RedisOptions o;
    o.port = fake.Port();
    o.timeout = 300ms;
    RedisClient client(o);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Command({"PING"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r) << c.name;
    EXPECT_LT(took, 5s) << c.name;  // bounded by the time limit, not by the store
    EXPECT_EQ(client.Counters().errors.load(), 1) << c.name;
  }
}

TEST(RedisClient, NothingListeningFailsAtOnce) {
  RedisOptions o;
  o.port = "1";
  RedisClient client(o);
  auto r = client.Command({"PING"});
  ASSERT_FALSE(r);
  // Tells a refused connection from a time-out, whose message says "connecting to" instead.
  EXPECT_NE(r.error().Message().find("cannot connect"), std::string::npos) << r.error().Message();
}

TEST(RedisClient, CommandsScriptsAndSelectOnARealStore) {
  auto store = testing::RedisProcess::Start();
  ASSERT_TRUE(store) << store.error().Message();
  auto o = ParseRedisURL((*store)->URL() + "/2");
  ASSERT_TRUE(o);
  RedisClient client(*o);
  // The length is given because the value holds a NUL, at which a plain literal would end.
  auto set = client.Command({"SET", "k", std::string("a\0b\r\n", 5)});
  ASSERT_TRUE(set) << set.error().Message();
  auto got = client.Command({"GET", "k"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str, std::string("a\0b\r\n", 5));  // binary-safe
  // SELECT 2 on connect: database 0 does not have the key.
  RedisOptions db0 = *o;
  db0.db = 0;
  RedisClient other(db0);
  auto none = other.Command({"GET", "k"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsNil());
  // An error reply is a RedisReplyError, and the connection stays usable.
  auto wrong = client.Command({"INCR", "k"});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().As<RedisReplyError>(), nullptr);
  EXPECT_TRUE(client.Command({"PING"}));
  // The first run falls back to EVAL, later ones find the script by digest.
  RedisScript add("return tonumber(ARGV[1]) + redis.call('INCR', KEYS[1])");
  // INCR yields 1, 2 and 3 and the script adds 10, so the results are 11, 12 and 13; a script run
  // twice by the fallback would skip a number.
  for (int i = 1; i <= 3; i++) {
    auto r = client.Eval(add, {"n"}, {"10"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Int(), 10 + i);
  }
  auto info = client.Command({"SCRIPT", "EXISTS", add.sha1});
  ASSERT_TRUE(info && info->elements.size() == 1);
  EXPECT_EQ(info->elements[0].Int(), 1);
  // A store that went away fails the call; a new one serves the next.
  ASSERT_TRUE((*store)->Restart().ok());
  bool recovered = false;
  // The idle connection still belongs to the store before the restart, so the first PING may fail;
  // that drops it, and a later try connects anew.
  for (int i = 0; i < 3 && !recovered; i++) recovered = static_cast<bool>(client.Command({"PING"}));
  EXPECT_TRUE(recovered);
  auto again = client.Eval(add, {"n"}, {"10"});  // the new store has no scripts yet
  ASSERT_TRUE(again) << again.error().Message();
  // 11 means the counter began again at 1: the restarted store kept no data.
  EXPECT_EQ(again->Int(), 11);
}

TEST(RedisClient, ManyThreadsShareThePool) {
  auto store = testing::RedisProcess::Start();
  ASSERT_TRUE(store) << store.error().Message();
  auto o = ParseRedisURL((*store)->URL());
  ASSERT_TRUE(o);
  o->poolSize = 3;
  RedisClient client(*o);
  constexpr int kThreads = 12, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string key = "t" + std::to_string(t);
      for (int i = 0; i < kEach; i++) {
        // Mixed sizes, so that replies span several reads.
        std::string value(static_cast<size_t>((i * 7919) % 70000), static_cast<char>('a' + t));
        // Each thread has its own key and letter, so a reply handed to the wrong thread shows up
        // as a wrong value. Sizes run from 0 to beyond Read's 65536-byte buffer: i = 26 gives
        // 65894.
        auto s = client.Command({"SET", key, value});
        auto g = client.Command({"GET", key});
        if (!s || !g || g->str != value) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client.Counters().errors.load(), 0);
}

TEST(RedisSubscription, DeliversInOrderAndReportsTheLoss) {
  auto store = testing::RedisProcess::Start();
  ASSERT_TRUE(store) << store.error().Message();
  auto o = ParseRedisURL((*store)->URL());
  ASSERT_TRUE(o);
  o->timeout = 500ms;
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> lost{false};
  // mu, got and lost are declared before sub, so they outlive its thread, which may use them until
  // the destructor has joined it.
  RedisSubscription sub(*o, "ch", [&](std::string m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  }, [&](const Error&) { lost = true; });
  // Must come before publishing: Pub/Sub does not keep messages for a subscriber that arrives
  // later.
  ASSERT_TRUE(sub.WaitReady(2s));
  RedisClient client(*o);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(client.Command({"PUBLISH", "ch", std::to_string(i)}));
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(mu);
      if (got.size() == 100) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
  }
  EXPECT_FALSE(lost);
  (void)(*store)->Stop();
  // Waits up to 3 s. A closed connection is noticed by the next read; a silent one would take the
  // 1 s of quiet plus the 500 ms timeout.
  for (int i = 0; i < 300 && !lost; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace tolvek::server
