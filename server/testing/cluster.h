// Nodes of one cluster in the test process: in-process servers on
// 127.0.0.1 that share one registry and one leg directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/server.h"

namespace tolvek::server::testing {

inline constexpr const char* kTestClusterSecret = "cluster-secret-of-the-tests-0123456789";

class TestCluster {
 public:
  // One node for each entry of `secrets` (its cluster secret), each started
  // with `args` besides -listen 127.0.0.1:0 and the secret.
  static Result<std::unique_ptr<TestCluster>> Start(std::vector<std::string> secrets,
                                                    std::vector<std::string> args = {});
  ~TestCluster();

  const std::string& Base(size_t node) const { return bases_[node]; }
  const std::vector<std::string>& Bases() const { return bases_; }

 private:
  TestCluster() = default;
  std::vector<std::unique_ptr<Server>> nodes_;
  std::vector<std::string> bases_;
};

}  // namespace tolvek::server::testing
