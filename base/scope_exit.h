// Work that must happen on every way out of a scope.
#pragma once

#include <utility>

namespace tolvek {

// Calls f once when it goes out of scope, whether by falling off the end,
// return, break or an exception. It is neither copied nor moved, so f runs
// exactly once; guards in one scope run in the reverse order of their
// declarations.
//
//   ScopeExit closeReader([&] { (void)rd->Close(); });
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace tolvek
