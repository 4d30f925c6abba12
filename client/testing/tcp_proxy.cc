#include "client/testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tolvek::client {

namespace {

Error sysError(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string p(s.substr(colon + 1));
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port > 0 && port < 65536;
}

int connectTo(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::string_view target) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  if (!splitHostPort(target, p->targetHost_, p->targetPort_)) {
    return Error::New("proxy: bad target " + std::string(target));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("proxy: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    Error e = sysError("proxy: listen");
    ::close(fd);
    return e;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  p->listen_ = fd;
  p->port_ = ntohs(a.sin_port);
  if (::pipe2(p->wake_, O_CLOEXEC) != 0) return sysError("proxy: pipe");
  TcpProxy* raw = p.get();
  p->acceptor_ = std::thread([raw] { raw->acceptLoop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  stop_.store(true);
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TcpProxy::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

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

void TcpProxy::acceptLoop() {
  pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_.load()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    accepted_.fetch_add(1);
    int server = connectTo(targetHost_, targetPort_);
    if (server < 0) {
      setReset(client);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lk(mu_);
    active_++;
    conns_.emplace_back([this, client, server] {
      pump(client, server);
      std::lock_guard<std::mutex> g(mu_);
      active_--;
      cv_.notify_all();
    });
  }
}

// Moves bytes both ways until both sides have ended, a rule cuts the
// connection or the proxy stops. Non-blocking sockets and a short poll, so
// that rule changes take effect within a few milliseconds.
void TcpProxy::pump(int client, int server) {
  setNonBlocking(client);
  setNonBlocking(server);
  struct Half {
    int src, dst;
    std::vector<char> buf = std::vector<char>(65536);
    size_t len = 0, off = 0;
    bool eof = false, shut = false;
    int64_t count = 0;
  };
  Half half[2] = {{client, server}, {server, client}};  // 0: to server, 1: to client
  uint64_t gen = cutAllGen_.load();
  bool reset = false;
  bool paused = false;
  // The cut rule as this connection applies it: counts from base on.
  uint64_t ruleGen = 0;
  int64_t after = -1, base[2] = {0, 0};
  int dir = kBoth;
  bool ruleReset = false;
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
  auto limitFor = [&](int d) -> int64_t {  // bytes this half may still move; -1: no limit
    if (after < 0) return -1;
    int bit = d == 0 ? kToServer : kToClient;
    if (!(dir & bit)) return -1;
    int64_t used = dir == kBoth ? half[0].count - base[0] + half[1].count - base[1]
                                : half[d].count - base[d];
    return std::max<int64_t>(0, after - used);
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
    bool cut = false;
    for (int d = 0; d < 2; d++) {
      if (limitFor(d) == 0 && half[d].len == 0 && !half[d].eof) cut = true;
    }
    if (cut) {
      cuts_.fetch_add(1);
      reset = ruleReset;
      break;
    }
    if ((half[0].eof && half[0].len == 0 && half[1].eof && half[1].len == 0)) break;

    if (stalled_.load()) {
      setPaused(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    setPaused(false);
    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
    for (int d = 0; d < 2; d++) {
      Half& h = half[d];
      pollfd& src = fds[d];
      pollfd& dst = fds[1 - d];
      if (h.len == 0 && !h.eof && heldLeft(d) != 0) src.events |= POLLIN;
      if (h.len > 0) dst.events |= POLLOUT;
    }
    int n = ::poll(fds, 2, 10);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;

    bool failed = false, moved = false;
    for (int d = 0; d < 2 && !failed; d++) {
      Half& h = half[d];
      if (h.len == 0 && !h.eof && (fds[d].revents & (POLLIN | POLLHUP | POLLERR))) {
        int64_t limit = limitFor(d);
        int64_t held = heldLeft(d);
        size_t want = h.buf.size();
        if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit));
        if (held >= 0) want = std::min<size_t>(want, static_cast<size_t>(held));
        if (want == 0) continue;
        ssize_t r = ::read(h.src, h.buf.data(), want);
        moved = true;
        if (r > 0) {
          h.len = static_cast<size_t>(r);
          h.off = 0;
          h.count += r;
          forwarded_[d].fetch_add(r);
        } else if (r == 0) {
          h.eof = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      if (h.len > 0) {
        ssize_t w = ::send(h.dst, h.buf.data() + h.off, h.len, MSG_NOSIGNAL);
        if (w > 0) {
          moved = true;
          h.off += static_cast<size_t>(w);
          h.len -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      if (h.eof && h.len == 0 && !h.shut) {
        ::shutdown(h.dst, SHUT_WR);
        h.shut = true;
      }
    }
    if (failed) {
      reset = true;
      break;
    }
    // Events that moved nothing (a hang-up seen before its data is
    // wanted): do not spin on them.
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  setPaused(false);
  if (reset) {
    setReset(client);
    setReset(server);
  }
  ::close(client);
  ::close(server);
}

}  // namespace tolvek::client
