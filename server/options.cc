#include "server/options.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/text.h"
#include "server/limits.h"

namespace tolvek::server {
namespace {

enum class Kind { kString, kInt, kDuration, kBool };

struct Flag {
  const char* name;
  Kind kind;
  const char* usage;
  std::function<void*(Options&)> field;
};

const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"listen", Kind::kString, "address to listen on, HOST:PORT (port 0 picks a free port)",
       [](Options& o) -> void* { return &o.listen; }},
      {"tls-cert", Kind::kString, "PEM certificate chain; with -tls-key the server speaks https and wss",
       [](Options& o) -> void* { return &o.tlsCert; }},
      {"tls-key", Kind::kString, "PEM private key of -tls-cert",
       [](Options& o) -> void* { return &o.tlsKey; }},
      {"threads", Kind::kInt, "network threads (0: one per processor)",
       [](Options& o) -> void* { return &o.threads; }},
      {"default-ttl", Kind::kDuration, "lifetime of a share that asks for none",
       [](Options& o) -> void* { return &o.defaultTTL; }},
      {"max-ttl", Kind::kDuration, "longest lifetime of a share; longer requests are shortened",
       [](Options& o) -> void* { return &o.maxTTL; }},
      {"max-receivers", Kind::kInt, "most receivers of one share at the same time; larger requests are lowered",
       [](Options& o) -> void* { return &o.maxReceivers; }},
      {"max-shares", Kind::kInt, "most shares at the same time",
       [](Options& o) -> void* { return &o.maxShares; }},
      {"sender-grace", Kind::kDuration, "a share whose sender stays offline this long ends",
       [](Options& o) -> void* { return &o.senderGrace; }},
      {"greeting-timeout", Kind::kDuration, "time for a WebSocket's first message",
       [](Options& o) -> void* { return &o.greetingTimeout; }},
      {"control-idle", Kind::kDuration, "a control connection silent this long is closed",
       [](Options& o) -> void* { return &o.controlIdle; }},
      {"relay-timeout", Kind::kDuration, "how long one side of a relay waits for the other",
       [](Options& o) -> void* { return &o.relayTimeout; }},
      {"relay-idle", Kind::kDuration, "a relay pair silent this long is closed",
       [](Options& o) -> void* { return &o.relayIdle; }},
      {"drain-grace", Kind::kDuration, "after SIGTERM or SIGINT, how long running relays may finish",
       [](Options& o) -> void* { return &o.drainGrace; }},
      {"http-timeout", Kind::kDuration, "time limit of one HTTP request and of an idle HTTP connection",
       [](Options& o) -> void* { return &o.httpTimeout; }},
      {"max-conns-per-addr", Kind::kInt, "most open connections from one address",
       [](Options& o) -> void* { return &o.maxConnsPerAddr; }},
      {"max-conns-per-prefix", Kind::kInt, "most open connections from one network prefix (see -ipv4-prefix)",
       [](Options& o) -> void* { return &o.maxConnsPerPrefix; }},
      {"max-conns", Kind::kInt, "most open connections in all",
       [](Options& o) -> void* { return &o.maxConns; }},
      {"creates-per-minute", Kind::kInt, "share creations allowed per address per minute",
       [](Options& o) -> void* { return &o.createsPerMinute; }},
      {"creates-per-minute-per-prefix", Kind::kInt, "share creations allowed per network prefix per minute",
       [](Options& o) -> void* { return &o.createsPerMinutePerPrefix; }},
      {"max-pending-per-addr", Kind::kInt,
       "most shares whose sender is not connected, created from one address (\"busy\" beyond)",
       [](Options& o) -> void* { return &o.maxPendingPerAddr; }},
      {"max-pending-per-prefix", Kind::kInt,
       "most shares whose sender is not connected, created from one network prefix",
       [](Options& o) -> void* { return &o.maxPendingPerPrefix; }},
      {"ipv4-prefix", Kind::kInt, "length of the IPv4 network prefix that the per-prefix limits count by",
       [](Options& o) -> void* { return &o.ipv4Prefix; }},
      {"ipv6-prefix", Kind::kInt, "length of the IPv6 network prefix that the per-prefix limits count by",
       [](Options& o) -> void* { return &o.ipv6Prefix; }},
      {"trusted-proxies", Kind::kString,
       "reverse proxies, as addresses or networks separated by commas (10.0.0.1,10.1.0.0/16); only for "
       "connections from them the client's address is taken from X-Forwarded-For",
       [](Options& o) -> void* { return &o.trustedProxies; }},
      {"tcp-buffer", Kind::kInt, "send and receive buffer of every connection in bytes (0: the system's, which tunes itself)",
       [](Options& o) -> void* { return &o.tcpBuffer; }},
      {"control-queue-bytes", Kind::kInt,
       "outgoing queue of one control connection in bytes; signals use at most half of it and are dropped "
       "beyond, other messages that do not fit close the connection",
       [](Options& o) -> void* { return &o.controlQueueBytes; }},
      {"control-read-rate", Kind::kInt,
       "bytes a second read from one control connection after a burst of four seconds' worth; a client "
       "that sends more is read more slowly (0: no limit)",
       [](Options& o) -> void* { return &o.controlReadRate; }},
      {"log-buffer", Kind::kInt, "log text waiting for standard error in bytes; lines beyond are dropped and counted",
       [](Options& o) -> void* { return &o.logBuffer; }},
      {"invite-file", Kind::kString,
       "file of invitation codes, one a line; with it (or TOLVEK_SERVER_INVITES) creating a share needs one",
       [](Options& o) -> void* { return &o.inviteFile; }},
      {"help", Kind::kBool, "show this help",
       [](Options& o) -> void* { return &o.help; }},
  };
  return table;
}

