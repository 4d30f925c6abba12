/*
 * Speaks RESP2 with a Redis store, making blocking calls out of asynchronous socket operations. A
 * command is encoded as an array of bulk strings and written by a RedisConnection, whose buffer is
 * parsed from the front again after each read until it holds one whole reply. RedisClient lends
 * each call a connection from a locked idle list, so replies cannot mix between threads;
 * RedisSubscription keeps one of its own on a thread. The store's error replies travel as an Error
 * carrying RedisReplyError and do not mark the connection broken, while I/O failures and unusable
 * replies do.
 */
#include "server/redis.h"

#include <charconv>
#include <cstdio>

#include <boost/asio.hpp>
#include <openssl/sha.h>

#include "base/text.h"
#include "server/log.h"

namespace tolvek::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

Error storeError(const std::string& what) { return Error::New("share store: " + what); }

// Accepts only a decimal number that fills the whole of s: "12x", "+5" and a value beyond int64_t
// give false. v may be changed even then, as "12x" leaves 12 in it.
bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Parses the reply at in[pos...]; sets pos past it. 0: needs more, 1: done,
// -1: malformed or beyond the limits (the message in err).
int parseAt(std::string_view in, size_t& pos, const ReplyLimits& lim, size_t depth, RedisValue& out,
            Error& replyErr, std::string& err) {
  auto eol = in.find("\r\n", pos);
  if (eol == std::string_view::npos) {
    // Numeric headers are short, so more than 64 unread bytes without a line end count as
    // malformed. '+' and '-' lines carry free text and may grow until ParseRedisReply applies
    // maxBytes.
    if (in.size() - pos > 64 && in[pos] != '+' && in[pos] != '-') {
      err = "a reply header without its end";
      return -1;
    }
    return 0;
  }
  if (eol == pos) {
    err = "an empty reply line";
    return -1;
  }
  char type = in[pos];
  std::string_view line = in.substr(pos + 1, eol - pos - 1);
  size_t next = eol + 2;
  switch (type) {
    case '+':
      out.kind = RedisValue::Kind::kString;
      out.str = std::string(line);
      pos = next;
      return 1;
    case '-':
      replyErr = Error::Of(RedisReplyError{std::string(line)}, "share store answered: " + LogText(line));
      out = RedisValue();
      pos = next;
      return 1;
    case ':':
      if (!parseInt(line, out.integer)) {
        err = "a malformed integer";
        return -1;
      }
      out.kind = RedisValue::Kind::kInteger;
      pos = next;
      return 1;
    case '$': {
      int64_t n = 0;
      if (!parseInt(line, n) || n < -1) {
        err = "a malformed string length";
        return -1;
      }
      if (n == -1) {
        out = RedisValue();
        pos = next;
        return 1;
      }
      if (static_cast<uint64_t>(n) > lim.maxBulk) {
        err = "a string of " + std::to_string(n) + " bytes";
        return -1;
      }
      size_t len = static_cast<size_t>(n);
      // The string and its closing CRLF must both be in. For "$3\r\nabc\r\n" next is 4 and len 3,
      // so 4 + 3 + 2 = 9 bytes are needed.
      if (in.size() < next + len + 2) return 0;
      if (in.substr(next + len, 2) != "\r\n") {
        err = "a string without its end";
        return -1;
      }
      out.kind = RedisValue::Kind::kString;
      out.str = std::string(in.substr(next, len));
      pos = next + len + 2;
      return 1;
    }
    case '*': {
      int64_t n = 0;
      if (!parseInt(line, n) || n < -1) {
        err = "a malformed array length";
        return -1;
      }
      if (n == -1) {
        out = RedisValue();
        pos = next;
        return 1;
      }
      // depth counts the arrays around this one, so with maxDepth 4 the fifth nested array is
      // refused. This also bounds the recursion.
      if (static_cast<uint64_t>(n) > lim.maxElements || depth >= lim.maxDepth) {
        err = "an array too large or too deep";
        return -1;
      }
      RedisValue arr;
      arr.kind = RedisValue::Kind::kArray;
      // Works on a copy of the position: while an element is incomplete, pos stays at the array's
      // start and the whole array is parsed again once more bytes are in.
      size_t p = next;
      for (int64_t i = 0; i < n; i++) {
        RedisValue el;
        // Each element gets its own error, so the first one is kept and parsing goes on to the
        // array's end; stopping early would leave the other elements to be read as the next reply.
        Error elErr;
        int r = parseAt(in, p, lim, depth + 1, el, elErr, err);
        if (r <= 0) return r;
        // An error inside an array (a script's table) fails the whole reply.
        if (!elErr.ok() && replyErr.ok()) replyErr = elErr;
        arr.elements.push_back(std::move(el));
      }
      out = std::move(arr);
      pos = p;
      return 1;
    }
    default:
      err = "an unknown reply type";
      return -1;
  }
}

}  // namespace

