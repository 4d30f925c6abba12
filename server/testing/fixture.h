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

// For each i, sizes[i] random bytes from `a` to `b`, then answers[i] bytes
// back from `b` to `a`: every message must arrive whole, in order, as a
// binary message.
inline void ExpectExchanges(WsClient& a, WsClient& b, const std::vector<size_t>& sizes,
                            const std::vector<size_t>& answers) {
  ASSERT_EQ(sizes.size(), answers.size());
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string msg = RandomBytes(sizes[i], static_cast<uint32_t>(i));
    ASSERT_TRUE(a.SendBinary(msg).ok()) << "at " << i;
    auto got = b.Read(10s);
    ASSERT_TRUE(got) << got.error().Message() << " at " << i;
    EXPECT_FALSE(got->text);
    ASSERT_EQ(got->data.size(), sizes[i]);
    EXPECT_TRUE(got->data == msg) << "message " << i << " differs";
    std::string back = RandomBytes(answers[i], 1000 + static_cast<uint32_t>(i));
    ASSERT_TRUE(b.SendBinary(back).ok()) << "at " << i;
    auto echo = a.Read(10s);
    ASSERT_TRUE(echo) << echo.error().Message() << " at " << i;
    EXPECT_FALSE(echo->text);
    EXPECT_TRUE(echo->data == back) << "answer " << i << " differs";
  }
}

}  // namespace tolvek::server::testing
