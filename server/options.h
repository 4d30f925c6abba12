// The server's settings: every limit and time-out, from the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/wire.h"

namespace tolvek::server {

using Duration = std::chrono::milliseconds;

struct Options {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 picks a free port
  std::string tlsCert;                    // PEM certificate chain; with tlsKey, serve https/wss
  std::string tlsKey;                     // PEM private key
  int threads = 0;                        // network threads; 0: one per processor

  Duration defaultTTL = std::chrono::hours(24);   // lifetime of a share that asks for 0
  Duration maxTTL = std::chrono::hours(24 * 7);   // longer requests are shortened to this
  int64_t maxReceivers = 100;                     // cap on a share's receivers at the same time
  int64_t maxShares = 10000;                      // shares at the same time ("busy" beyond)
  Duration senderGrace = std::chrono::minutes(5); // a share whose sender stays away this long ends

  Duration greetingTimeout = std::chrono::seconds(10);  // first message of a WebSocket
  Duration controlIdle = std::chrono::seconds(90);      // silence that ends a control connection
  Duration relayTimeout = std::chrono::seconds(30);     // wait for the other side of a relay
  Duration relayIdle = std::chrono::minutes(5);         // silence that ends a relay pair
  Duration drainGrace = std::chrono::seconds(30);       // running relays' time after SIGTERM
  Duration httpTimeout = std::chrono::seconds(30);      // one HTTP request, and keep-alive idle

  // Limits by source. A prefix is an IPv4 /ipv4Prefix or IPv6 /ipv6Prefix
  // network; each limit is checked per address, then per prefix, and the
  // global cap comes last.
  int64_t maxConnsPerAddr = 256;         // open connections from one address
  int64_t maxConnsPerPrefix = 1024;      // open connections from one prefix
  int64_t maxConns = 20000;              // open connections in all
  int64_t createsPerMinute = 30;         // share creations per address per minute
  int64_t createsPerMinutePerPrefix = 120;
  int64_t maxPendingPerAddr = 50;        // shares without a connected sender, per address
  int64_t maxPendingPerPrefix = 200;     // ... per prefix
  int64_t ipv4Prefix = 24;
  int64_t ipv6Prefix = 64;
  std::string trustedProxies;            // addresses or networks whose X-Forwarded-For is believed
  int64_t tcpBuffer = 0;                 // SO_SNDBUF/SO_RCVBUF of every connection; 0: the system's
  int64_t controlQueueBytes = 256 * 1024;  // outgoing queue of one control connection
  int64_t controlReadRate = 64 * 1024;     // bytes a second read from one control connection; 0: no limit
  int64_t logBuffer = 1 << 20;           // log lines waiting for standard error, in bytes

  // Nodes of one cluster: the secret with which they authenticate each
  // other, and the address at which the others reach this node (empty: the
  // listening address).
  std::string clusterSecret;
  std::string advertise;

  // redis://HOST:PORT[/DB]: the shares live there, shared by every node
  // that names it; empty: in this process's memory. Also TOLVEK_SERVER_STORE.
  std::string store;

  std::string inviteFile;            // one invitation code per line
  std::vector<std::string> invites;  // from inviteFile and TOLVEK_SERVER_INVITES
  bool help = false;
};

// Fixed sizes of what clients may send, besides the control and relay
// message limits of protocol/wire.h.
constexpr size_t kMaxHttpBody = 16 * 1024;
constexpr size_t kMaxSignalData = 16 * 1024;
// What one relay connection may hold of messages on their way: the buffers
// of the direction it reads.
constexpr int64_t kRelayConnectionBytes = 2 * 260 * 1024;
// The shortest cluster secret accepted.
constexpr size_t kMinClusterSecret = 32;

// Parses argv (without argv[0]) with the programs' option parser
// (base/flags.h): -name value, -name=value, --name; switches stand alone or
// take =value; durations like 90s, 1h30m or 250ms. "-h" is the help request
// as "-help" is. Invitation codes are read from -invite-file and from the
// environment variable TOLVEK_SERVER_INVITES (codes separated by commas or
// white space). The cluster secret comes from -cluster-secret or, when that is
// not given, from TOLVEK_CLUSTER_SECRET. A failure is a usage error with a
// message.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// Splits HOST:PORT; HOST may be a bracketed IPv6 address (given without its
// brackets) or empty. False when there is no port.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port);

// The -help text: the option listing of the parser, the environment, and
// MemoryText at its end.
std::string UsageText();
// How the limits bound the server's memory, with the defaults' figures.
std::string MemoryText();

}  // namespace tolvek::server
