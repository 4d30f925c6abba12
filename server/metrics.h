// Counters for GET /metrics, in the Prometheus text format. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "server/registry.h"

namespace tolvek::server {

class Metrics {
 public:
  std::atomic<int64_t> relayPairs{0};        // pairs passing messages now
  std::atomic<int64_t> relayWaiting{0};      // relay connections waiting for their other side
  std::atomic<int64_t> relayBytes{0};        // message bytes passed on, both directions
  std::atomic<int64_t> relayMessages{0};
  std::atomic<int64_t> relayCrossNode{0};       // pairs joined with a leg on another node
  std::atomic<int64_t> relayCrossNodeBytes{0};  // message bytes passed to other nodes
  std::atomic<int64_t> relayMoved{0};      // connections moved to their other side's thread
  std::atomic<int64_t> relayOneThread{0};  // pairs whose two connections ran on one thread
  std::atomic<int64_t> controlConnections{0};
  std::atomic<int64_t> sharesCreated{0};
  std::atomic<int64_t> httpRequests{0};
  std::atomic<int64_t> signalsForwarded{0};
  std::atomic<int64_t> signalsDropped{0};  // from receivers not admitted, or with the sender away
  std::atomic<int64_t> signalsOverBudget{0};  // the sender's outgoing queue had no room
  std::atomic<int64_t> controlOverflows{0};   // connections closed: a message that must arrive did not fit

  void Refused(const std::string& code);
  int64_t Refusals(const std::string& code);
  std::string Render(const RegistryStats& reg, int64_t openConnections, int64_t logDropped);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> refusals_;
};

}  // namespace tolvek::server
