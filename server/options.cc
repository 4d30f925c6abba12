/*
 * Turns command-line arguments, environment variables and an invitation file into one checked
 * Options, and builds the help text from the same option table. ParseOptions binds a CommandLine
 * to a fresh Options, lets the FlagSet parse into it, and calls Finish, which carries over the
 * values that the CommandLine holds back. Only then do the rules between options, the environment
 * and the file have their turn. The first check that fails ends the parse with a usage error.
 * UsageText binds the table to an untouched Options, so the listing shows the defaults of the
 * struct.
 */
#include "server/options.h"

#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/flags.h"
#include "base/text.h"
#include "server/limits.h"
#include "server/redis.h"

namespace tolvek::server {
namespace {

Error usage(std::string msg) { return NewUsageError(std::move(msg)); }

// The options as the command line sets them. The parser reads durations in
// nanoseconds and -threads as a 64-bit number; Finish checks what their
// types leave open and carries them over into the Options.
class CommandLine {
 public:
  // Binds every option to its field of o, whose values are the defaults.
  explicit CommandLine(Options& o) : o_(o), threads_(o.threads) {
    text(&o.listen, "listen", "address to listen on, HOST:PORT (port 0 picks a free port)");
    text(&o.tlsCert, "tls-cert", "PEM certificate chain; with -tls-key the server speaks https and wss");
    text(&o.tlsKey, "tls-key", "PEM private key of -tls-cert");
    // Goes through threads_ because the field in Options is an int. As an entry of numbers_ it
    // still gets the check for negative values in Finish.
    number(&threads_, "threads", "network threads (0: one per processor)");
    time(&o.defaultTTL, "default-ttl", "lifetime of a share that asks for none");
    time(&o.maxTTL, "max-ttl", "longest lifetime of a share; longer requests are shortened");
    number(&o.maxReceivers, "max-receivers",
           "most receivers of one share at the same time; larger requests are lowered");
    number(&o.maxShares, "max-shares", "most shares at the same time");
    time(&o.senderGrace, "sender-grace", "a share whose sender stays offline this long ends");
    time(&o.greetingTimeout, "greeting-timeout", "time for a WebSocket's first message");
    time(&o.controlIdle, "control-idle", "a control connection silent this long is closed");
    time(&o.relayTimeout, "relay-timeout", "how long one side of a relay waits for the other");
    time(&o.relayIdle, "relay-idle", "a relay pair silent this long is closed");
    time(&o.drainGrace, "drain-grace", "after SIGTERM or SIGINT, how long running relays may finish");
    time(&o.httpTimeout, "http-timeout", "time limit of one HTTP request and of an idle HTTP connection");
    number(&o.maxConnsPerAddr, "max-conns-per-addr", "most open connections from one address");
    number(&o.maxConnsPerPrefix, "max-conns-per-prefix",
           "most open connections from one network prefix (see -ipv4-prefix)");
    number(&o.maxConns, "max-conns", "most open connections in all");
    number(&o.createsPerMinute, "creates-per-minute", "share creations allowed per address per minute");
    number(&o.createsPerMinutePerPrefix, "creates-per-minute-per-prefix",
           "share creations allowed per network prefix per minute");
    number(&o.maxPendingPerAddr, "max-pending-per-addr",
           "most shares whose sender is not connected, created from one address (\"busy\" beyond)");
    number(&o.maxPendingPerPrefix, "max-pending-per-prefix",
           "most shares whose sender is not connected, created from one network prefix");
    number(&o.ipv4Prefix, "ipv4-prefix", "length of the IPv4 network prefix that the per-prefix limits count by");
    number(&o.ipv6Prefix, "ipv6-prefix", "length of the IPv6 network prefix that the per-prefix limits count by");
    text(&o.trustedProxies, "trusted-proxies",
         "reverse proxies, as addresses or networks separated by commas (10.0.0.1,10.1.0.0/16); only for "
         "connections from them the client's address is taken from X-Forwarded-For");
    number(&o.tcpBuffer, "tcp-buffer",
           "send and receive buffer of every connection in bytes (0: the system's, which tunes itself)");
    number(&o.controlQueueBytes, "control-queue-bytes",
           "outgoing queue of one control connection in bytes; signals use at most half of it and are dropped "
           "beyond, other messages that do not fit close the connection");
    number(&o.controlReadRate, "control-read-rate",
           "bytes a second read from one control connection after a burst of four seconds' worth; a client "
           "that sends more is read more slowly (0: no limit)");
    number(&o.logBuffer, "log-buffer",
           "log text waiting for standard error in bytes; lines beyond are dropped and counted");
    text(&o.store, "store",
         "where the shares live, redis://HOST:PORT[/DB], shared by every node that names it (also "
         "TOLVEK_SERVER_STORE); without it, in this process's memory");
    text(&o.clusterSecret, "cluster-secret",
         "secret shared by the nodes of a cluster, at least 32 characters, with which they authenticate "
         "each other's links; better given in TOLVEK_CLUSTER_SECRET, which other users cannot read");
    text(&o.advertise, "advertise",
         "HOST:PORT at which the other nodes of a cluster reach this one (default: the listening address)");
    text(&o.inviteFile, "invite-file",
         "file of invitation codes, one a line; with it (or TOLVEK_SERVER_INVITES) creating a share needs one");
    // The one switch. It is bound directly, as Finish has nothing to check or convert for it.
    set_.Bool(&o.help, "help", false, "show this help");
  }
  // A copy would hold pointers into the original: numbers_ has the address of threads_, and set_
  // was given addresses inside times_.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  FlagSet& Set() { return set_; }

