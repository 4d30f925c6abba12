// The process's network thread.
//
// One io_context runs on one background thread for the whole process: the
// control channel and the HTTP requests use their sockets only from that
// thread. Engine threads start an operation by posting it there and wait for
// its completion with a Completion. Nothing here may be called from inside a
// handler that then waits: the network thread never blocks. (A relay
// connection can have a loop of its own, run by the thread that uses it;
// see dial.)
#pragma once

#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace tolvek::client::io {

// The network thread's context, started on first use and never stopped.
boost::asio::io_context& Service();

// A one-shot completion that a blocked caller waits on and a handler on the
// network thread finishes. Reusable: Reset before each operation.
class Completion {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = false;
  }
  void Finish() {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }
  bool Finished() {
    std::lock_guard<std::mutex> lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace tolvek::client::io
