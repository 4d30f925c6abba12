// The server's own Redis client: RESP2 over TCP, time limits on every call,
// a small pool of connections for commands, Lua scripts by their digest, and
// one subscriber connection on its own thread for Pub/Sub.
//
// Everything a store answers is bounded (ReplyLimits): a hostile or broken
// store gets its connection closed, never unbounded memory. All calls are
// blocking and thread-safe; a call waits at most the options' timeout for
// each of connect, write and read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvek::server {

struct RedisOptions {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  int64_t db = 0;  // SELECTed on every new connection when not 0
  std::chrono::milliseconds timeout{2000};
  size_t poolSize = 8;  // idle connections kept for commands
};

// Parses redis://HOST[:PORT][/DB]; HOST may be a bracketed IPv6 address.
// A password in the address is refused: it would show in every process list.
Result<RedisOptions> ParseRedisURL(std::string_view url);

// One reply. Error replies of the store are not values: a call gives them
// as an Error whose RedisReplyError holds the store's text.
struct RedisValue {
  enum class Kind { kNil, kString, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // simple and bulk strings
  int64_t integer = 0;
  std::vector<RedisValue> elements;

  bool IsNil() const { return kind == Kind::kNil; }
  // The integer, or a string holding one; `fallback` otherwise.
  int64_t Int(int64_t fallback = 0) const;
};

// The store answered the call with an error reply ("ERR ...", "NOSCRIPT ...").
struct RedisReplyError {
  std::string text;
};

// What one reply may hold. Beyond any of these the connection is closed and
// the call fails.
struct ReplyLimits {
  size_t maxBulk = 1 << 20;       // one string
  size_t maxElements = 1 << 16;   // one array
  size_t maxDepth = 4;            // arrays in arrays
  size_t maxBytes = 8 << 20;      // the whole reply as it comes in
};

// Parses one reply from the front of `in`. Returns the bytes it used, 0 when
// `in` holds no whole reply yet, or an error for a malformed or oversized
// one. An error reply gives RedisReplyError.
Result<size_t> ParseRedisReply(std::string_view in, const ReplyLimits& limits, RedisValue& out,
                               Error& replyError);
// The RESP2 array of bulk strings for a command.
std::string EncodeRedisCommand(const std::vector<std::string>& args);

// A Lua script run with EVALSHA, falling back to EVAL (which also loads it)
// when the store does not know it yet, so each store loads it once.
struct RedisScript {
  explicit RedisScript(std::string source);
  std::string source;
  std::string sha1;  // lower-case hex
};

class RedisConnection;

// Counters of a client's calls, for /metrics.
struct RedisCounters {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> errors{0};  // calls that failed: no connection, time-out, bad reply
  std::atomic<int64_t> micros{0};  // total time of the calls that succeeded
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command, e.g. {"SET", key, value, "PX", "5000"}, on a pooled
  // connection (a new one when none is idle). A connection that fails in
  // any way is closed, never reused.
  Result<RedisValue> Command(std::vector<std::string> args);
  // Runs a script with its KEYS and ARGV: EVALSHA, then EVAL on NOSCRIPT.
  Result<RedisValue> Eval(const RedisScript& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);

  const RedisOptions& Options() const { return opts_; }
  RedisCounters& Counters() { return counters_; }

 private:
  Result<RedisValue> call(const std::vector<std::string>& args);

  const RedisOptions opts_;
  RedisCounters counters_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
};

// One SUBSCRIBE connection on its own thread. Messages of `channel` go to
// onMessage in the order the store sent them; when the connection breaks
// or the store stops answering its pings, onLost is called once and the
// thread ends (a new subscription is the way back). Both callbacks run on
// the subscription's thread. The destructor stops and joins it.
class RedisSubscription {
 public:
  RedisSubscription(RedisOptions opts, std::string channel, std::function<void(std::string)> onMessage,
                    std::function<void(const Error&)> onLost);
  ~RedisSubscription();
  RedisSubscription(const RedisSubscription&) = delete;
  RedisSubscription& operator=(const RedisSubscription&) = delete;

  // Blocks until the subscription is confirmed or has failed (then false).
  bool WaitReady(std::chrono::milliseconds timeout);

 private:
  void run();

  const RedisOptions opts_;
  const std::string channel_;
  std::function<void(std::string)> onMessage_;
  std::function<void(const Error&)> onLost_;
  std::atomic<bool> stop_{false};
  std::atomic<int> state_{0};  // 0 connecting, 1 subscribed, 2 lost
  std::thread thread_;
};

}  // namespace tolvek::server