  // Refuses negative numbers and durations and more than 1024 threads, then
  // sets the Options' own fields. The server counts time in milliseconds: a
  // duration is rounded up to the next one, so a positive one stays positive.
  Error Finish() {
    // The first negative value in binding order is the one reported. Later checks rely on this
    // loop and test only upper bounds or a minimum.
    for (const auto& [name, p] : numbers_) {
      if (*p < 0) {
        return usage(Sprintf("invalid value %s for -%s: want a whole number, 0 or more",
                             Quote(std::to_string(*p)).c_str(), name));
      }
    }
    // Must come before the cast below: with the check for negatives it leaves 0 to 1024, which
    // fits an int.
    if (threads_ > 1024) return usage("invalid value for -threads: at most 1024");
    // Tests the nanoseconds as parsed, not the rounded field: -1ns rounds up to 0ms and would pass
    // for a valid zero.
    for (const Timed& t : times_) {
      if (t.value.count() < 0) {
        return usage(Sprintf("invalid value %s for -%s: want a duration, 0 or more",
                             Quote(FormatOptionDuration(t.value)).c_str(), t.name));
      }
    }
    // Assigned only after both loops have passed, so a failed Finish leaves the thread count and
    // all durations at their defaults.
    o_.threads = static_cast<int>(threads_);
    // For example, 1ns becomes 1ms and 1.0001ms becomes 2ms, while 1.5s stays exactly 1500ms.
    for (const Timed& t : times_) *t.field = std::chrono::ceil<Duration>(t.value);
    return Error();
  }

 private:
  // One duration option between Parse and Finish: the parser writes value, and Finish rounds it
  // into field.
  struct Timed {
    const char* name;
    Duration* field;
    std::chrono::nanoseconds value;
  };

  // The current content of *p doubles as the default, so a default is written only in the struct.
  // The same holds for number and time.
  void text(std::string* p, const char* name, const char* use) { set_.String(p, name, *p, use); }
  void number(int64_t* p, const char* name, const char* use) {
    set_.Int(p, name, *p, use);
    numbers_.emplace_back(name, p);
  }
  void time(Duration* p, const char* name, const char* use) {
    // The parser is given the address of t.value. Appending to a deque leaves references to its
    // elements valid, whereas a growing vector would move them and leave that address dangling.
    // The default widens from milliseconds to nanoseconds without loss.
    Timed& t = times_.emplace_back(Timed{name, p, *p});  // a deque keeps t where it is
    set_.Duration(&t.value, name, t.value, use);
  }

