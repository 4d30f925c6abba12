// The steps that the server's test files share: starting the suite's
// server inside a test, and a fixture around one server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/testing/test_client.h"

namespace tolvek::server::testing {

// The suite's server started with `args` and `env` (see ServerUnderTest),
// or nullptr after a test failure that says why, for tests that go on with
// ASSERT_TRUE(srv).
inline std::unique_ptr<ServerUnderTest> StartServer(std::vector<std::string> args = {},
                                                    std::vector<std::string> env = {}, bool stderrPipe = false) {
  auto s = ServerUnderTest::Start(std::move(args), std::move(env), stderrPipe);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// One server, started without options before each test; start() replaces
// it with one started with other options.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(std::vector<std::string> args) {
    srv_.reset();
    srv_ = StartServer(std::move(args));
    ASSERT_TRUE(srv_);
  }
  const std::string& base() { return srv_->Base(); }

  std::unique_ptr<ServerUnderTest> srv_;
};

}  // namespace tolvek::server::testing
