// tolvek-server as an object: listens, serves until drained, then stops.
// Used by main.cc and by tests that run a server in the same process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "server/options.h"

namespace tolvek::server {

class Registry;
class LegDirectory;

// What the nodes of one cluster share: the shares and the waiting relay
// legs.
struct ClusterState {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<LegDirectory> legs;
};

class Server {
 public:
  // Binds the listening socket and starts the network threads. With
  // `handleSignals`, the first SIGTERM or SIGINT starts a drain and a second
  // one ends it at once.
  static Result<std::unique_ptr<Server>> Start(const Options& opts, bool handleSignals);
  // A node of a cluster whose state lives in this process (tests run
  // several in one process this way); needs opts.clusterSecret. The node
  // ends every share of `shared` when it stops.
  static Result<std::unique_ptr<Server>> StartNode(const Options& opts, ClusterState shared);
  ~Server();

  // The base address clients use: http://HOST:PORT or https://HOST:PORT.
  const std::string& BaseURL() const;

  // Starts a graceful drain (thread-safe, idempotent): new shares are refused
  // with "closed", running relays get the drain grace period, then every
  // connection is closed and Wait returns.
  void Drain();
  // Blocks until the server has stopped; returns the process's exit code.
  int Wait();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<Server>> start(const Options& opts, bool handleSignals, ClusterState shared);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvek::server
