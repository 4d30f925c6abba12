/*
 * Counts refusals by code and renders the whole metrics page as text. The numbers come from three
 * places: the atomics that other code updates directly, the refusal map behind mu_, and the
 * registry figures, open connections and dropped log lines that the caller passes to Render.
 * Render only reads, so calling it resets nothing. The values are loaded one after another while
 * the server may go on counting, so a page is not a snapshot of a single moment.
 */
#include "server/metrics.h"

#include <sstream>

namespace tolvek::server {

void Metrics::Refused(const std::string& code) {
  std::lock_guard lock(mu_);
  // A code seen for the first time is inserted with 0 and then raised to 1, so codes need no
  // registration.
  refusals_[code]++;
}

int64_t Metrics::Refusals(const std::string& code) {
  std::lock_guard lock(mu_);
  // Looks the code up with find rather than [], which would insert it and make Render list a code
  // that was never refused.
  auto it = refusals_.find(code);
  return it == refusals_.end() ? 0 : it->second;
}

std::string Metrics::Render(const RegistryStats& reg, int64_t openConnections, int64_t logDropped) {
  std::ostringstream out;
  // Writes the three lines of one metric without labels. For tolvek_shares with value 3 these are
  // its HELP line, its TYPE line and "tolvek_shares 3". The value is a whole number, so metrics
  // with fractions or labels are written out by hand further down.
  auto metric = [&](const char* name, const char* type, const char* help, int64_t value) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
        << name << ' ' << value << '\n';
  };
  metric("tolvek_shares", "gauge", "Shares registered now.", reg.shares);
  metric("tolvek_senders_online", "gauge", "Shares whose sender is connected now.", reg.sendersOnline);
  metric("tolvek_receivers", "gauge", "Receivers joined now.", reg.receivers);
  metric("tolvek_shares_created_total", "counter", "Shares created.", sharesCreated.load());
  metric("tolvek_connections", "gauge", "Open TCP connections.", openConnections);
  metric("tolvek_control_connections", "gauge", "Open control channels.", controlConnections.load());
  metric("tolvek_relay_waiting", "gauge", "Relay connections waiting for their other side.",
         relayWaiting.load());
  metric("tolvek_relay_pairs", "gauge", "Relay pairs passing messages now.", relayPairs.load());
  metric("tolvek_relay_bytes_total", "counter", "Message bytes relayed.", relayBytes.load());
  metric("tolvek_relay_messages_total", "counter", "Messages relayed.", relayMessages.load());
  metric("tolvek_relay_cross_node_total", "counter", "Relay pairs joined with their other leg on another node.",
         relayCrossNode.load());
  metric("tolvek_relay_cross_node_bytes_total", "counter", "Message bytes relayed to other nodes.",
         relayCrossNodeBytes.load());
  metric("tolvek_relay_moved_total", "counter", "Relay connections moved to the thread of their other side.",
         relayMoved.load());
  metric("tolvek_relay_one_thread_total", "counter", "Relay pairs whose two connections ran on one thread.",
         relayOneThread.load());
  metric("tolvek_http_requests_total", "counter", "HTTP requests answered.", httpRequests.load());
  metric("tolvek_signals_forwarded_total", "counter", "Receivers' signals passed to their sender.",
         signalsForwarded.load());
  metric("tolvek_signals_dropped_total", "counter",
         "Signals not passed on: receiver not admitted, sender offline, or too large.", signalsDropped.load());
  metric("tolvek_signals_over_budget_total", "counter",
         "Signals dropped because the sender's outgoing queue was over its byte budget.", signalsOverBudget.load());
  metric("tolvek_control_queue_overflows_total", "counter",
         "Control connections closed because a message that must arrive did not fit their queue.",
         controlOverflows.load());
  metric("tolvek_log_lines_dropped_total", "counter", "Log lines dropped: the log queue was full or a write failed.",
         logDropped);
  // Without a store these metrics are left out altogether instead of being shown as 0, so
  // tolvek_store_up at 0 always means a store that is configured but not reachable.
  if (reg.store) {
    metric("tolvek_store_up", "gauge", "Whether the share store is reachable (1) or not (0).", reg.storeUp ? 1 : 0);
    metric("tolvek_store_calls_total", "counter", "Calls to the share store.", reg.storeCalls);
    metric("tolvek_store_errors_total", "counter", "Calls to the share store that failed: unreachable, timed out.",
           reg.storeErrors);
    // Kept in microseconds and shown in seconds, so 2500000 is written as 2.5. The division is
    // done in double; an integer division would lose the fraction.
    out << "# HELP tolvek_store_call_seconds_total Time spent in successful calls to the share store.\n"
           "# TYPE tolvek_store_call_seconds_total counter\n"
           "tolvek_store_call_seconds_total "
        << static_cast<double>(reg.storeMicros) / 1e6 << '\n';
    metric("tolvek_store_cross_node_messages_total", "counter",
           "Control events for this node's connections that another node sent through the store.",
           reg.crossNodeMessages);
  }
  // HELP and TYPE belong to the metric as a whole, so they are written once before the loop and
  // appear even when nothing has been refused yet.
  out << "# HELP tolvek_refusals_total Refusals and closings by code.\n"
         "# TYPE tolvek_refusals_total counter\n";
  // The lock is taken only now because the atomics above do not need it. It keeps Refused from
  // inserting into the map during the loop, and a concurrent Refused waits until Render returns.
  std::lock_guard lock(mu_);
  // The map is sorted by key, so the codes keep the same order from one page to the next.
  for (const auto& [code, n] : refusals_) {
    out << "tolvek_refusals_total{code=\"" << code << "\"} " << n << '\n';
  }
  return out.str();
}

}  // namespace tolvek::server
