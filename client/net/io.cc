#include "client/net/io.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace tolvek::client::io {

boost::asio::io_context& Service() {
  // Never destroyed: the thread outlives main, and handlers still queued at
  // exit keep what they reference.
  static boost::asio::io_context* ctx = [] {
    auto* c = new boost::asio::io_context(1);
    std::thread([c] {
      auto work = boost::asio::make_work_guard(*c);
      try {
        c->run();
      } catch (const std::exception& e) {
        // Handlers report failures as values; an exception here is a bug.
        std::fprintf(stderr, "tolvek: network thread: %s\n", e.what());
        std::abort();
      }
    }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace tolvek::client::io
