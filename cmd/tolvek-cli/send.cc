// tolvek-cli send: offers the named files and folders through a new share.
//
// The command runs in two halves: checkSend turns the command line into
// sendOptions (options, operands, the server address) without touching the
// network, and sendShare does the rest with what was checked.
#include <arpa/inet.h>

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "cmd/tolvek-cli/app.h"

namespace tolvek::cli {
namespace {

// A sample of a usable address, on a domain reserved for documentation.
const char kSampleServer[] = "https://tolvek.example.com";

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
  (void)app;
  (void)ctx;
  (void)o;
  return Error::New("sending is not available in this build yet");
}

}  // namespace

Error sendCommand(App& app, const Context& ctx, const Args& args) {
  auto o = checkSend(app, args);
  if (!o) return o.error();
  app.quiet = o->quiet;
  return sendShare(app, ctx, *o);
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
  if (scheme == "http" && !isLoopback(host)) {
    return NewUsageError("refusing an http:// server that is not this machine: the link would travel unprotected");
  }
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
