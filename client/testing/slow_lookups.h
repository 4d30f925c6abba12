// A test seam: every name lookup of "localhost" made with Hook() as the
// beforeLookup of its NetTimings waits until Release or the end of the
// SlowLookups (20 seconds at most), so that a test can cancel or time out an
// opening while it is stuck in the lookup. Lookups of other names are not
// touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/net/net.h"

namespace tolvek::client {

class SlowLookups {
 public:
  SlowLookups() : state_(std::make_shared<state>()) {}
  ~SlowLookups() { Release(); }
  SlowLookups(const SlowLookups&) = delete;
  SlowLookups& operator=(const SlowLookups&) = delete;

  // The hook for NetTimings::beforeLookup. It may outlive the SlowLookups
  // (a lookup's thread runs on after its caller gave up); it then no longer
  // waits.
  std::function<void(const std::string& host)> Hook() const {
    return [s = state_](const std::string& host) {
      if (host != "localhost") return;
      std::unique_lock<std::mutex> lk(s->mu);
      s->started++;
      s->cv.notify_all();
      s->cv.wait_for(lk, std::chrono::seconds(20), [&] { return s->released; });
    };
  }

  // Whether a lookup has begun, waiting for it up to `limit`.
  bool WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->started > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<state> state_;
};

}  // namespace tolvek::client
