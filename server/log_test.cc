#include "server/log.h"

#include <gtest/gtest.h>

namespace tolvek::server {
namespace {

TEST(LogText, IdentifiersPlainEverythingElseQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3wgBdmeUqA03YZLa", "3wgBdmeUqA03YZLa"},
      {"peer_-9", "peer_-9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a\nforged line", "\"a\\nforged line\""},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), "\"" + std::string(64, 'x') + "\"..."},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvek::server