int64_t RedisValue::Int(int64_t fallback) const {
  if (kind == Kind::kInteger) return integer;
  int64_t v = 0;
  if (kind == Kind::kString && parseInt(str, v)) return v;
  return fallback;
}

Result<size_t> ParseRedisReply(std::string_view in, const ReplyLimits& limits, RedisValue& out, Error& replyError) {
  size_t pos = 0;
  std::string err;
  replyError = Error();
  int r = parseAt(in, pos, limits, 0, out, replyError, err);
  if (r < 0) return storeError("unusable reply: " + err);
  if (r == 0) {
    // Reached only while the reply is unfinished, when Read would go on appending to its buffer;
    // this check ends that growth.
    if (in.size() > limits.maxBytes) return storeError("unusable reply: more than " + std::to_string(limits.maxBytes) + " bytes");
    return size_t{0};
  }
  return pos;
}

std::string EncodeRedisCommand(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  // A password in the address stays out of every message.
  std::string shown(url);
  if (auto at = shown.rfind('@'); at != std::string::npos) shown = "redis://...@" + shown.substr(at + 1);
  auto bad = [&](const std::string& why) { return Error::New("invalid share store " + Quote(shown) + ": " + why); };
  if (!url.starts_with(kScheme)) return bad("want redis://HOST:PORT[/DB]");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('@') != std::string_view::npos) return bad("a password in the address is not supported");
  RedisOptions o;
  std::string_view hostPort = rest.substr(0, rest.find('/'));
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && (!parseInt(db, o.db) || o.db < 0 || o.db > 1000000)) return bad("the database is a number");
  }
  std::string_view host = hostPort, port;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address needs its ]");
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("want HOST:PORT");
      port = after.substr(1);
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    // The split is at the last colon, so "::1:6379" leaves "::1" as the host; a colon still in it
    // means an IPv6 address without brackets.
    if (host.find(':') != std::string_view::npos) return bad("put an IPv6 address in brackets");
  }
  if (host.empty()) return bad("the host is missing");
  int64_t p = 0;
  if (!port.empty() && (!parseInt(port, p) || p < 1 || p > 65535)) return bad("the port is a number from 1 to 65535");
  o.host = std::string(host);
  if (!port.empty()) o.port = std::string(port);
  return o;
}

RedisScript::RedisScript(std::string src) : source(std::move(src)) {
  unsigned char md[SHA_DIGEST_LENGTH];
  // Hashes the member, because src has been moved from. The digest must cover exactly the bytes
  // sent with EVAL, or EVALSHA would not find the script the store loaded.
  SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), md);
  static const char* kHex = "0123456789abcdef";
  for (unsigned char c : md) {
    sha1.push_back(kHex[c >> 4]);
    sha1.push_back(kHex[c & 15]);
  }
}

// One TCP connection to the store, driven by its own io_context so that
// every operation can be given a deadline.
class RedisConnection {
 public:
  // Keeps a reference to the options, which must outlive the connection; RedisClient and
  // RedisSubscription both hold them as a member.
  explicit RedisConnection(const RedisOptions& o) : opts_(o), sock_(ioc_) {}

