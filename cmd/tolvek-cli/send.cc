// tolvek-cli send: offers the named files and folders through a new share.
//
// The command runs in two halves: checkSend turns the command line into
// sendOptions (options, operands, the server address) without touching the
// network, and sendShare does the rest with what was checked.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/scope_exit.h"
#include "base/text.h"
#include "client/engine/files.h"
#include "client/net/net.h"
#include "client/share.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/explain.h"
#include "cmd/tolvek-cli/live.h"
#include "cmd/tolvek-cli/lost.h"
#include "cmd/tolvek-cli/progress.h"

namespace tolvek::cli {
namespace {

// A sample of a usable address, on a domain reserved for documentation.
const char kSampleServer[] = "https://tolvek.example.com";

// Each request to create the share; the final revoke has its own, shorter one.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kRevokeLimit = std::chrono::seconds(5);

// Interruption notes: at most one per receiver in each window, so that a
// receiver that breaks off again and again cannot flood the terminal. The
// notes held back are counted and their number goes out with the next note
// for that receiver, or at the end. Not locked: the counting lock guards it.
class interruptionNotes {
 public:
  explicit interruptionNotes(Clock::duration window) : window_(window) {}

  // Whether a note for this receiver may go out now; *held is then the
  // number held back since its last one.
  bool admit(const std::string& receiver, Clock::time_point now, int64_t* held) {
    prune(now);
    auto [it, fresh] = byReceiver_.try_emplace(receiver);
    entry& e = it->second;
    if (!fresh && now - e.last < window_) {
      e.held++;
      return false;
    }
    *held = e.held;
    e.held = 0;
    e.last = now;
    return true;
  }

  // The number of notes still held back, over all receivers; clears them.
  int64_t takeHeld() {
    int64_t n = 0;
    for (auto& [receiver, e] : byReceiver_) {
      n += e.held;
      e.held = 0;
    }
    return n;
  }

