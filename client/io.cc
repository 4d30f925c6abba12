#include "client/io.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>

namespace tolvek::client::io {
namespace {

// Stops the network thread when the process exits, before the globals that
// its handlers use (shared error values, OpenSSL's state) are torn down: a
// handler still running at exit would otherwise race with their destructors.
// The io_context itself is never destroyed, so handlers still queued keep
// what they reference.
class stopAtExit {
 public:
  explicit stopAtExit(boost::asio::io_context* c) : ctx_(c) {}
  ~stopAtExit() {
    ctx_->stop();
    std::unique_lock<std::mutex> lk(mu_);
    // Bounded: a handler never blocks for long, and exit must not hang.
    cv_.wait_for(lk, std::chrono::seconds(2), [&] { return done_; });
  }
  void finished() {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  boost::asio::io_context* ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

boost::asio::io_context& Service() {
  // OpenSSL registers its own clean-up at exit when it is first set up; set
  // it up before the guard below so that the guard runs first.
  static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)sslReady;
  static auto* ctx = new boost::asio::io_context(1);
  static stopAtExit guard(ctx);
  static const bool started = [] {
    std::thread([] {
      auto work = boost::asio::make_work_guard(*ctx);
      try {
        ctx->run();
      } catch (const std::exception& e) {
        // Handlers report failures as values; an exception here is a bug.
        std::fprintf(stderr, "tolvek: network thread: %s\n", e.what());
        std::abort();
      }
      guard.finished();
    }).detach();
    return true;
  }();
  (void)started;
  return *ctx;
}

}  // namespace tolvek::client::io
