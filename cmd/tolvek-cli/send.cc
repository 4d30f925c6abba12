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

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "client/files.h"
#include "client/net.h"
#include "client/share.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/explain.h"
#include "cmd/tolvek-cli/progress.h"

namespace tolvek::cli {
namespace {

// A sample of a usable address, on a domain reserved for documentation.
const char kSampleServer[] = "https://tolvek.example.com";

// Each request to create the share; the final revoke has its own, shorter one.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kRevokeLimit = std::chrono::seconds(5);

// A point in time in the local time zone, to the minute: 2025-03-09 17:05.
std::string localMinute(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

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

// Everything from gathering the files on.
Error sendShare(App& app, const Context& ctx, const sendOptions& o) {
  auto source = client::NewFileSource(o.paths);
  if (!source) return source.error();
  const protocol::Manifest& manifest = (*source)->Manifest();

  std::string password;
  if (o.password) {
    auto pw = app.password("Password for the link: ", true);
    if (!pw) return pw.error();
    password = std::move(*pw);
  }

  app.note("Sending %s, %s.", fileCount(manifest.Files.size()).c_str(),
           formatSize(manifest.TotalSize()).c_str());

  client::ShareOptions so;
  so.MaxReceivers = o.receivers;
  so.TTL = o.ttl;
  so.Password = password;
  so.RequireApproval = o.approve;
  so.Invite = o.invite;
  client::HttpClient http;
  http.Timeout = kRequestLimit;
  auto created = client::CreateShare(ctx, http, o.serverURL, so);
  if (!created) return created.error();
  const client::Share& share = *created;

  // The very last act on every way out: delete the share, with a context of
  // its own that no interrupt cuts short, and a short limit.
  struct revokeAtEnd {
    const client::Share& share;
    ~revokeAtEnd() {
      client::HttpClient h;
      h.Timeout = kRevokeLimit;
      (void)share.Revoke(Context::Background().WithTimeout(kRevokeLimit), h);
    }
  } revoke{share};

  app.out(share.Link());
  if (share.ExpiresAt != std::chrono::system_clock::time_point{}) {
    app.note("The link works until %s.", localMinute(share.ExpiresAt).c_str());
  }
  if (!password.empty()) app.note("Tell the receiver the password by another route than the link.");

  // Cancelled on every way out, before the revoke.
  Context serveCtx = ctx.WithCancel();
  struct cancelAtEnd {
    Context c;
    ~cancelAtEnd() { c.Cancel(); }
  } stopServing{serveCtx};

  std::vector<int64_t> sizes;
  sizes.reserve(manifest.Files.size());
  for (const auto& f : manifest.Files) sizes.push_back(f.Size);
  Progress progress(std::move(sizes), [&app](const std::string& line) { app.note("%s", line.c_str()); });

  // The counting lock: the count, its message and the cancellation are one step.
  std::mutex countMu;
  int64_t finished = 0;
  interruptionNotes interruptions(kNoteWindow);

  client::ServeOptions opts;
  opts.Send.ChunkSize = 0;
  opts.Send.Progress = [&progress](int index, int64_t n) { progress.update(index, n); };
  opts.Online = [&app] { app.note("Waiting for the receiver. Keep this running; press Ctrl+C to cancel."); };
  opts.Approve = [&app, &o](const std::string&) {
    return o.approve ? app.ask("A receiver opened the link. Let them receive?") : true;
  };
  opts.Finished = [&](const std::string& receiver, const Error& err) {
    std::lock_guard<std::mutex> lk(countMu);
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
    finished++;
    if (o.receivers > 1) {
      app.note("Receiver %lld of %lld has everything.", static_cast<long long>(finished),
               static_cast<long long>(o.receivers));
    }
    if (finished >= o.receivers) serveCtx.Cancel();
  };

  Error serveErr = client::Serve(serveCtx, share, **source, opts);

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

Error sendCommand(App& app, const Context& ctx, const Args& args) {
  auto o = checkSend(app, args);
  if (!o) return o.error();
  app.quiet = o->quiet;
  return sendShare(app, ctx, *o);
}

namespace {

Error plainHttpRefused() {
  return NewUsageError("refusing an http:// server that is not this machine: the link would travel unprotected");
}

}  // namespace

Error refusePlainHttp(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(baseURL.data(), baseURL.size()));
  if (!parsed) return Error();
  std::string scheme(parsed->scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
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
  std::string scheme(u.scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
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
  std::string lower;
  for (char c : h) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  constexpr std::string_view kSuffix = ".localhost";
  return lower == "localhost" ||
         (lower.size() >= kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace tolvek::cli
