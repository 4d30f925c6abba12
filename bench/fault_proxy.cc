// fault_proxy: a TCP forwarder that cuts connections at random points, for
// the soak and fault runs of bench/soak.sh.
//
//   fault_proxy -target HOST:PORT [-listen HOST:PORT] [-cuts N]
//               [-min-bytes A] [-max-bytes B] [-seed S] [-reset] [-rate R]
//               [-delay MS] [-queue BYTES]
//
// Every accepted connection is forwarded to -target. While cuts are left,
// each new connection draws a cut point between A and B bytes (both
// directions counted together); a connection that carries that many bytes is
// closed on both sides at once, as long as fewer than N connections have
// been cut. With A above what a control channel ever carries, only the bulk
// connections (the relay) are cut. -rate limits the bytes forwarded per
// second over all connections together, to slow a transfer down enough that
// something can happen in its middle. -delay holds every byte for that many
// milliseconds in each direction before passing it on (a round trip of twice
// that), as a long network path would: with it the proxy is an emulated
// link for the benchmarks. -queue bounds the bytes a direction of one
// connection holds (what the link has in flight); once full, the proxy
// stops reading from that side, as a full link does.
//
// Standard output: the listening address as "HOST:PORT" on the first line,
// then one line per cut. Standard error: the seed and a summary when it
// stops (SIGTERM or SIGINT).
//
// The proxy itself is the tests' TcpProxy (client/testing/tcp_proxy.h); this
// program gives it a command line. A cut connection has carried exactly its
// cut point's bytes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/testing/tcp_proxy.h"

namespace {

using tolvek::Error;
using tolvek::Result;
using tolvek::client::TcpProxy;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string target;
  int64_t cuts = 0;
  int64_t minBytes = 1 << 20;
  int64_t maxBytes = 64 << 20;
  uint64_t seed = 0;
  bool seedGiven = false;
  bool reset = false;
  int64_t rate = 0;  // bytes per second over all connections; 0: no limit
  int64_t delayMs = 0;
  int64_t queue = 256 << 20;  // bytes held per direction of a connection, with -delay
};

constexpr const char* kUsage =
    "Usage: fault_proxy -target HOST:PORT [options]\n"
    "\n"
    "Forwards TCP connections to -target and cuts some of them at random points.\n"
    "Prints its address (HOST:PORT) as the first line, then one line per cut.\n"
    "\n"
    "Options:\n"
    "  -listen HOST:PORT  where to listen (default 127.0.0.1:0, a free port)\n"
    "  -target HOST:PORT  where to forward to (numeric address)\n"
    "  -cuts N            cut at most N connections in all (default 0)\n"
    "  -min-bytes A       a connection is cut after at least A bytes (default 1048576)\n"
    "  -max-bytes B       ... and at most B bytes, both directions together (default 67108864)\n"
    "  -seed S            seed of the cut points (default: from the clock, printed)\n"
    "  -reset             reset the connections (RST) instead of closing them in order\n"
    "  -rate R            forward at most R bytes per second over all connections (default 0: no limit)\n"
    "  -delay MS          hold every byte MS milliseconds in each direction (default 0)\n"
    "  -queue BYTES       with -delay, bytes held at most per direction of a connection\n"
    "                     (default 268435456)\n"
    "  -help              show this help\n";

Result<int64_t> parseCount(std::string_view name, std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Error::New("invalid value \"" + std::string(text) + "\" for " + std::string(name) +
                      ": not a count");
  }
  return v;
}

// Result<Options> with the help request as an empty target.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-help" || a == "--help" || a == "-h") return Options{};
    if (a == "-reset") {
      o.reset = true;
      continue;
    }
    if (i + 1 >= argc) return Error::New("option " + std::string(a) + " needs a value");
    std::string_view v = argv[++i];
    if (a == "-listen") {
      o.listen = v;
    } else if (a == "-target") {
      o.target = v;
    } else if (a == "-cuts" || a == "-min-bytes" || a == "-max-bytes" || a == "-seed" ||
               a == "-rate" || a == "-delay" || a == "-queue") {
      auto n = parseCount(a, v);
      if (!n) return n.error();
      if (a == "-cuts") o.cuts = *n;
      if (a == "-min-bytes") o.minBytes = *n;
      if (a == "-max-bytes") o.maxBytes = *n;
      if (a == "-rate") o.rate = *n;
      if (a == "-delay") o.delayMs = *n;
      if (a == "-queue") o.queue = *n;
      if (a == "-seed") {
        o.seed = static_cast<uint64_t>(*n);
        o.seedGiven = true;
      }
    } else {
      return Error::New("unknown option " + std::string(a));
    }
  }
  if (o.target.empty()) return Error::New("-target is needed");
  if (o.queue < 1) return Error::New("-queue must be at least 1");
  if (o.minBytes < 1 || o.maxBytes < o.minBytes) {
    return Error::New("-min-bytes must be at least 1 and at most -max-bytes");
  }
  return o;
}

volatile sig_atomic_t gStopFd = -1;

void onSignal(int) {
  char c = 0;
  if (gStopFd >= 0) (void)!::write(gStopFd, &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "fault_proxy: %s\n%s", o.error().Message().c_str(), kUsage);
    return 2;
  }
  if (o->target.empty()) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!o->seedGiven) {
    o->seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(::getpid()) << 32);
  }
  std::fprintf(stderr, "fault_proxy: seed %llu\n", static_cast<unsigned long long>(o->seed));

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "fault_proxy: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  gStopFd = stop[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TcpProxy::Options po;
  po.listen = o->listen;
  po.delay = std::chrono::milliseconds(o->delayMs);
  po.rate = o->rate;
  po.queue = o->queue;
  po.cuts = o->cuts;
  po.minCut = o->minBytes;
  po.maxCut = o->maxBytes;
  po.seed = o->seed;
  po.resetCuts = o->reset;
  const int64_t cuts = o->cuts;
  po.onCut = [cuts](int64_t cut, int connection, int64_t bytes) {
    std::printf("cut %lld of %lld: connection %d after %lld bytes\n", static_cast<long long>(cut),
                static_cast<long long>(cuts), connection, static_cast<long long>(bytes));
    std::fflush(stdout);
  };
  po.onError = [target = o->target](const std::string& message) {
    std::fprintf(stderr, "fault_proxy: %s (%s)\n", message.c_str(), target.c_str());
  };
  auto proxy = TcpProxy::Start(o->target, std::move(po));
  if (!proxy) {
    std::fprintf(stderr, "fault_proxy: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*proxy)->HostPort().c_str());
  std::fflush(stdout);
  pollfd pfd{stop[0], POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  std::fprintf(stderr, "fault_proxy: %d connections, %d of %lld cuts, %lld bytes forwarded\n",
               (*proxy)->Accepted(), (*proxy)->Cuts(), static_cast<long long>(cuts),
               static_cast<long long>((*proxy)->Forwarded(TcpProxy::kBoth)));
  // Closing every connection and joining their threads.
  proxy->reset();
  return 0;
}
