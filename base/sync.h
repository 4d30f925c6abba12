// Small concurrency pieces: completion group, one-shot signal, bounded queue.
// Each is a mutex and a condition variable; waits that can be cut short take
// the Context and wake when it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tolvek {

// Counts running tasks. The starter calls Add before starting each task, the
// task calls Done on every way out, and the starter's Wait returns when none
// is left.
class CompletionGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

// Fires at most once; every waiter wakes when it does.
class Signal {
 public:
  // True for the call that fired it, false for later calls.
  bool Fire();
  bool Fired();
  // Success once fired; the context's error if the context ends first.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A FIFO queue holding at most `capacity` items.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Waits while the queue is full. The context's error if it ends first
  // (the item is then dropped).
  Error Push(const Context& ctx, T item) {
    HookRegistration reg;  // outlives lk: removing the hook must not hold mu_
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.size() >= capacity_) {
      reg = wake(lk, ctx);
      cv_.wait(lk, [&] { return items_.size() < capacity_ || ctx.Done(); });
      if (items_.size() >= capacity_) return ctx.Err();
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Error();
  }

  // Adds without waiting; false when full.
  bool TryPush(T item) {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Waits for an item; the context's error if it ends first.
  Result<T> Pop(const Context& ctx) {
    HookRegistration reg;  // outlives lk: removing the hook must not hold mu_
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) {
      reg = wake(lk, ctx);
      cv_.wait(lk, [&] { return !items_.empty() || ctx.Done(); });
      if (items_.empty()) return ctx.Err();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  // Registers a hook that wakes the waiters when ctx ends. The hook takes
  // mu_, so it is registered with mu_ released; the caller's wait predicate
  // looks at ctx.Done() again under mu_.
  HookRegistration wake(std::unique_lock<std::mutex>& lk, const Context& ctx) {
    lk.unlock();
    auto reg = ctx.AfterCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    lk.lock();
    return reg;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
};

}  // namespace tolvek
