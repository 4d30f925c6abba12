#include "client/testing/tcp_proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

namespace tolvek::client {

namespace {

using ProxyClock = std::chrono::steady_clock;
using Socket = std::intptr_t;

// What one read takes at most.
constexpr size_t kBufferSize = 256 * 1024;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using PollFd = WSAPOLLFD;
constexpr int kShutWrite = SD_SEND;
int lastError() { return WSAGetLastError(); }
bool retryLater(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }
std::string errorText(int e) {
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(e), 0, buf,
                           sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(e) : s;
}
void startSockets() {
  static bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
// Not inherited by the processes that a test starts, so that closing it
// here closes the connection.
Socket newSocket(int family) {
  return Socket(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
Socket acceptSocket(Socket l) {
  SOCKET c = ::accept(SOCKET(l), nullptr, nullptr);
  if (c != INVALID_SOCKET) SetHandleInformation(HANDLE(c), HANDLE_FLAG_INHERIT, 0);
  return Socket(c);
}
void closeSocket(Socket s) { ::closesocket(SOCKET(s)); }
void setNonBlocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(SOCKET(s), FIONBIO, &on);
}
int pollSockets(PollFd* fds, int n, int ms) { return ::WSAPoll(fds, ULONG(n), ms); }
int64_t readSocket(Socket s, char* buf, size_t n) { return ::recv(SOCKET(s), buf, int(n), 0); }
int64_t writeSocket(Socket s, const char* buf, size_t n) { return ::send(SOCKET(s), buf, int(n), 0); }
#else
using PollFd = pollfd;
constexpr int kShutWrite = SHUT_WR;
int lastError() { return errno; }
bool retryLater(int e) { return e == EAGAIN || e == EINTR; }
std::string errorText(int e) { return std::strerror(e); }
void startSockets() {}
Socket newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket acceptSocket(Socket l) { return ::accept4(int(l), nullptr, nullptr, SOCK_CLOEXEC); }
void closeSocket(Socket s) { ::close(int(s)); }
void setNonBlocking(Socket s) { ::fcntl(int(s), F_SETFL, ::fcntl(int(s), F_GETFL) | O_NONBLOCK); }
int pollSockets(PollFd* fds, int n, int ms) { return ::poll(fds, nfds_t(n), ms); }
int64_t readSocket(Socket s, char* buf, size_t n) { return ::read(int(s), buf, n); }
int64_t writeSocket(Socket s, const char* buf, size_t n) { return ::send(int(s), buf, n, MSG_NOSIGNAL); }
#endif

Error sysError(const std::string& what) { return Error::New(what + ": " + errorText(lastError())); }

void setNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setReset(Socket s) {
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// "host:port" or "[v6]:port", numeric only; the address goes to `out`.
Error parseAddress(std::string_view s, sockaddr_storage& out, socklen_t& len) {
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
  out = {};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return Error::New("not a numeric address: " + host);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return Error::New("not a numeric address: " + host);
    }
    len = sizeof *a;
  }
  return Error();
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

}  // namespace

// Tokens for the rate over all connections: refilled with the clock, at
// most a tenth of a second (and at least one buffer) in reserve, so that
// the pace stays even. A reader takes what it may read and gives back what
// the read did not use.
class TcpProxy::RateLimit {
 public:
  explicit RateLimit(int64_t rate)
      : rate_(rate), cap_(std::max<int64_t>(rate / 10, kBufferSize)), tokens_(cap_),
        last_(ProxyClock::now()) {}

  int64_t Take(int64_t want) {
    std::lock_guard<std::mutex> lk(mu_);
    auto now = ProxyClock::now();
    double secs = std::chrono::duration<double>(now - last_).count();
    int64_t add = static_cast<int64_t>(secs * static_cast<double>(rate_));
    if (add > 0) {
      tokens_ = std::min(cap_, tokens_ + add);
      last_ = now;
    }
    int64_t n = std::clamp<int64_t>(tokens_, 0, want);
    tokens_ -= n;
    return n;
  }
  void GiveBack(int64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_ += n;
  }

 private:
  std::mutex mu_;
  const int64_t rate_, cap_;
  int64_t tokens_;
  ProxyClock::time_point last_;
};

TcpProxy::TcpProxy(Options opts) : opts_(std::move(opts)), rng_(opts_.seed) {}

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::string_view target, Options opts) {
  if (opts.minCut < 1 || opts.maxCut < opts.minCut) {
    return Error::New("proxy: the cut points need 1 <= min <= max");
  }
  if (opts.queue < 1) return Error::New("proxy: the queue needs at least 1 byte");
  std::unique_ptr<TcpProxy> p(new TcpProxy(std::move(opts)));
  sockaddr_storage ta{};
  socklen_t tlen = 0;
  if (Error e = parseAddress(target, ta, tlen); !e.ok() || reinterpret_cast<sockaddr_in*>(&ta)->sin_port == 0) {
    return Error::New("proxy: bad target " + std::string(target));
  }
  p->target_.assign(reinterpret_cast<char*>(&ta), reinterpret_cast<char*>(&ta) + tlen);
  sockaddr_storage la{};
  socklen_t llen = 0;
  if (Error e = parseAddress(p->opts_.listen, la, llen); !e.ok()) return Error::New("proxy: " + e.Message());
  startSockets();
  Socket fd = newSocket(la.ss_family);
  if (fd < 0) return sysError("proxy: socket");
#ifndef _WIN32
  // (On Windows this option would let another socket take the port.)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la), llen) != 0 || ::listen(fd, 128) != 0) {
    Error e = sysError("proxy: listen on " + p->opts_.listen);
    closeSocket(fd);
    return e;
  }
  p->listen_ = fd;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  p->address_ = formatAddress(bound);
  if (p->opts_.rate > 0) p->limit_ = std::make_unique<RateLimit>(p->opts_.rate);
  TcpProxy* raw = p.get();
  p->acceptor_ = std::thread([raw] { raw->acceptLoop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listen_ >= 0) closeSocket(listen_);
}

std::string TcpProxy::HostPort() const { return address_; }

std::string TcpProxy::URL(std::string_view scheme) const {
  return std::string(scheme) + "://" + HostPort();
}

void TcpProxy::CutAfter(int64_t bytes, Direction dir, bool reset) {
  std::unique_lock<std::mutex> lk(mu_);
  cutDir_.store(dir);
  cutReset_.store(reset);
  cutAfter_.store(bytes);
  cutGen_.fetch_add(1);
  ruleAcks_ = 0;
  // Every open connection counts from its next byte on once it has taken
  // the rule: wait for that, so that nothing sent after this call escapes
  // the count.
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return ruleAcks_ >= active_; });
}

