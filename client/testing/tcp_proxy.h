// A TCP proxy for tests that puts real network faults between a client and
// a server on loopback: a connection cut after a number of bytes, a stalled
// connection that stops moving bytes while staying open (at once, or once it
// has moved a number of bytes), or every open connection cut at once.
//
// The rules apply to every connection, open ones included. Each connection
// runs on its own thread; the destructor closes everything and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvek::client {

class TcpProxy {
 public:
  enum Direction { kToServer = 1, kToClient = 2, kBoth = 3 };

  // Listens on 127.0.0.1 (a free port) and forwards each connection to
  // `target`, a numeric "host:port" ("127.0.0.1:8080", "[::1]:8080").
  static Result<std::unique_ptr<TcpProxy>> Start(std::string_view target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // "127.0.0.1:PORT", where clients connect.
  std::string HostPort() const;
  // scheme "://" HostPort(): a base address through the proxy.
  std::string URL(std::string_view scheme = "http") const;

  // Cuts each connection (closes both of its sockets) once it has forwarded
  // `bytes` more bytes in `dir` (kBoth: both directions together), counted
  // from this call or from the connection's start if it opens later;
  // exactly that many get through. Returns once every open connection
  // applies the rule. With `reset` the sockets are reset instead of closed
  // in order. A negative count removes the rule.
  void CutAfter(int64_t bytes, Direction dir = kBoth, bool reset = false);
  // Stops (or resumes) moving bytes in both directions; the sockets stay
  // open and unread bytes wait in them. Stall returns once every open
  // connection has stopped: nothing written after it gets through.
  void Stall(bool on = true);
  // Cuts every open connection now.
  void CutAll(bool reset = false);
  // Stops moving bytes in `dir` on each connection once that connection has
  // forwarded `bytes` in that direction since it opened (with kBoth, each
  // direction on its own); exactly that many get through and the sockets
  // stay open. Small connections that never reach the count are untouched,
  // so a test can hold a bulk transfer while its control traffic goes on. A
  // negative count removes the rule and lets the held connections go on.
  void StallAfter(int64_t bytes, Direction dir = kToClient);

  // Connections cut by the CutAfter rule so far.
  int Cuts() const { return cuts_.load(); }

  int Accepted() const { return accepted_.load(); }
  // Bytes forwarded so far over all connections in one direction.
  int64_t Forwarded(Direction dir) const;

 private:
  TcpProxy() = default;
  void acceptLoop();
  void pump(int client, int server);

  int listen_ = -1;
  int port_ = 0;
  std::string targetHost_;
  int targetPort_ = 0;
  int wake_[2] = {-1, -1};  // readable once the proxy stops

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cutGen_{0};  // changes with each CutAfter
  std::atomic<int64_t> cutAfter_{-1};
  std::atomic<int> cutDir_{kBoth};
  std::atomic<bool> cutReset_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> cutAllGen_{0};
  std::atomic<bool> cutAllReset_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int64_t> stallAfter_{-1};
  std::atomic<int> stallDir_{kToClient};
  std::atomic<int64_t> forwarded_[2] = {0, 0};

  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  int active_ = 0;  // pumps running (mu_)
  int paused_ = 0;  // pumps that have seen the stall (mu_)
  int ruleAcks_ = 0;  // pumps that have taken the latest cut rule (mu_)
};

}  // namespace tolvek::client
