/*
 * Both classes guard their state with mu_ and wait on cv_ with a condition that is checked again
 * after every wake-up.
 */
#include "base/sync.h"

namespace tolvek {

void CompletionGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
}

void CompletionGroup::Done() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void CompletionGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool Signal::Fire() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::Fired() {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

Error Signal::Wait(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fired_) return Error();
  }
  // The callback takes mu_ before notifying, so a cancellation cannot slip in between a waiter's
  // check and its sleep and be missed. It is registered before lk is taken, because it needs the
  // same mutex.
  auto reg = ctx.AfterCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_ || ctx.Done(); });
  // Checked before the context, so a signal that fired wins even if the context has ended too.
  if (fired_) return Error();
  return ctx.Err();
}

}  // namespace tolvek