void TcpProxy::Stall(bool on) {
  std::unique_lock<std::mutex> lk(mu_);
  stalled_.store(on);
  if (on) cv_.wait_for(lk, std::chrono::seconds(2), [&] { return paused_ >= active_; });
}

void TcpProxy::CutAll(bool reset) {
  cutAllReset_.store(reset);
  cutAllGen_.fetch_add(1);
}

void TcpProxy::StallAfter(int64_t bytes, Direction dir) {
  stallDir_.store(dir);
  stallAfter_.store(bytes);
}

int64_t TcpProxy::Forwarded(Direction dir) const {
  int64_t n = 0;
  if (dir & kToServer) n += forwarded_[0].load();
  if (dir & kToClient) n += forwarded_[1].load();
  return n;
}

int64_t TcpProxy::drawCut() {
  std::lock_guard<std::mutex> lk(mu_);
  if (randomCuts_ >= opts_.cuts) return -1;
  std::uniform_int_distribution<int64_t> dist(opts_.minCut, opts_.maxCut);
  return dist(rng_);
}

bool TcpProxy::takeRandomCut(int id, int64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (randomCuts_ >= opts_.cuts) return false;
  randomCuts_++;
  if (opts_.onCut) opts_.onCut(randomCuts_, id, bytes);
  return true;
}

