// Test helper: a real redis-server on a free loopback port, in a temporary
// folder, without persistence; stopped (and its folder removed) when the
// object goes. A test process that dies takes its redis-server with it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/testing/files.h"
#include "base/testing/process.h"

namespace tolvek::server::testing {

class RedisProcess {
 public:
  // Fails with a clear message when redis-server is not installed.
  static Result<std::unique_ptr<RedisProcess>> Start();
  ~RedisProcess();

  // redis://127.0.0.1:PORT
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Stops the server (SIGKILL) and starts it again on the same port, empty.
  Error Stop();
  Error Restart();

 private:
  RedisProcess() = default;
  Error spawn();
  TempDir dir_{"tolvek-redis-test."};
  std::string program_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Whether this test run uses the shared store (TOLVEK_TEST_STORE=redis):
// ServerUnderTest then gives every server -store with the run's own
// redis-server, started on first use.
bool SharedStoreRun();
// The run's redis-server; aborts the test process with a message when it
// cannot start, so that a run meant for the store never passes without it.
RedisProcess& SharedStore();

}  // namespace tolvek::server::testing
