// A TCP proxy that puts real network faults between a client and a server:
// a connection cut after a number of bytes, a stalled connection that stops
// moving bytes while staying open (at once, or once it has moved a number of
// bytes), every open connection cut at once, cuts at random points, and an
// emulated link (a delay each way, a rate over all connections, a bound on
// the bytes in flight). Tests drive it through its methods; bench/fault_proxy
// is the same proxy on the command line.
//
// The rules apply to every connection, open ones included. Each connection
// runs on its own thread; the destructor closes everything and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvek::client {

class TcpProxy {
 public:
  enum Direction { kToServer = 1, kToClient = 2, kBoth = 3 };

  struct Options {
    // Where to listen, a numeric "host:port"; port 0 picks a free one.
    std::string listen = "127.0.0.1:0";
    // Every byte waits this long in each direction before it is passed on
    // (a round trip of twice that), as on a long network path.
    std::chrono::milliseconds delay{0};
    // At most this many bytes per second over all connections; 0: no limit.
    int64_t rate = 0;
    // With a delay, the bytes one direction of a connection holds at most
    // (what the link has in flight); once full, the proxy stops reading from
    // that side. Without a delay one buffer is in flight, as in a plain
    // forwarder.
    int64_t queue = 256 << 20;
    // Random cuts: while fewer than `cuts` connections have been cut this
    // way, each new connection draws a cut point between minCut and maxCut
    // bytes (both directions together, from its start) from a generator
    // seeded with `seed`; a connection that reaches its point once every
    // cut is used up goes on. With resetCuts they are reset, not closed.
    int64_t cuts = 0;
    int64_t minCut = 1 << 20;
    int64_t maxCut = 64 << 20;
    uint64_t seed = 0;
    bool resetCuts = false;
    // Called (one call at a time, on a connection's thread) for each random
    // cut: its number from 1, the connection's number from 1 in the order
    // of acceptance, the bytes it carried. Must not call the proxy.
    std::function<void(int64_t cut, int connection, int64_t bytes)> onCut;
    // Called one call at a time, on the accepting thread, with what went
    // wrong with a connection (its target refused it). Must not call the
    // proxy.
    std::function<void(const std::string& message)> onError;
  };

  // Listens where `opts` says and forwards each connection to `target`, a
  // numeric "host:port" ("127.0.0.1:8080", "[::1]:8080").
  static Result<std::unique_ptr<TcpProxy>> Start(std::string_view target, Options opts);
  // On 127.0.0.1 (a free port), with no link emulation and no random cuts.
  static Result<std::unique_ptr<TcpProxy>> Start(std::string_view target) {
    return Start(target, Options{});
  }
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Where clients connect: "127.0.0.1:PORT" (or the address listened on).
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

  // Connections cut by the CutAfter rule and at random points so far.
  int Cuts() const { return cuts_.load(); }

  int Accepted() const { return accepted_.load(); }
  // Bytes forwarded so far over all connections in one direction.
  int64_t Forwarded(Direction dir) const;

 private:
  class RateLimit;
  explicit TcpProxy(Options opts);
  // A socket: a descriptor, or a Windows SOCKET; -1 for none.
  using Socket = std::intptr_t;
  void acceptLoop();
  void pump(int id, Socket client, Socket server);
  // The cut point of a new connection; -1: none.
  int64_t drawCut();
  // Whether a connection at its random cut point is cut (a cut is left).
  bool takeRandomCut(int id, int64_t bytes);

  const Options opts_;
  Socket listen_ = -1;
  std::string address_;  // where clients connect
  std::vector<char> target_;  // the target's sockaddr
  std::unique_ptr<RateLimit> limit_;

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
  std::mt19937_64 rng_;     // the random cut points (mu_)
  int64_t randomCuts_ = 0;  // random cuts done (mu_)
};

}  // namespace tolvek::client
