// A tolvek cluster for tests, all on 127.0.0.1: Debian's redis-server,
// several tolvek-server nodes that keep their shares in it, and HAProxy in
// front of them with the configuration of bench/cluster/haproxy.cfg.in
// (round robin, one node per request, dead or draining nodes skipped).
//
// Every process can be killed, stopped and started again on its own port,
// so tests can take nodes and the store away under running transfers. The
// balancer hands out nodes strictly in turn; NextIs() advances that turn
// with probe requests whose arrival the nodes' logs show, so that a test can
// choose the node of its next connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/testing/server_process.h"
#include "base/testing/process.h"

namespace tolvek::e2e {

// The programs a cluster needs that are not built here, or an empty string.
std::string MissingClusterTools();

class Cluster {
 public:
  struct Config {
    std::string serverBin;          // tolvek-server
    std::string haproxyTemplate;    // bench/cluster/haproxy.cfg.in
    std::filesystem::path dir;      // work folder (Redis files, the balancer's configuration)
    int nodes = 3;
    std::vector<std::string> nodeArgs;  // more options for every node
  };
  static Result<std::unique_ptr<Cluster>> Start(Config cfg);
  ~Cluster();  // kills whatever still runs
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The balancer: "http://127.0.0.1:PORT" and "127.0.0.1:PORT".
  std::string URL() const { return "http://" + lbHostPort_; }
  const std::string& HostPort() const { return lbHostPort_; }
  int Nodes() const { return static_cast<int>(nodes_.size()); }
  std::string NodeHostPort(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].port); }
  bool NodeRunning(int i) const { return nodes_[i].proc != nullptr; }

  // What node i logged over all its runs; every node's log, each line
  // prefixed with "node I: ".
  std::string NodeLog(int i) const;
  std::string Logs() const;
  // What node i logged in its current run ("" while it is down).
  std::string CurrentLog(int i) const;
  // The nodes whose log has a line that contains `text`.
  std::vector<int> NodesLogging(const std::string& text) const;
  // The one node whose log has a line containing `text`, waiting up to 10 s
  // for it; -1 if none or more than one logged it.
  int NodeLogging(const std::string& text) const;

  // Ends node i at once (SIGKILL), or with SIGTERM and a wait for its end;
  // returns the wait status. Then StartNode runs it again on the same port
  // and waits until its /healthz answers 200 and the balancer uses it again.
  void KillNode(int i);
  int StopNode(int i);
  Error StartNode(int i);
  // The same for the store; StartRedis waits until it answers.
  void StopRedis();
  Error StartRedis();

  // GET `path` from `hostPort`: the status (0 when unreachable) and body.
  static int Get(const std::string& hostPort, const std::string& path, std::string* body = nullptr);

  // One probe request through the balancer: the node that served it, or -1.
  int Probe();
  // Probes until the balancer's next request goes to node i (every node
  // must be up); false if that does not happen within a few rounds.
  bool NextIs(int i);

  // Waits until the balancer sends requests to node i again (its health
  // checks have found it up).
  Error BalancerUses(int i);

  // Wait statuses of the nodes that a StopNode or the end stopped, for
  // checks that none crashed; filled by Shutdown().
  std::vector<std::string> Shutdown();

 private:
  struct Node {
    int port = 0;
    std::unique_ptr<client::ServerProcess> proc;
    std::string pastLogs;  // the logs of the node's earlier runs
  };
  Cluster() = default;
  Error startHaproxy();

  Config cfg_;
  int redisPort_ = 0;
  std::unique_ptr<Process> redis_;
  std::vector<Node> nodes_;
  std::string lbHostPort_;
  std::unique_ptr<Process> haproxy_;
  std::string secret_;
  int probes_ = 0;
  std::vector<std::string> badExits_;
};

}  // namespace tolvek::e2e
