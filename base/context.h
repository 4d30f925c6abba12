// Context: a shared, cancellable tree node passed first to every blocking
// operation.
//
// A context ends by Cancel (optionally with a cause: an error that says why),
// at its deadline, or when its parent ends. Once ended it stays ended. Err()
// then gives ErrCanceled or ErrDeadlineExceeded; Cause() gives the cause
// passed to Cancel (or the parent's cause), else the same as Err().
//
// Context is a cheap handle: copies refer to the same node, and all methods
// are safe to call from any thread. AfterCancel hooks run exactly once, on
// the thread that ends the context, outside every lock of the context; that
// is how a pending network call gets its socket closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tolvek {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

class Context;

// Removes an AfterCancel hook when destroyed (or on Reset). If the hook is
// running on another thread at that moment, Reset waits until it has returned,
// so the hook never outlives the registration.
class [[nodiscard]] HookRegistration {
 public:
  HookRegistration() = default;
  HookRegistration(HookRegistration&& o) noexcept;
  HookRegistration& operator=(HookRegistration&& o) noexcept;
  HookRegistration(const HookRegistration&) = delete;
  HookRegistration& operator=(const HookRegistration&) = delete;
  ~HookRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  HookRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends with this context, or by its own Cancel.
  Context WithCancel() const;
  // A child that also ends at the given time (or earlier, by this context's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context (and its children). The first call wins; later calls do
  // nothing. An empty cause means plain cancellation.
  void Cancel(const Error& cause = Error()) const;

  bool Done() const;
  // Success while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // Why the context ended: the cause given to Cancel, else Err().
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends; at once, on this thread, when it has
  // already ended. The returned registration removes the hook.
  HookRegistration AfterCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<detail::ContextState> s_;
};

}  // namespace tolvek