  Error Connect() {
    // Lookup and connecting share this one deadline. A SELECT afterwards goes through Call, which
    // starts fresh time limits for its write and its read.
    auto deadline = SteadyClock::now() + opts_.timeout;
    tcp::resolver resolver(ioc_);
    boost::system::error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
    resolver.async_resolve(opts_.host, opts_.port, [&](boost::system::error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
      done = true;
    });
    if (!runUntil(done, deadline, [&] { resolver.cancel(); })) return storeError("resolving " + opts_.host + " timed out");
    if (ec) return storeError("cannot resolve " + opts_.host + ": " + ec.message());
    done = false;
    asio::async_connect(sock_, results, [&](boost::system::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!runUntil(done, deadline, [&] { close(); })) return storeError("connecting to " + where() + " timed out");
    if (ec) return storeError("cannot connect to " + where() + ": " + ec.message());
    sock_.set_option(tcp::no_delay(true), ec);
    if (opts_.db != 0) {
      auto r = Call({"SELECT", std::to_string(opts_.db)});
      if (!r) return r.error();
    }
    return Error();
  }

  // Writes a command and reads its reply.
  Result<RedisValue> Call(const std::vector<std::string>& args) {
    if (Error e = Write(EncodeRedisCommand(args), SteadyClock::now() + opts_.timeout); !e.ok()) return e;
    return Read(SteadyClock::now() + opts_.timeout);
  }

  Error Write(const std::string& bytes, SteadyClock::time_point deadline) {
    boost::system::error_code ec;
    bool done = false;
    asio::async_write(sock_, asio::buffer(bytes), [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // Part of the command may already be sent, and the store would misread another one after it,
    // so the connection is closed.
    if (!runUntil(done, deadline, [&] { close(); })) return broken("writing to " + where() + " timed out");
    if (ec) return broken("writing to " + where() + ": " + ec.message());
    return Error();
  }

  // Reads one reply. A read that times out gives an error and leaves the
  // connection broken unless `mayTimeOut` (then *timedOut is set and the
  // connection stays usable: nothing was taken from it).
  Result<RedisValue> Read(SteadyClock::time_point deadline, bool mayTimeOut = false, bool* timedOut = nullptr) {
    for (;;) {
      if (!in_.empty()) {
        RedisValue v;
        Error replyErr;
        auto used = ParseRedisReply(in_, limits_, v, replyErr);
        if (!used) {
          broken_ = true;
          close();
          return used.error();
        }
        if (*used > 0) {
          in_.erase(0, *used);
          // The bytes are removed before the error is returned, so the connection stands at the
          // next reply and can go back to the pool.
          if (!replyErr.ok()) return replyErr;
          return v;
        }
      }
      char buf[65536];
      boost::system::error_code ec;
      size_t n = 0;
      bool done = false;
      sock_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t got) {
        ec = e;
        n = got;
        done = true;
      });
      // Only cancels the read and leaves the socket open, because a subscriber's short reads time
      // out regularly and must go on. The deadline covers the whole reply, not each chunk.
      bool inTime = runUntil(done, deadline, [&] {
        boost::system::error_code ig;
        sock_.cancel(ig);
      });
      // Data may arrive just as the read is cancelled; n is then above 0 and the bytes are kept. A
      // partial reply already in in_ also stays for the next Read.
      if (n == 0 && !inTime && mayTimeOut) {
        if (timedOut) *timedOut = true;
        return RedisValue();
      }
      // The answer could still come later and be taken for the reply to the next command, so the
      // connection cannot be reused.
      if (n == 0 && !inTime) return broken("the share store at " + where() + " did not answer in time");
      if (n == 0) {
        return broken("reading from " + where() + ": " + (ec ? ec.message() : std::string("connection closed")));
      }
      in_.append(buf, n);
    }
  }

  bool Broken() const { return broken_; }
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  Error broken(const std::string& what) {
    broken_ = true;
    close();
    return storeError(what);
  }
  std::string where() const { return opts_.host + ":" + opts_.port; }

  // Runs the context until `done`; at the deadline calls `abort` and lets
  // the aborted operation finish. False on the deadline.
  template <class Abort>
  bool runUntil(bool& done, SteadyClock::time_point deadline, Abort abort) {
    // A context that ran out of work stays stopped, and run_one_until would return at once without
    // this restart.
    ioc_.restart();
    while (!done) {
      if (ioc_.run_one_until(deadline) == 0 && !done) {
        abort();
        ioc_.restart();
        // The handler writes to the caller's locals by reference, so it must have run before this
        // returns; left queued, it could later write to a dead stack frame.
        ioc_.run();
        return false;
      }
    }
    return true;
  }

  const RedisOptions& opts_;
  ReplyLimits limits_;
  asio::io_context ioc_{1};
  tcp::socket sock_;
  std::string in_;
  bool broken_ = false;
};

RedisClient::RedisClient(RedisOptions opts) : opts_(std::move(opts)) {}
RedisClient::~RedisClient() = default;

// The lock covers only the idle list and is not held during network traffic. A taken connection
// belongs to this call alone until it is put back.
Result<RedisValue> RedisClient::call(const std::vector<std::string>& args) {
  std::unique_ptr<RedisConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    conn = std::make_unique<RedisConnection>(opts_);
    if (Error e = conn->Connect(); !e.ok()) return e;
  }
  auto r = conn->Call(args);
  if (!conn->Broken()) {
    std::lock_guard lock(mu_);
    // poolSize bounds the idle connections, not those in use: with a size of 8 and 12 calls at
    // once, 12 may be open, but at most 8 are kept.
    if (idle_.size() < opts_.poolSize) idle_.push_back(std::move(conn));
  }
  return r;
}

