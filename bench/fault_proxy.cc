// fault_proxy: a TCP forwarder that cuts connections at random points, for
// the soak and fault runs of bench/soak.sh.
//
//   fault_proxy -target HOST:PORT [-listen HOST:PORT] [-cuts N]
//               [-min-bytes A] [-max-bytes B] [-seed S] [-reset] [-rate R]
//               [-delay MS] [-queue BYTES]
//
// Every accepted connection is forwarded to -target. While cuts are left,
// each new connection draws a cut point between A and B bytes (both
// directions counted together); a connection that carries that many bytes is
// closed on both sides at once, as long as fewer than N connections have
// been cut. With A above what a control channel ever carries, only the bulk
// connections (the relay) are cut. -rate limits the bytes forwarded per
// second over all connections together, to slow a transfer down enough that
// something can happen in its middle. -delay holds every byte for that many
// milliseconds in each direction before passing it on (a round trip of twice
// that), as a long network path would: with it the proxy is an emulated
// link for the benchmarks. -queue bounds the bytes a direction of one
// connection holds (what the link has in flight); once full, the proxy
// stops reading from that side, as a full link does.
//
// Standard output: the listening address as "HOST:PORT" on the first line,
// then one line per cut. Standard error: the seed and a summary when it
// stops (SIGTERM or SIGINT).
//
// One thread, one poll loop, non-blocking sockets: simple enough to trust
// while the code under test is the thing that misbehaves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace {

using tolvek::Error;
using tolvek::Result;
using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 256 * 1024;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string target;
  int64_t cuts = 0;
  int64_t minBytes = 1 << 20;
  int64_t maxBytes = 64 << 20;
  uint64_t seed = 0;
  bool seedGiven = false;
  bool reset = false;
  int64_t rate = 0;  // bytes per second over all connections; 0: no limit
  int64_t delayMs = 0;
  int64_t queue = 256 << 20;  // bytes held per direction of a connection, with -delay
};

constexpr const char* kUsage =
    "Usage: fault_proxy -target HOST:PORT [options]\n"
    "\n"
    "Forwards TCP connections to -target and cuts some of them at random points.\n"
    "Prints its address (HOST:PORT) as the first line, then one line per cut.\n"
    "\n"
    "Options:\n"
    "  -listen HOST:PORT  where to listen (default 127.0.0.1:0, a free port)\n"
    "  -target HOST:PORT  where to forward to (numeric address)\n"
    "  -cuts N            cut at most N connections in all (default 0)\n"
    "  -min-bytes A       a connection is cut after at least A bytes (default 1048576)\n"
    "  -max-bytes B       ... and at most B bytes, both directions together (default 67108864)\n"
    "  -seed S            seed of the cut points (default: from the clock, printed)\n"
    "  -reset             reset the connections (RST) instead of closing them in order\n"
    "  -rate R            forward at most R bytes per second over all connections (default 0: no limit)\n"
    "  -delay MS          hold every byte MS milliseconds in each direction (default 0)\n"
    "  -queue BYTES       with -delay, bytes held at most per direction of a connection\n"
    "                     (default 268435456)\n"
    "  -help              show this help\n";

Result<int64_t> parseCount(std::string_view name, std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Error::New("invalid value \"" + std::string(text) + "\" for " + std::string(name) +
                      ": not a count");
  }
  return v;
}

// Result<Options> with the help request as an empty target.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-help" || a == "--help" || a == "-h") return Options{};
    if (a == "-reset") {
      o.reset = true;
      continue;
    }
    if (i + 1 >= argc) return Error::New("option " + std::string(a) + " needs a value");
    std::string_view v = argv[++i];
    if (a == "-listen") {
      o.listen = v;
    } else if (a == "-target") {
      o.target = v;
    } else if (a == "-cuts" || a == "-min-bytes" || a == "-max-bytes" || a == "-seed" ||
               a == "-rate" || a == "-delay" || a == "-queue") {
      auto n = parseCount(a, v);
      if (!n) return n.error();
      if (a == "-cuts") o.cuts = *n;
      if (a == "-min-bytes") o.minBytes = *n;
      if (a == "-max-bytes") o.maxBytes = *n;
      if (a == "-rate") o.rate = *n;
      if (a == "-delay") o.delayMs = *n;
      if (a == "-queue") o.queue = *n;
      if (a == "-seed") {
        o.seed = static_cast<uint64_t>(*n);
        o.seedGiven = true;
      }
    } else {
      return Error::New("unknown option " + std::string(a));
    }
  }
  if (o.target.empty()) return Error::New("-target is needed");
  if (o.queue < 1) return Error::New("-queue must be at least 1");
  if (o.minBytes < 1 || o.maxBytes < o.minBytes) {
    return Error::New("-min-bytes must be at least 1 and at most -max-bytes");
  }
  return o;
}

