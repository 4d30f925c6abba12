// Where the relay connections that wait for their other side are held.
//
// A relay pair has two legs, the sender's and the receiver's connection of
// one share and receiver. Nodes that share one directory can pair two legs
// that reached different nodes: the first leg is recorded with the address
// of its node, and the node that gets the second one takes the record and
// links to that node. Taking and recording are one step, so two legs that
// arrive at two nodes at the same moment meet exactly once and never both
// wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tolvek::server {

// A leg waiting on some node.
struct WaitingLeg {
  std::string node;  // HOST:PORT at which that node accepts other nodes
  std::string id;    // the leg's identifier on that node
};

class LegDirectory {
 public:
  virtual ~LegDirectory() = default;

  // In one step: when the other side's leg of `key` waits, takes it out and
  // returns it; otherwise records `self` as the waiting leg of `key` and
  // `side` (0 or 1) for `limit`, replacing one of the same side, and returns
  // nullopt. A record older than its limit counts as absent.
  virtual Result<std::optional<WaitingLeg>> MeetOrWait(const std::string& key, int side, const WaitingLeg& self,
                                                       std::chrono::milliseconds limit) = 0;
  // Takes the record of `key` and `side` out while it is still the leg `id`;
  // false when it is gone (taken, replaced or expired).
  virtual Result<bool> Withdraw(const std::string& key, int side, const std::string& id) = 0;
};

// A directory for the nodes of one process.
std::shared_ptr<LegDirectory> NewMemoryLegDirectory();

}  // namespace tolvek::server