Result<RedisValue> RedisClient::Command(std::vector<std::string> args) {
  auto start = SteadyClock::now();
  counters_.calls++;
  auto r = call(args);
  // An error reply still proves that the store answered, so its time counts towards micros and it
  // is no entry in errors.
  if (!r && !r.error().As<RedisReplyError>()) {
    counters_.errors++;
  } else {
    counters_.micros += std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
  }
  return r;
}

Result<RedisValue> RedisClient::Eval(const RedisScript& script, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"EVALSHA", script.sha1, std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = Command(cmd);
  if (!r) {
    const auto* re = r.error().As<RedisReplyError>();
    // NOSCRIPT means nothing was run, so sending the script again cannot apply it twice. The
    // fallback is a second Command and counts as a second call.
    if (re && re->text.starts_with("NOSCRIPT")) {
      cmd[0] = "EVAL";
      cmd[1] = script.source;
      return Command(std::move(cmd));
    }
  }
  return r;
}

// ---------------------------------------------------------------- Pub/Sub

namespace {
// The subscriber pings when the store has been quiet this long, and gives
// the connection up when a ping goes unanswered for the options' timeout.
constexpr auto kSubscriberPing = std::chrono::milliseconds(1000);
}  // namespace

RedisSubscription::RedisSubscription(RedisOptions opts, std::string channel,
                                     std::function<void(std::string)> onMessage,
                                     std::function<void(const Error&)> onLost)
    : opts_(std::move(opts)), channel_(std::move(channel)), onMessage_(std::move(onMessage)),
      onLost_(std::move(onLost)) {
  // Started last, when the members run() uses are set up. Either callback may run before the
  // constructor has returned.
  thread_ = std::thread([this] { run(); });
}

RedisSubscription::~RedisSubscription() {
  // Once stop_ is set, a later loss is not reported. A callback must not destroy the subscription,
  // since a thread cannot join itself.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool RedisSubscription::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (state_ == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return state_ == 1;
}

void RedisSubscription::run() {
  RedisConnection conn(opts_);
  auto lost = [&](const Error& e) {
    // Set before the callback, so that WaitReady already sees the loss. Each use of lost ends
    // run(), which keeps onLost_ to one call.
    state_ = 2;
    if (!stop_) onLost_(e);
  };
  if (Error e = conn.Connect(); !e.ok()) return lost(e);
  if (Error e = conn.Write(EncodeRedisCommand({"SUBSCRIBE", channel_}), SteadyClock::now() + opts_.timeout); !e.ok()) {
    return lost(e);
  }
  auto confirm = conn.Read(SteadyClock::now() + opts_.timeout);
  if (!confirm) return lost(confirm.error());
  if (confirm->kind != RedisValue::Kind::kArray || confirm->elements.empty() ||
      confirm->elements[0].str != "subscribe") {
    return lost(storeError("the subscription was not confirmed"));
  }
  state_ = 1;
  auto lastHeard = SteadyClock::now();
  bool pinged = false;
  while (!stop_) {
    // Short reads, so that the destructor is heard within a fifth of a second.
    bool timedOut = false;
    auto r = conn.Read(SteadyClock::now() + std::chrono::milliseconds(200), true, &timedOut);
    if (!r) return lost(r.error());
    auto now = SteadyClock::now();
    if (timedOut) {
      // Both limits count from the last thing heard. With a timeout of 2000 ms, the ping goes out
      // after 1 s of quiet and the loss is declared after 3 s, each when the next short read ends.
      if (pinged && now - lastHeard > kSubscriberPing + opts_.timeout) {
        return lost(storeError("the share store stopped answering"));
      }
      if (!pinged && now - lastHeard > kSubscriberPing) {
        if (Error e = conn.Write(EncodeRedisCommand({"PING"}), now + opts_.timeout); !e.ok()) return lost(e);
        pinged = true;
      }
      continue;
    }
    // Any reply proves the store alive, not only a pong. onMessage_ runs on this thread, so while
    // it works nothing is read and no ping is sent.
    lastHeard = now;
    pinged = false;
    if (r->kind != RedisValue::Kind::kArray || r->elements.size() < 2) continue;
    const std::string& kind = r->elements[0].str;
    if (kind == "message" && r->elements.size() == 3) onMessage_(std::move(r->elements[2].str));
    // "pong" and confirmations need nothing.
  }
}

}  // namespace tolvek::server