std::string defaultText(const Flag& f) {
  Options defaults;
  void* p = f.field(defaults);
  switch (f.kind) {
    case Kind::kString: {
      auto& s = *static_cast<std::string*>(p);
      return s.empty() ? "" : "\"" + s + "\"";
    }
    case Kind::kInt:
      if (std::string(f.name) == "threads") return std::to_string(*static_cast<int*>(p));
      return std::to_string(*static_cast<int64_t*>(p));
    case Kind::kDuration:
      return FormatDuration(*static_cast<Duration*>(p));
    case Kind::kBool:
      return "";
  }
  return "";
}

Error usage(std::string msg) { return NewUsageError(std::move(msg)); }

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

void addCodes(std::string_view text, std::vector<std::string>& out) {
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  if (s == "0") return Duration(0);
  if (s.empty()) return Error::New("empty duration");
  double totalMs = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == start) return Error::New(Sprintf("invalid duration \"%.*s\"", int(s.size()), s.data()));
    std::string num(s.substr(start, i - start));
    size_t ustart = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) i++;
    std::string_view unit = s.substr(ustart, i - ustart);
    double scale;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60 * 1000;
    else if (unit == "h") scale = 3600 * 1000;
    else return Error::New(Sprintf("invalid duration \"%.*s\"", int(s.size()), s.data()));
    char* end = nullptr;
    double v = std::strtod(num.c_str(), &end);
    if (!end || *end != 0) return Error::New(Sprintf("invalid duration \"%.*s\"", int(s.size()), s.data()));
    totalMs += v * scale;
  }
  if (totalMs > 1e15) return Error::New(Sprintf("duration \"%.*s\" is too long", int(s.size()), s.data()));
  return Duration(static_cast<int64_t>(totalMs));
}

