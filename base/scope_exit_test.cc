#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tolvek {
namespace {

// Each way out of a scope runs every guard declared so far, once, the last
// declared first.
TEST(ScopeExit, RunsOnceOnEveryWayOutLastFirst) {
  enum class exit { end, early, thrown };
  struct Case {
    exit how;
    std::string want;
  } cases[] = {
      {exit::end, "ba"},
      {exit::early, "a"},
      {exit::thrown, "ba"},
  };
  for (const auto& c : cases) {
    std::string ran;
    auto scope = [&] {
      ScopeExit a([&] { ran += 'a'; });
      if (c.how == exit::early) return;
      ScopeExit b([&] { ran += 'b'; });
      if (c.how == exit::thrown) throw std::runtime_error("out");
    };
    if (c.how == exit::thrown) {
      EXPECT_THROW(scope(), std::runtime_error);
    } else {
      scope();
    }
    EXPECT_EQ(ran, c.want) << static_cast<int>(c.how);
  }
}

}  // namespace
}  // namespace tolvek