// "host:port" or "[v6]:port", numeric only.
Result<sockaddr_storage> parseAddress(std::string_view s, socklen_t& len) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not HOST:PORT: " + std::string(s));
  std::string host(s.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view p = s.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return Error::New("bad port in " + std::string(s));
  }
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return Error::New("not a numeric address: " + host);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return Error::New("not a numeric address: " + host);
    }
    len = sizeof *a;
  }
  return ss;
}

std::string formatAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Bytes read in one go, and when they may be passed on.
struct Piece {
  Clock::time_point due;
  std::vector<char> data;
  size_t off = 0;
};

// One direction of a connection: bytes read from src wait in line (each
// piece until it is due) until they are written to dst.
struct Half {
  int src = -1, dst = -1;
  std::deque<Piece> line;
  int64_t queued = 0;  // bytes in line
  bool eof = false, shut = false;
};

struct Conn {
  int id = 0;
  int client = -1, server = -1;
  Half half[2];           // 0: client to server, 1: server to client
  int64_t carried = 0;    // bytes read from either side
  int64_t cutAt = -1;     // -1: never cut
  bool done = false;
  bool reset = false;     // close with RST
};

volatile sig_atomic_t gStopFd = -1;

void onSignal(int) {
  char c = 0;
  if (gStopFd >= 0) (void)!::write(gStopFd, &c, 1);
}

// Tokens for -rate: refilled with the clock, at most a tenth of a second
// (and at least one buffer) in reserve, so that the pace stays even.
class RateLimit {
 public:
  explicit RateLimit(int64_t rate)
      : rate_(rate), cap_(std::max<int64_t>(rate / 10, kBufferSize)), tokens_(cap_),
        last_(Clock::now()) {}
  bool limited() const { return rate_ > 0; }
  int64_t available() {
    if (!limited()) return INT64_MAX;
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - last_).count();
    int64_t add = static_cast<int64_t>(secs * static_cast<double>(rate_));
    if (add > 0) {
      tokens_ = std::min(cap_, tokens_ + add);
      last_ = now;
    }
    return tokens_;
  }
  void take(int64_t n) {
    if (limited()) tokens_ -= n;
  }

 private:
  int64_t rate_, cap_, tokens_;
  Clock::time_point last_;
};

class Proxy {
 public:
  Proxy(Options o)
      : o_(std::move(o)),
        rng_(o_.seed),
        limit_(o_.rate),
        delay_(std::chrono::milliseconds(o_.delayMs)),
        // Without a delay, one buffer in flight per direction, as a plain
        // forwarder has.
        cap_(o_.delayMs > 0 ? o_.queue : static_cast<int64_t>(kBufferSize)),
        scratch_(kBufferSize) {}