std::string FormatDuration(Duration d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  int64_t s = ms / 1000;
  if (s >= 3600) {
    out += std::to_string(s / 3600) + "h";
    s %= 3600;
  }
  if (s >= 60) {
    out += std::to_string(s / 60) + "m";
    s %= 60;
  }
  if (s > 0) out += std::to_string(s) + "s";
  return out;
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return usage(Sprintf("unexpected argument %s", Quote(a).c_str()));
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a), value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
      hasValue = true;
    }
    if (name == "h") name = "help";
    const Flag* flag = nullptr;
    for (const auto& f : flags()) {
      if (name == f.name) flag = &f;
    }
    if (!flag) return usage("flag provided but not defined: -" + name);
    void* p = flag->field(o);
    if (flag->kind == Kind::kBool) {
      bool v = true;
      if (hasValue) {
        if (value == "true" || value == "1") v = true;
        else if (value == "false" || value == "0") v = false;
        else return usage(Sprintf("invalid boolean value %s for -%s", Quote(value).c_str(), flag->name));
      }
      *static_cast<bool*>(p) = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usage(std::string("flag needs an argument: -") + flag->name);
      value = args[++i];
    }
    switch (flag->kind) {
      case Kind::kString:
        *static_cast<std::string*>(p) = value;
        break;
      case Kind::kInt: {
        int64_t v;
        if (!parseInt(value, v) || v < 0) {
          return usage(Sprintf("invalid value %s for -%s: want a whole number, 0 or more",
                               Quote(value).c_str(), flag->name));
        }
        if (std::string(flag->name) == "threads") {
          if (v > 1024) return usage("invalid value for -threads: at most 1024");
          *static_cast<int*>(p) = static_cast<int>(v);
        } else {
          *static_cast<int64_t*>(p) = v;
        }
        break;
      }
      case Kind::kDuration: {
        auto d = ParseDuration(value);
        if (!d) return usage(Sprintf("invalid value %s for -%s: %s", Quote(value).c_str(), flag->name,
                                     d.error().Message().c_str()));
        *static_cast<Duration*>(p) = *d;
        break;
      }
      case Kind::kBool:
        break;
    }
  }
  if (o.help) return o;
  if (o.tlsCert.empty() != o.tlsKey.empty()) return usage("-tls-cert and -tls-key go together");
  if (o.maxReceivers < 1) return usage("-max-receivers must be at least 1");
  if (o.defaultTTL.count() <= 0 || o.maxTTL.count() <= 0) return usage("-default-ttl and -max-ttl must be positive");
  if (o.defaultTTL > o.maxTTL) o.defaultTTL = o.maxTTL;
  if (o.ipv4Prefix > 32) return usage("-ipv4-prefix must be at most 32");
  if (o.ipv6Prefix > 128) return usage("-ipv6-prefix must be at most 128");
  if (o.controlQueueBytes < 4096) return usage("-control-queue-bytes must be at least 4096");
  if (auto nets = ParseNetworks(o.trustedProxies); !nets) {
    return usage("invalid value for -trusted-proxies: " + nets.error().Message());
  }
  for (Duration* d : {&o.greetingTimeout, &o.controlIdle, &o.relayTimeout, &o.relayIdle, &o.httpTimeout,
                      &o.senderGrace}) {
    if (d->count() <= 0) return usage("time-outs must be positive");
  }
  if (!o.inviteFile.empty()) {
    std::ifstream in(o.inviteFile);
    if (!in) return usage("cannot read the invitation file " + Quote(o.inviteFile));
    std::string line;
    while (std::getline(in, line)) {
      size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      addCodes(line, o.invites);
    }
    if (o.invites.empty()) return usage("the invitation file " + Quote(o.inviteFile) + " holds no code");
  }
  if (const char* env = std::getenv("TOLVEK_SERVER_INVITES"); env && *env) addCodes(env, o.invites);
  return o;
}

std::string MemoryText() {
  Options d;
  const int64_t relayKiB = kRelayConnectionBytes / 1024;
  const int64_t controlKiB = (static_cast<int64_t>(kMaxControlMessage) + d.controlQueueBytes) / 1024;
  auto mib = [](int64_t kib) { return std::to_string((kib + 1023) / 1024); };
  std::ostringstream out;
  out << "\nMemory:\n"
         "  Every holding of the server is capped, so its memory is bounded by the options:\n"
         "  - a relay connection holds at most " << relayKiB << " KiB of messages on their way (4 buffers of\n"
         "    128 KiB), a control connection at most " << controlKiB << " KiB (a 64 KiB message being read and\n"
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
  for (const auto& f : flags()) {
    out << "  -" << f.name;
    switch (f.kind) {
      case Kind::kString: out << " string"; break;
      case Kind::kInt: out << " int"; break;
      case Kind::kDuration: out << " duration"; break;
      case Kind::kBool: break;
    }
    out << "\n        " << f.usage;
    std::string def = defaultText(f);
    if (!def.empty()) out << " (default " << def << ")";
    out << "\n";
  }
  out << "\nEnvironment:\n  TOLVEK_SERVER_INVITES\n        invitation codes, separated by commas or spaces\n";
  out << MemoryText();
  return out.str();
}

}  // namespace tolvek::server