 private:
  struct entry {
    Clock::time_point last;
    int64_t held = 0;
  };
  // Forgets receivers whose window has passed with nothing held back, so
  // that many receivers over a long run do not pile up.
  void prune(Clock::time_point now) {
    if (byReceiver_.size() < kPruneAt) return;
    std::erase_if(byReceiver_, [&](const auto& kv) { return kv.second.held == 0 && now - kv.second.last >= window_; });
  }
  static constexpr size_t kPruneAt = 256;
  Clock::duration window_;
  std::map<std::string, entry> byReceiver_;
};

// A receiver's interruption notes are at most one in this time.
constexpr auto kNoteWindow = std::chrono::seconds(5);

// The checked command line of one send.
struct sendOptions {
  std::string server;  // the -server value as given
  int64_t receivers = 1;
  bool password = false;
  bool approve = false;
  Duration ttl{0};
  std::string invite;
  bool quiet = false;
  std::vector<std::string> paths;  // the operands, in order
  std::string serverURL;           // scheme "://" host[:port], from serverAddress
};

Result<sendOptions> checkSend(App& app, const Args& args) {
  sendOptions o;
  auto fs = app.flags("send", "send [options] FILE_OR_FOLDER...",
                      "Creates a link for the given files and folders and keeps sending\n"
                      "until every receiver has them. Keep it running meanwhile.");
  fs->String(&o.server, "server", "",
             std::string("server address (default $TOLVEK_SERVER, or ") + kDefaultServer + ")");
  fs->Int(&o.receivers, "receivers", 1, "how many people may use the link");
  fs->Bool(&o.password, "password", false, "protect the link with a password; you are asked to type it");
  fs->Bool(&o.approve, "approve", false, "ask you before each receiver starts");
  fs->Duration(&o.ttl, "ttl", Duration(0), "how long the link stays valid, such as 30m or 12h (default: the server's)");
  fs->String(&o.invite, "invite", "", "invitation code, for a server that asks for one");
  fs->Bool(&o.quiet, "quiet", false, "print the link and errors only");
  if (Error err = app.parse(*fs, args); !err.ok()) return err;
  o.paths = fs->Args();

  if (o.paths.empty()) return NewUsageError("nothing to send: name at least one file or folder");
  if (o.receivers < 1) return NewUsageError("-receivers must be 1 or more");
  if (o.ttl.count() < 0) return NewUsageError("-ttl cannot be negative");
  if (o.approve && !app.interactive) return NewUsageError("-approve needs a terminal to ask you in");

  auto url = serverAddress(o.server, app.getenv("TOLVEK_SERVER"));
  if (!url) return url.error();
  o.serverURL = std::move(*url);
  return o;
}

// "2 symbolic links", "1 empty folder".
std::string counted(int64_t n, const char* one, const char* many) {
  return Sprintf("%lld %s", static_cast<long long>(n), n == 1 ? one : many);
}

// "Skipped 2 symbolic links and 1 empty folder."
std::string skippedNote(const client::Skipped& s) {
  std::vector<std::string> parts;
  if (s.links) parts.push_back(counted(s.links, "symbolic link", "symbolic links"));
  if (s.pipes) parts.push_back(counted(s.pipes, "named pipe", "named pipes"));
  if (s.devices) parts.push_back(counted(s.devices, "device", "devices"));
  if (s.sockets) parts.push_back(counted(s.sockets, "socket", "sockets"));
  if (s.emptyFolders) parts.push_back(counted(s.emptyFolders, "empty folder", "empty folders"));
  std::string out = "Skipped ";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out + ".";
}

// The files gathered, or the mistake in words: names that would arrive
// twice each get a line of their own before the final one.
Result<std::shared_ptr<client::FileSource>> gather(App& app, const sendOptions& o) {
  for (const auto& p : o.paths) {
    if (p == "-") {
      return Error::New(
          "standard input cannot be sent: the receiver is shown every file's name and size before anything "
          "arrives, so save the data to a file and send that (a file named - is sent as ./-)");
    }
  }
  client::Skipped skipped;
  auto source = client::NewFileSource(o.paths, &skipped);
  if (skipped.any()) app.note("%s", skippedNote(skipped).c_str());
  if (source) return source;
  const Error& err = source.error();
  if (const auto* u = err.As<client::Unreadable>()) {
    for (size_t i = 0; i + 1 < u->files.size(); i++) {
      app.say("Cannot read %s: %s.", PrintableName(u->files[i].first).c_str(), u->files[i].second.c_str());
    }
    const auto& [path, reason] = u->files.back();
    return Error::New(Sprintf("cannot read %s: %s. Every file must be readable before a link is made; "
                              "fix its permissions or leave it out",
                              PrintableName(path).c_str(), reason.c_str()));
  }
  if (const auto* c = err.As<client::NameClashes>()) {
    auto sentence = [](const client::NameClashes::Clash& k) {
      std::string shown = PrintableName(k.name);
      if (k.folder) {
        return Sprintf("%s would arrive as %s, a name that %s needs for a folder", PrintableName(k.paths[0]).c_str(),
                       shown.c_str(), PrintableName(k.paths[1]).c_str());
      }
      std::string both;
      for (size_t i = 0; i < k.paths.size(); i++) {
        if (i > 0) both += i + 1 == k.paths.size() ? " and " : ", ";
        both += PrintableName(k.paths[i]);
      }
      return Sprintf("%s would all arrive as %s", both.c_str(), shown.c_str());
    };
    if (c->clashes.size() == 1) {
      return Error::New(sentence(c->clashes[0]) + "; rename one, or send the folders that hold them");
    }
    for (const auto& k : c->clashes) app.say("%s.", sentence(k).c_str());
    return Error::New(Sprintf("%zu names would each arrive more than once; rename the files, or send the "
                              "folders that hold them",
                              c->clashes.size()));
  }
  return err;
}

// Whether host lies under a domain reserved for examples and tests, which
// can never be a working server.
bool reservedHost(std::string_view hostPort) {
  std::string host(hostPort.substr(0, hostPort.rfind(':') == std::string_view::npos ? hostPort.size()
                                                                                   : hostPort.rfind(':')));
  host = LowerASCII(host);
  auto under = [&](std::string_view domain) {
    return host == domain ||
           (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.');
  };
  for (std::string_view d : {"example", "example.com", "example.net", "example.org", "invalid", "test"}) {
    if (under(d)) return true;
  }
  return false;
}

// Whether a TLS handshake failed because the other end answered in plain
// text: OpenSSL reads the first bytes of an HTTP answer as a record of an
// unknown version, or as an HTTP request.
bool plainTextAnswer(const Error& err) {
  const std::string& m = err.Message();
  return m.find("wrong version number") != std::string::npos || m.find("http request") != std::string::npos ||
         m.find("packet length too long") != std::string::npos;
}

// A failure to create the share, in words where the cause is a known
// mistake of the address.
Error explainCreate(const Error& err, const std::string& serverURL) {
  if (serverURL.rfind("https://", 0) != 0 || !plainTextAnswer(err)) return err;
  std::string hostPort = serverURL.substr(8);
  std::string host = hostPort;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (isLoopback(host)) {
    return Error::New("the server at " + serverURL +
                      " answered without encryption. A server on this machine that speaks plain HTTP is "
                      "reached with -server http://" + hostPort);
  }
  return Error::New("the server at " + serverURL +
                    " answered without encryption: check the address and its port");
}

// Everything from gathering the files on.
Error sendShare(App& app, const Context& ctx, const sendOptions& o) {
  auto source = gather(app, o);
  if (!source) return source.error();
  const protocol::Manifest& manifest = (*source)->Manifest();

  // The built-in address of a build that was given no real one.
  if (o.server.empty() && app.getenv("TOLVEK_SERVER").empty() &&
      reservedHost(o.serverURL.substr(o.serverURL.find("://") + 3))) {
    return Error::New("no server is configured: " + o.serverURL +
                      " is only a placeholder. Choose a server with -server ADDRESS, or set TOLVEK_SERVER");
  }

  std::string password;
  if (o.password) {
    auto pw = app.password("Password for the link: ", true);
    if (!pw) return pw.error();
    password = std::move(*pw);
  }

  app.note("Sending %s, %s.", FileCount(manifest.Files.size()).c_str(),
           formatSize(manifest.TotalSize()).c_str());

  client::ShareOptions so;
  so.MaxReceivers = o.receivers;
  so.TTL = o.ttl;
  so.Password = password;
  so.RequireApproval = o.approve;
  so.Invite = o.invite;
  client::HttpClient http;
  http.Timeout = kRequestLimit;
  auto created = client::CreateShare(ctx, http, o.serverURL, so, app.net);
  if (!created) return explainCreate(created.error(), o.serverURL);
  const client::Share& share = *created;

  // The very last act on every way out: delete the share, with a context of
  // its own that no interrupt cuts short, and a short limit.
  ScopeExit revoke([&share, &app] {
    client::HttpClient h;
    h.Timeout = kRevokeLimit;
    (void)share.Revoke(Context::Background().WithTimeout(kRevokeLimit), h, app.net);
  });

  app.out(share.Link());
  if (share.ExpiresAt != std::chrono::system_clock::time_point{}) {
    app.note("The link works until %s.", LocalMinute(share.ExpiresAt).c_str());
  }
  if (!password.empty()) app.note("Tell the receiver the password by another route than the link.");

  // Cancelled on every way out, before the revoke.
  Context serveCtx = ctx.WithCancel();
  ScopeExit stopServing([serveCtx] { serveCtx.Cancel(); });

  std::vector<int64_t> sizes;
  sizes.reserve(manifest.Files.size());
  for (const auto& f : manifest.Files) sizes.push_back(f.Size);
  Progress progress(std::move(sizes), [&app](const std::string& line) { app.note("%s", line.c_str()); });
  std::vector<std::string> names;
  if (o.receivers == 1) {
    for (const auto& f : manifest.Files) names.push_back(f.Name);
  }
  LiveLine live(app, std::move(names));
  progress.setTick([&live](int index, int64_t sum, int64_t total) { live.update(index, sum, total); });

  // The counting lock: the count, its message and the cancellation are one
  // step; it also guards the receivers seen and the transfers running.
  std::mutex countMu;
  int64_t finished = 0;
  std::set<std::string> done;           // receivers that have everything: each counts once
  std::map<std::string, int64_t> seen;  // receiver identifier -> its number, in order of arrival
  int64_t active = 0;
  // With several receivers the live line tells how many are busy and done.
  auto showCounts = [&] {
    if (o.receivers > 1) {
      live.setTail(Sprintf("%lld receiving, %lld of %lld done", static_cast<long long>(active),
                           static_cast<long long>(finished), static_cast<long long>(o.receivers)));
    }
  };
  interruptionNotes interruptions(kNoteWindow);

  client::ServeOptions opts;
  opts.Net = app.net;
  opts.Send.ChunkSize = 0;
  opts.Send.Progress = [&progress](int index, int64_t n) { progress.update(index, n); };
  opts.Approve = [&app, &o](const std::string&) {
    return o.approve ? app.ask("A receiver opened the link. Let them receive?") : true;
  };
  opts.Connected = [&](const std::string& peer) {
    std::lock_guard<std::mutex> lk(countMu);
    active++;
    auto [it, first] = seen.emplace(peer, int64_t(seen.size()) + 1);
    if (o.receivers > 1) {
      app.note(first ? "Receiver %lld connected." : "Receiver %lld reconnected.", static_cast<long long>(it->second));
    } else {
      app.note(first ? "A receiver connected." : "The receiver reconnected.");
    }
    showCounts();
  };
  opts.Finished = [&](const std::string& receiver, const Error& err) {
    std::lock_guard<std::mutex> lk(countMu);
    active--;
    ScopeExit again([&showCounts] { showCounts(); });
    if (!err.ok()) {
      int64_t held = 0;
      if (!serveCtx.Done() && interruptions.admit(receiver, Clock::now(), &held)) {
        std::string line = "A transfer was interrupted: " + explain(err) +
                           ". The receiver can resume with the same link.";
        if (held > 0) line += Sprintf(" (%lld more like it not shown.)", static_cast<long long>(held));
        app.note("%s", line.c_str());
      }
      return;
    }
    if (!done.insert(receiver).second) return;
    finished++;
    if (finished >= o.receivers) live.clear();
    if (o.receivers > 1) {
      app.note("Receiver %lld of %lld has everything.", static_cast<long long>(finished),
               static_cast<long long>(o.receivers));
    }
    if (finished >= o.receivers) serveCtx.Cancel();
  };

  // Serve joins a connection to the server that broke again by itself,
  // while the share may still be there, and running transfers go on; the
  // user hears of the loss and of the return.
  bool joined = false;  // the control channel came up once
  opts.Online = [&app, &joined] {
    app.note("Waiting for the receiver. Keep this running; press Ctrl+C to cancel.");
    joined = true;
  };
  opts.Lost = [&app](const Error&) { app.note("The connection to the server was lost; joining it again."); };
  opts.Back = [&app] { app.note("Connected to the server again."); };
  Error serveErr = client::Serve(serveCtx, share, **source, opts);
  if (joined && ConnectionLost(serveErr) && !serveCtx.Done()) serveErr = LostInWords(serveErr);
  live.clear();

  std::lock_guard<std::mutex> lk(countMu);
  if (int64_t held = interruptions.takeHeld(); held > 0) {
    app.note("%lld more interruptions were not shown.", static_cast<long long>(held));
  }
  if (finished < o.receivers) {
    if (serveErr.ok() || serveErr.Is(ErrCanceled)) {
      return Error::New(Sprintf("stopped before every receiver finished (%lld of %lld done)",
                                static_cast<long long>(finished), static_cast<long long>(o.receivers)));
    }
    return serveErr;
  }
  app.note("Done: %s sent in %s.", formatSize(manifest.TotalSize()).c_str(),
           formatDuration(progress.elapsed()).c_str());
  return Error();
}

}  // namespace

std::string LocalMinute(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

Error SendCommand(App& app, const Context& ctx, const Args& args) {
  auto o = checkSend(app, args);
  if (!o) return o.error();
  app.setQuiet(o->quiet);
  return sendShare(app, ctx, *o);
}

namespace {

Error plainHttpRefused() {
  return NewUsageError("refusing an http:// server that is not this machine: the link would travel unprotected");
}

}  // namespace

Error RefusePlainHttp(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(baseURL.data(), baseURL.size()));
  if (!parsed) return Error();
  std::string scheme = LowerASCII(parsed->scheme());
  if (scheme == "http" && !isLoopback(parsed->host_address())) return plainHttpRefused();
  return Error();
}

Result<std::string> serverAddress(std::string_view flagValue, std::string_view envValue) {
  std::string addr(!flagValue.empty() ? flagValue : !envValue.empty() ? envValue : std::string_view(kDefaultServer));
  if (addr.find("://") == std::string::npos) addr = "https://" + addr;

  const Error notAnAddress =
      NewUsageError(Quote(addr) + " is not a server address; it looks like " + kSampleServer);
  auto parsed = boost::urls::parse_uri(boost::core::string_view(addr.data(), addr.size()));
  if (!parsed) return notAnAddress;
  boost::urls::url_view u = *parsed;
  std::string scheme = LowerASCII(u.scheme());
  std::string hostPort(u.encoded_host_and_port());
  std::string host = u.host_address();
  // A port alone (":443") names no machine, so it is refused like an empty
  // host; so is a host that holds a blank or a control character once its
  // escapes are decoded.
  bool badHost = host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
                   return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                 });
  // What follows the authority must be a path that begins with "/" (the
  // parser takes "host:port" with letters in the port as host, ":" and a
  // path).
  std::string_view path(u.encoded_path().data(), u.encoded_path().size());
  bool badPath = !path.empty() && path[0] != '/';
  if (hostPort.empty() || badHost || badPath || (scheme != "https" && scheme != "http") || u.has_userinfo()) {
    return notAnAddress;
  }
  if (scheme == "http" && !isLoopback(host)) return plainHttpRefused();
  return scheme + "://" + hostPort;
}

bool isLoopback(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  std::string lower = LowerASCII(h);
  constexpr std::string_view kSuffix = ".localhost";
  return lower == "localhost" ||
         (lower.size() >= kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace tolvek::cli
