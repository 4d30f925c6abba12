#include "server/testing/cluster.h"

#include "server/legs.h"
#include "server/options.h"
#include "server/registry.h"

namespace tolvek::server::testing {

Result<std::unique_ptr<TestCluster>> TestCluster::Start(std::vector<std::string> secrets,
                                                        std::vector<std::string> args) {
  std::unique_ptr<TestCluster> c(new TestCluster());
  ClusterState shared{NewMemoryRegistry(ShareLimits{}), NewMemoryLegDirectory()};
  for (const std::string& secret : secrets) {
    std::vector<std::string> a = {"-listen", "127.0.0.1:0", "-cluster-secret", secret};
    a.insert(a.end(), args.begin(), args.end());
    auto opts = ParseOptions(a);
    if (!opts) return opts.error();
    auto node = Server::StartNode(*opts, shared);
    if (!node) return node.error();
    c->bases_.push_back((*node)->BaseURL());
    c->nodes_.push_back(std::move(*node));
  }
  return c;
}

TestCluster::~TestCluster() {
  // Each node ends the shares of the registry as it stops, so that none
  // keeps a connection of a node that is gone.
  while (!nodes_.empty()) nodes_.pop_back();
}

}  // namespace tolvek::server::testing
