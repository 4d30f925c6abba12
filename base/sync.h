// Small concurrency pieces: completion group and one-shot signal.
// Each is a mutex and a condition variable; waits that can be cut short take
// the Context and wake when it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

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

}  // namespace tolvek