void TcpProxy::acceptLoop() {
  int id = 0;
  // A short poll, so that the destructor's stop is seen soon.
  while (!stop_.load()) {
    PollFd fds[1] = {{decltype(PollFd::fd)(listen_), POLLIN, 0}};
    int n = pollSockets(fds, 1, 20);
    if (n < 0 && retryLater(lastError())) continue;
    if (n < 0) break;
    if (n == 0) continue;
    Socket client = acceptSocket(listen_);
    if (client < 0) continue;
    id = accepted_.fetch_add(1) + 1;
    // Loopback connects at once; a blocking connect keeps this simple.
    auto* ta = reinterpret_cast<const sockaddr*>(target_.data());
    Socket server = newSocket(ta->sa_family);
    if (server < 0 || ::connect(server, ta, static_cast<socklen_t>(target_.size())) != 0) {
      if (opts_.onError) {
        std::string msg = "connection " + std::to_string(id) + ": connect: " + errorText(lastError());
        std::lock_guard<std::mutex> lk(mu_);
        opts_.onError(msg);
      }
      if (server >= 0) closeSocket(server);
      setReset(client);
      closeSocket(client);
      continue;
    }
    setNoDelay(client);
    setNoDelay(server);
    std::lock_guard<std::mutex> lk(mu_);
    active_++;
    conns_.emplace_back([this, id, client, server] {
      pump(id, client, server);
      std::lock_guard<std::mutex> g(mu_);
      active_--;
      cv_.notify_all();
    });
  }
}

