// The server's settings: every limit and time-out, from the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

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

  int64_t maxConnsPerAddr = 256;   // open connections from one address
  int64_t maxConns = 20000;        // open connections in all
  int64_t createsPerMinute = 30;   // share creations per address per minute
  int64_t tcpBuffer = 0;           // SO_SNDBUF/SO_RCVBUF of every connection; 0: the system's

  std::string inviteFile;            // one invitation code per line
  std::vector<std::string> invites;  // from inviteFile and TOLVEK_SERVER_INVITES
  bool help = false;
};

// Fixed sizes of what clients may send.
constexpr size_t kMaxHttpBody = 16 * 1024;
constexpr size_t kMaxControlMessage = 64 * 1024;
constexpr size_t kMaxSignalData = 16 * 1024;
constexpr size_t kMaxRelayMessage = 2097152;

// Parses argv (without argv[0]). Options take the forms -name value,
// -name=value and --name; boolean options stand alone. Durations are written
// like 90s, 5m, 1h30m or 250ms. Invitation codes are read from -invite-file
// and from the environment variable TOLVEK_SERVER_INVITES (codes separated by
// commas or white space). A failure is a usage error with a message.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// The -help text.
std::string UsageText();

// Parses a duration such as 1h30m, 90s or 250ms; "0" is zero.
Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

}  // namespace tolvek::server