  Error Listen() {
    socklen_t len = 0;
    auto la = parseAddress(o_.listen, len);
    if (!la) return la.error();
    auto ta = parseAddress(o_.target, targetLen_);
    if (!ta) return ta.error();
    target_ = *ta;
    listen_ = ::socket(la->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) return sysError("socket");
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&*la), len) != 0) {
      return sysError("listen on " + o_.listen);
    }
    if (::listen(listen_, 128) != 0) return sysError("listen on " + o_.listen);
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &blen);
    address_ = formatAddress(bound);
    return Error();
  }

  const std::string& Address() const { return address_; }

  // Runs until a byte arrives on stopFd.
  void Run(int stopFd) {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({listen_, POLLIN, 0});
      fds.push_back({stopFd, POLLIN, 0});
      int64_t tokens = limit_.available();
      bool starved = false;
      auto now = Clock::now();
      auto wake = now + std::chrono::seconds(1);
      for (auto& c : conns_) {
        pollfd fc{c->client, 0, 0}, fs{c->server, 0, 0};
        for (int d = 0; d < 2; d++) {
          Half& h = c->half[d];
          pollfd& src = d == 0 ? fc : fs;
          pollfd& dst = d == 0 ? fs : fc;
          if (h.queued < cap_ && !h.eof) {
            if (tokens > 0) {
              src.events |= POLLIN;
            } else {
              starved = true;
            }
          }
          if (!h.line.empty()) {
            if (h.line.front().due <= now) {
              dst.events |= POLLOUT;
            } else {
              wake = std::min(wake, h.line.front().due);
            }
          }
        }
        fds.push_back(fc);
        fds.push_back(fs);
      }
      if (starved) wake = std::min(wake, now + std::chrono::milliseconds(5));
      auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now +
                                                                          std::chrono::microseconds(999));
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(waitMs.count()));
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "fault_proxy: poll: %s\n", std::strerror(errno));
        break;
      }
      if (n < 0) continue;
      if (fds[1].revents) break;
      for (size_t i = 0; i < conns_.size(); i++) {
        service(*conns_[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
      }
      std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
        if (!c->done) return false;
        if (c->reset) {
          setReset(c->client);
          setReset(c->server);
        }
        ::close(c->client);
        ::close(c->server);
        return true;
      });
      if (fds[0].revents & POLLIN) acceptAll();
    }
    for (auto& c : conns_) {
      ::close(c->client);
      ::close(c->server);
    }
    std::fprintf(stderr, "fault_proxy: %d connections, %lld of %lld cuts, %lld bytes forwarded\n",
                 accepted_, static_cast<long long>(cutsDone_), static_cast<long long>(o_.cuts),
                 static_cast<long long>(forwarded_));
  }

 private:
  void acceptAll() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      accepted_++;
      // Loopback connects at once; a blocking connect keeps this simple.
      int server = ::socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target_), targetLen_) != 0) {
        std::fprintf(stderr, "fault_proxy: connection %d: connect to %s: %s\n", accepted_,
                     o_.target.c_str(), std::strerror(errno));
        if (server >= 0) ::close(server);
        setReset(client);
        ::close(client);
        continue;
      }
      setNonBlocking(server);
      setNoDelay(client);
      setNoDelay(server);
      auto c = std::make_unique<Conn>();
      c->id = accepted_;
      c->client = client;
      c->server = server;
      c->half[0].src = client;
      c->half[0].dst = server;
      c->half[1].src = server;
      c->half[1].dst = client;
      if (cutsDone_ < o_.cuts) {
        std::uniform_int_distribution<int64_t> dist(o_.minBytes, o_.maxBytes);
        c->cutAt = dist(rng_);
      }
      conns_.push_back(std::move(c));
    }
  }

  void service(Conn& c, short clientEvents, short serverEvents) {
    // An error or a reset on either socket ends the connection; the other
    // side is reset too, so that it sees the failure.
    if ((clientEvents | serverEvents) & (POLLERR | POLLNVAL)) {
      c.done = c.reset = true;
      return;
    }
    // A connection that reaches its cut point once every cut is used up
    // keeps running.
    if (c.cutAt >= 0 && cutsDone_ >= o_.cuts) c.cutAt = -1;
    for (int d = 0; d < 2 && !c.done; d++) {
      Half& h = c.half[d];
      short srcEv = d == 0 ? clientEvents : serverEvents;
      if (h.queued < cap_ && !h.eof && (srcEv & (POLLIN | POLLHUP | POLLERR))) {
        int64_t want = std::min<int64_t>(static_cast<int64_t>(scratch_.size()), cap_ - h.queued);
        want = std::min(want, limit_.available());
        if (c.cutAt >= 0) want = std::min(want, c.cutAt - c.carried);
        if (want > 0) {
          ssize_t r = ::read(h.src, scratch_.data(), static_cast<size_t>(want));
          if (r > 0) {
            Piece p;
            p.due = Clock::now() + delay_;
            p.data.assign(scratch_.data(), scratch_.data() + r);
            h.line.push_back(std::move(p));
            h.queued += r;
            c.carried += r;
            forwarded_ += r;
            limit_.take(r);
          } else if (r == 0) {
            h.eof = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            c.done = c.reset = true;
            return;
          }
        }
      }
      if (c.cutAt >= 0 && c.carried >= c.cutAt) {
        cutsDone_++;
        c.done = true;
        c.reset = o_.reset;
        std::printf("cut %lld of %lld: connection %d after %lld bytes\n",
                    static_cast<long long>(cutsDone_), static_cast<long long>(o_.cuts), c.id,
                    static_cast<long long>(c.carried));
        std::fflush(stdout);
        return;
      }
      auto now = Clock::now();
      while (!h.line.empty() && h.line.front().due <= now) {
        Piece& p = h.line.front();
        ssize_t w = ::send(h.dst, p.data.data() + p.off, p.data.size() - p.off, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          c.done = c.reset = true;
          return;
        }
        if (w <= 0) break;
        p.off += static_cast<size_t>(w);
        h.queued -= w;
        if (p.off < p.data.size()) break;
        h.line.pop_front();
      }
      if (h.eof && h.line.empty() && !h.shut) {
        ::shutdown(h.dst, SHUT_WR);
        h.shut = true;
      }
    }
    if (c.half[0].shut && c.half[1].shut) c.done = true;
  }

  Options o_;
  std::mt19937_64 rng_;
  RateLimit limit_;
  const Clock::duration delay_;
  const int64_t cap_;           // bytes in line per direction
  std::vector<char> scratch_;   // what one read fills
  int listen_ = -1;
  sockaddr_storage target_{};
  socklen_t targetLen_ = 0;
  std::string address_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int accepted_ = 0;
  int64_t cutsDone_ = 0;
  int64_t forwarded_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "fault_proxy: %s\n%s", o.error().Message().c_str(), kUsage);
    return 2;
  }
  if (o->target.empty()) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!o->seedGiven) {
    o->seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(::getpid()) << 32);
  }
  std::fprintf(stderr, "fault_proxy: seed %llu\n", static_cast<unsigned long long>(o->seed));

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "fault_proxy: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  gStopFd = stop[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Proxy proxy(*o);
  if (Error e = proxy.Listen(); !e.ok()) {
    std::fprintf(stderr, "fault_proxy: %s\n", e.Message().c_str());
    return 1;
  }
  std::printf("%s\n", proxy.Address().c_str());
  std::fflush(stdout);
  proxy.Run(stop[0]);
  return 0;
}
