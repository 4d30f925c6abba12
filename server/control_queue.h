// The outgoing messages of one control connection, bounded in bytes.
//
// A client that does not read must not make the server hold more than the
// budget for it. Signals are the one kind that may be lost (the client
// repeats a request that came to nothing), so they may fill only half of
// the budget and are dropped beyond it; the other half is kept for the
// messages that must arrive (join replies, "peer-joined", "approved",
// presence, "closed"). When one of those does not fit either, the
// connection cannot be served and its owner closes it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace tolvek::server {

class ControlQueue {
 public:
  // What a queued message costs beyond its text: the queue's own entry.
  static constexpr size_t kEntryCost = 64;

  explicit ControlQueue(size_t budget) : budget_(budget) {}

  struct Out {
    std::string json;
    bool last = false;  // the connection ends after it
  };
  enum class Pushed { kQueued, kDropped, kOverflow };

  Pushed Push(std::string json, bool droppable, bool last = false) {
    size_t cost = json.size() + kEntryCost;
    size_t limit = droppable ? budget_ / 2 : budget_;
    if (bytes_ + cost > limit) return droppable ? Pushed::kDropped : Pushed::kOverflow;
    bytes_ += cost;
    q_.push_back({std::move(json), last});
    return Pushed::kQueued;
  }
  bool Empty() const { return q_.empty(); }
  Out Pop() {
    Out o = std::move(q_.front());
    q_.pop_front();
    bytes_ -= o.json.size() + kEntryCost;
    return o;
  }
  size_t Bytes() const { return bytes_; }

 private:
  size_t budget_;
  size_t bytes_ = 0;
  std::deque<Out> q_;
};

}  // namespace tolvek::server