// Moves bytes both ways until both sides have ended, a rule cuts the
// connection or the proxy stops. Non-blocking sockets and a short poll, so
// that rule changes take effect within a few milliseconds. Bytes read wait
// in their direction's line until they are due (with a delay) and written.
void TcpProxy::pump(int id, Socket client, Socket server) {
  setNonBlocking(client);
  setNonBlocking(server);
  struct Piece {
    ProxyClock::time_point due;
    std::vector<char> data;
    size_t off = 0;
  };
  struct Half {
    Socket src = -1, dst = -1;
    std::deque<Piece> line;
    int64_t queued = 0;  // bytes in line
    bool eof = false, shut = false;
    int64_t count = 0;   // bytes read
  };
  Half half[2];  // 0: to server, 1: to client
  half[0].src = half[1].dst = client;
  half[1].src = half[0].dst = server;
  const auto delay = ProxyClock::duration(opts_.delay);
  // Without a delay, one buffer in flight per direction, as a plain
  // forwarder has.
  const int64_t cap = opts_.delay.count() > 0 ? opts_.queue : static_cast<int64_t>(kBufferSize);
  std::vector<char> scratch(kBufferSize);
  uint64_t gen = cutAllGen_.load();
  bool reset = false;
  bool paused = false;
  // The cut rule as this connection applies it: counts from base on.
  uint64_t ruleGen = 0;
  int64_t after = -1, base[2] = {0, 0};
  int dir = kBoth;
  bool ruleReset = false;
  // The random cut point, both directions from the start; -1: none.
  int64_t randomAt = drawCut();
  auto refreshRule = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t g = cutGen_.load();
    if (g == ruleGen) return;
    ruleGen = g;
    after = cutAfter_.load();
    dir = cutDir_.load();
    ruleReset = cutReset_.load();
    base[0] = half[0].count;
    base[1] = half[1].count;
    ruleAcks_++;
    cv_.notify_all();
  };
  auto ruleLeft = [&](int d) -> int64_t {  // bytes the CutAfter rule lets this half move; -1: no limit
    if (after < 0) return -1;
    int bit = d == 0 ? kToServer : kToClient;
    if (!(dir & bit)) return -1;
    int64_t used = dir == kBoth ? half[0].count - base[0] + half[1].count - base[1]
                                : half[d].count - base[d];
    return std::max<int64_t>(0, after - used);
  };
  auto randomLeft = [&]() -> int64_t {  // bytes before the random cut; -1: none
    if (randomAt < 0) return -1;
    return std::max<int64_t>(0, randomAt - half[0].count - half[1].count);
  };
  auto limitFor = [&](int d) -> int64_t {  // bytes this half may still move; -1: no limit
    int64_t a = ruleLeft(d), b = randomLeft();
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
  };
  auto heldLeft = [&](int d) -> int64_t {  // bytes this half may move before StallAfter holds it; -1: no limit
    int64_t at = stallAfter_.load();
    int bit = d == 0 ? kToServer : kToClient;
    if (at < 0 || !(stallDir_.load() & bit)) return -1;
    return std::max<int64_t>(0, at - half[d].count);
  };
  auto setPaused = [&](bool on) {
    if (paused == on) return;
    paused = on;
    std::lock_guard<std::mutex> lk(mu_);
    paused_ += on ? 1 : -1;
    cv_.notify_all();
  };

  for (;;) {
    refreshRule();
    if (stop_.load()) break;
    if (cutAllGen_.load() != gen) {
      reset = cutAllReset_.load();
      break;
    }
    // A connection whose limit is used up is cut by the rule that set it,
    // once the bytes read in the directions that the rule counts are
    // through (they may still wait out the delay).
    auto drained = [&](int bits) {
      return (!(bits & kToServer) || half[0].queued == 0) && (!(bits & kToClient) || half[1].queued == 0);
    };
    bool cut = false;
    for (int d = 0; d < 2 && !cut; d++) {
      if (half[d].eof) continue;
      if (ruleLeft(d) == 0 && drained(dir)) {
        cut = true;
        reset = ruleReset;
      } else if (randomLeft() == 0 && drained(kBoth)) {
        if (takeRandomCut(id, half[0].count + half[1].count)) {
          cut = true;
          reset = opts_.resetCuts;
        } else {
          randomAt = -1;  // every random cut is used up: this one goes on
        }
      }
    }
    if (cut) {
      cuts_.fetch_add(1);
      break;
    }
    if (half[0].eof && half[0].queued == 0 && half[1].eof && half[1].queued == 0) break;

    if (stalled_.load()) {
      setPaused(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    setPaused(false);
    auto now = ProxyClock::now();
    auto wake = now + std::chrono::milliseconds(10);
    using Fd = decltype(PollFd::fd);
    PollFd fds[2] = {{Fd(client), 0, 0}, {Fd(server), 0, 0}};
    for (int d = 0; d < 2; d++) {
      Half& h = half[d];
      if (h.queued < cap && !h.eof && heldLeft(d) != 0) fds[d].events |= POLLIN;
      if (!h.line.empty()) {
        if (h.line.front().due <= now) {
          fds[1 - d].events |= POLLOUT;
        } else {
          wake = std::min(wake, h.line.front().due);
        }
      }
    }
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int n = pollSockets(fds, 2, static_cast<int>(std::max<int64_t>(0, waitMs)));
    if (n < 0 && !retryLater(lastError())) break;
    if (n < 0) continue;

    bool failed = false, moved = false;
    for (int d = 0; d < 2 && !failed; d++) {
      Half& h = half[d];
      if (h.queued < cap && !h.eof && (fds[d].revents & (POLLIN | POLLHUP | POLLERR))) {
        int64_t want = std::min<int64_t>(static_cast<int64_t>(scratch.size()), cap - h.queued);
        int64_t limit = limitFor(d);
        int64_t held = heldLeft(d);
        if (limit >= 0) want = std::min(want, limit);
        if (held >= 0) want = std::min(want, held);
        int64_t granted = want;
        if (limit_ && want > 0) granted = limit_->Take(want);
        if (granted > 0) {
          int64_t r = readSocket(h.src, scratch.data(), static_cast<size_t>(granted));
          moved = true;
          if (limit_) limit_->GiveBack(granted - std::max<int64_t>(r, 0));
          if (r > 0) {
            Piece p;
            p.due = ProxyClock::now() + delay;
            p.data.assign(scratch.data(), scratch.data() + r);
            h.line.push_back(std::move(p));
            h.queued += r;
            h.count += r;
            forwarded_[d].fetch_add(r);
          } else if (r == 0) {
            h.eof = true;
          } else if (!retryLater(lastError())) {
            failed = true;
          }
        } else if (want > 0) {
          // Out of rate tokens: wait for the refill rather than spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      now = ProxyClock::now();
      while (!h.line.empty() && h.line.front().due <= now) {
        Piece& p = h.line.front();
        int64_t w = writeSocket(h.dst, p.data.data() + p.off, p.data.size() - p.off);
        if (w < 0 && !retryLater(lastError())) failed = true;
        if (w <= 0) break;
        moved = true;
        p.off += static_cast<size_t>(w);
        h.queued -= w;
        if (p.off < p.data.size()) break;
        h.line.pop_front();
      }
      if (h.eof && h.line.empty() && !h.shut) {
        ::shutdown(h.dst, kShutWrite);
        h.shut = true;
      }
    }
    if (failed) {
      reset = true;
      break;
    }
    // Events that moved nothing (a hang-up seen before its data is
    // wanted): do not spin on them.
    if (n > 0 && !moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  setPaused(false);
  if (reset) {
    setReset(client);
    setReset(server);
  }
  closeSocket(client);
  closeSocket(server);
}

}  // namespace tolvek::client