  // Not owned: the Options must outlive this object, which writes through the reference and
  // through pointers to its fields.
  Options& o_;
  int64_t threads_;
  // Names and places of the whole-number options, for Finish to read back after parsing. The names
  // are string literals, so keeping the bare pointers is enough.
  std::vector<std::pair<const char*, int64_t*>> numbers_;
  std::deque<Timed> times_;
  FlagSet set_{"tolvek-server"};
};

// Appends to out the codes in text, split at commas and white space. It never clears out, so codes
// from several sources add up, and duplicates stay.
void addCodes(std::string_view text, std::vector<std::string>& out) {
  std::string cur;
  auto flush = [&] {
    // Skipping an empty cur makes a run of separators count as one: "a1, b2" gives two codes, not
    // three.
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    // The cast is needed because isspace is undefined for negative values, which bytes above 127
    // are where char is signed.
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last code has no separator after it; without this call "a1 b2" would lose b2.
  flush();
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // Declared after o, and so destroyed before it, since cmd keeps pointers into o.
  CommandLine cmd(o);
  Error err = cmd.Set().Parse(args);
  // A help request reported by the parser becomes a success with help set, the same result as the
  // -help switch. Finish is not run on this path, so durations and threads keep their defaults.
  if (err.Is(ErrHelp)) {
    o.help = true;
    return o;
  }
  // Wraps the parser's error with its message unchanged, so that callers meet one error type for
  // every bad command line.
  if (!err.ok()) return usage(err.Message());
  if (!cmd.Set().Args().empty()) return usage("unexpected argument " + Quote(cmd.Set().Args().front()));
  // Until this call o still has the default durations and thread count, so no check on them may
  // move above it.
  if (Error e = cmd.Finish(); !e.ok()) return e;
  // Help skips the checks below, but not those of Parse and Finish: "-help -max-receivers 0"
  // succeeds, while "-help -max-receivers -1" is refused.
  if (o.help) return o;
  // True when exactly one of the two is empty. An option given with an empty value counts as not
  // given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return usage("-tls-cert and -tls-key go together");
  if (o.maxReceivers < 1) return usage("-max-receivers must be at least 1");
  if (o.defaultTTL.count() <= 0 || o.maxTTL.count() <= 0) return usage("-default-ttl and -max-ttl must be positive");
  // Lowering -max-ttl alone is therefore no error: with -max-ttl 1h the default lifetime of 24h
  // becomes 1h too.
  if (o.defaultTTL > o.maxTTL) o.defaultTTL = o.maxTTL;
  // Finish has refused negative lengths, so the upper bound, the bits in an address, is all that
  // is left to check. Zero is accepted.
  if (o.ipv4Prefix > 32) return usage("-ipv4-prefix must be at most 32");
  if (o.ipv6Prefix > 128) return usage("-ipv6-prefix must be at most 128");
  if (o.controlQueueBytes < 4096) return usage("-control-queue-bytes must be at least 4096");
  // Parsed only to find mistakes at startup; o keeps the list as text.
  if (auto nets = ParseNetworks(o.trustedProxies); !nets) {
    return usage("invalid value for -trusted-proxies: " + nets.error().Message());
  }
  // Finish lets zero through, but these six may not be zero. drainGrace is left out on purpose of
  // the loop's rule: -drain-grace 0 is accepted. Rounding up has already turned 1ns into 1ms,
  // which passes.
  for (Duration* d : {&o.greetingTimeout, &o.controlIdle, &o.relayTimeout, &o.relayIdle, &o.httpTimeout,
                      &o.senderGrace}) {
    if (d->count() <= 0) return usage("time-outs must be positive");
  }
  // The variable counts only when the option left the secret empty. The length check comes
  // afterwards so that it covers both sources; no secret at all passes.
  if (o.clusterSecret.empty()) {
    if (const char* env = std::getenv("TOLVEK_CLUSTER_SECRET"); env) o.clusterSecret = env;
  }
  if (!o.clusterSecret.empty() && o.clusterSecret.size() < kMinClusterSecret) {
    return usage("the cluster secret must be at least " + std::to_string(kMinClusterSecret) + " characters long");
  }
  if (!o.advertise.empty()) {
    std::string host, port;
    // The order matters, because std::stoi throws on text that is no number or too large for an
    // int. Only one to five digits reach it, at most 99999, and the last test then refuses 65536
    // and up.
    if (!SplitHostPort(o.advertise, host, port) || host.empty() || port == "0" ||
        port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
      return usage("-advertise wants HOST:PORT with a port, not " + Quote(o.advertise));
    }
  }
  if (!o.inviteFile.empty()) {
    std::ifstream in(o.inviteFile);
    if (!in) return usage("cannot read the invitation file " + Quote(o.inviteFile));
    std::string line;
    while (std::getline(in, line)) {
      // The set includes \r, so an empty line of a file with CRLF endings is skipped as well. A #
      // starts a comment only as the first character that is not blank. The npos test must precede
      // line[start].
      size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      // Splits the line as the environment variable is split, so a line may hold several codes.
      addCodes(line, o.invites);
    }
    // Tested before the environment adds its codes: a file without codes is an error even when
    // TOLVEK_SERVER_INVITES has some.
    if (o.invites.empty()) return usage("the invitation file " + Quote(o.inviteFile) + " holds no code");
  }
  // Adds to the codes of the file rather than replacing them.
  if (const char* env = std::getenv("TOLVEK_SERVER_INVITES"); env && *env) addCodes(env, o.invites);
  if (o.store.empty()) {
    if (const char* env = std::getenv("TOLVEK_SERVER_STORE"); env && *env) o.store = env;
  }
  // Checks the address from either source, so the message names -store even when the value came
  // from the environment. Only the text is kept.
  if (!o.store.empty()) {
    if (auto r = ParseRedisURL(o.store); !r) return usage("invalid value for -store: " + r.error().Message());
  }
  return o;
}

bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  // The last colon separates the port, so the colons inside "[::1]:7000" stay in the host. Without
  // a colon, host and port are left untouched.
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  // The size test keeps front() and back() off an empty host, as in ":8080". The port is not
  // checked for digits; callers that need a number must do that.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

std::string MemoryText() {
  // A default Options, not the running settings, supplies the figures, so they follow a change of
  // the defaults.
  Options d;
  const int64_t relayKiB = kRelayConnectionBytes / 1024;
  const int64_t controlKiB = (static_cast<int64_t>(protocol::kMaxControlMessage) + d.controlQueueBytes) / 1024;
  // Rounds up, so that a bound is not stated too low: 10811024 KiB is a little over 10557 MiB and
  // prints as 10558.
  auto mib = [](int64_t kib) { return std::to_string((kib + 1023) / 1024); };
  std::ostringstream out;
  // Sums are in KiB. A share counts as 1 KiB, so maxShares is added as it is, and logBuffer is
  // divided by 1024 first. For -max-conns 2000 that is 2000 x 540 + 10000 + 1024 = 1091024 KiB,
  // printed as 1066 MiB. The sizes inside the string literals, such as 260 KiB, do not follow the
  // constants and must be edited with them.
  out << "\nMemory:\n"
         "  Every holding of the server is capped, so its memory is bounded by the options:\n"
         "  - a relay connection holds at most " << relayKiB << " KiB of messages on their way (2 buffers of\n"
         "    260 KiB), a control connection at most " << controlKiB << " KiB (a 64 KiB message being read and\n"
         "    -control-queue-bytes of messages to send), an HTTP connection about 100 KiB (a 16 KiB\n"
         "    header, a 16 KiB body, up to 64 KiB read ahead), each besides about 20 KiB of its own;\n"
         "  - a share holds about 1 KiB, its receivers are connections;\n"
         "  - the log waits for standard error in at most -log-buffer bytes.\n"
         "  So the most is about max-conns x " << relayKiB + 20 << " KiB + max-shares x 1 KiB + log-buffer,\n"
         "  with the defaults " << d.maxConns << " x " << relayKiB + 20 << " KiB + " << d.maxShares << " x 1 KiB + "
      << d.logBuffer / 1024 << " KiB = about " << mib(d.maxConns * (relayKiB + 20) + d.maxShares + d.logBuffer / 1024)
      << " MiB (every connection\n"
         "  a relay connection with full buffers: the worst case, not the usual one). One network\n"
         "  prefix holds at most max-conns-per-prefix connections, with the defaults "
      << d.maxConnsPerPrefix << " x " << relayKiB + 20 << " KiB = about\n  "
      << mib(d.maxConnsPerPrefix * (relayKiB + 20)) << " MiB, and at most max-pending-per-prefix shares without a sender ("
      << d.maxPendingPerPrefix << " of " << d.maxShares << ").\n"
         "  On a small host lower -max-conns first: -max-conns 2000 bounds it at about "
      << mib(2000 * (relayKiB + 20) + d.maxShares + d.logBuffer / 1024) << " MiB.\n";
  return out.str();
}

std::string UsageText() {
  std::ostringstream out;
  out << "Usage: tolvek-server [options]\n\n"
         "The rendezvous server of tolvek: creates and deletes shares over HTTP, introduces\n"
         "receivers to senders on the control channel and relays their transfers.\n"
         "On SIGTERM or SIGINT it refuses new shares, lets running relays finish for\n"
         "-drain-grace and exits.\n\nOptions:\n";
  Options defaults;
  // Nothing is parsed here; binding alone gives the listing its names, descriptions and defaults.
  CommandLine cmd(defaults);
  out << cmd.Set().Listing();
  out << "\nEnvironment:\n  TOLVEK_SERVER_INVITES\n        invitation codes, separated by commas or spaces\n"
         "  TOLVEK_CLUSTER_SECRET\n        the cluster secret, when -cluster-secret is not given\n"
         "  TOLVEK_SERVER_STORE\n        the share store, as -store (the option wins)\n";
  out << MemoryText();
  return out.str();
}

}  // namespace tolvek::server
