// Throughput of one relay Transport pair through the real server on
// loopback: the sender's Send of 262,173-byte messages (one data record of
// the default chunk size) against the receiver's Recv.
//
// BM_RelayBurst is the round trip of a small file's exchange: two messages
// each way, handed over together, each side waiting for the other's.
//
// BM_RelayNodes compares one pair whose two legs meet on one node with one
// whose legs are on two nodes of a cluster (linked through the second leg's
// node), both through in-process nodes that share one registry and one leg
// directory, in the same run.
//
// The server binary is $TOLVEK_SERVER_BIN, else tolvek-server in the build
// folder above this program's.
//
//   cmake -S . -B build-bench -G Ninja -DTOLVEK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target net_relay_bench tolvek-server
//   build-bench/bench/net_relay_bench

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/net/net.h"
#include "client/testing/server_process.h"
#include "server/legs.h"
#include "server/options.h"
#include "server/registry.h"
#include "server/server.h"

namespace tolvek::client {
namespace {

std::string serverBinary() {
  if (const char* p = std::getenv("TOLVEK_SERVER_BIN"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tolvek-server").string();
}

struct Pair {
  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<server::Server>> nodes;
  std::unique_ptr<Control> sender, receiver;
  std::shared_ptr<Transport> out, in;
};

Pair* fail(const Error& e) {
  std::fprintf(stderr, "net_relay_bench: %s\n", e.Message().c_str());
  std::exit(1);
}

// Creates a share at `base`, joins its sender and one receiver, and opens
// their relay pair: the sender's leg at `base`, the receiver's at
// `receiverLeg`, after the sender's leg waits.
Pair* dialPair(Pair* pair, const std::string& base, const std::string& receiverLeg) {
  Context ctx = Context::Background();
  auto share = CreateShare(ctx, HttpClient{}, base, {});
  if (!share) return fail(share.error());
  auto sender = DialSender(ctx, *share);
  if (!sender) return fail(sender.error());
  pair->sender = std::move(*sender);
  auto join = DialReceiver(ctx, share->BaseURL, share->ID, share->Keys.Auth);
  if (!join) return fail(join.error());
  pair->receiver = std::move(join->control);
  Result<std::shared_ptr<Transport>> out = Error();
  std::thread t([&] { out = DialRelaySender(ctx, *share, join->ticket.Peer); });
  usleep(100000);
  auto in = DialRelayReceiver(ctx, receiverLeg, share->ID, join->ticket);
  t.join();
  if (!out) return fail(out.error());
  if (!in) return fail(in.error());
  pair->out = *out;
  pair->in = *in;
  return pair;
}

Pair* openPair() {
  static Pair* p = [] {
    auto* pair = new Pair();
    auto s = ServerProcess::Start(serverBinary(), {"-listen", "127.0.0.1:0"});
    if (!s) return fail(s.error());
    pair->server = std::move(*s);
    return dialPair(pair, pair->server->BaseURL(), pair->server->BaseURL());
  }();
  return p;
}

// Messages of `size` bytes one way through the pair, one per iteration.
void pump(benchmark::State& state, Pair* p, size_t size) {
  Bytes msg(size, 0x5a);
  Context ctx = Context::Background();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread writer([&] {
    for (int64_t i = 0; i < n; i++) {
      if (!p->out->Send(ctx, msg).ok()) return;
    }
  });
  for (auto _ : state) {
    auto m = p->in->Recv(ctx);
    if (!m || m->size() != size) {
      state.SkipWithError("relay failed");
      break;
    }
    benchmark::DoNotOptimize(m->data());
  }
  writer.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_RelayOneWay(benchmark::State& state) { pump(state, openPair(), static_cast<size_t>(state.range(0))); }
BENCHMARK(BM_RelayOneWay)->Arg(262173)->Arg(protocol::kMaxMessageSize)->Arg(4096)->UseRealTime()->MinTime(2.0);

// Round trips through the pair, as a tree transfer makes them per file: the
// sender's burst (a 4 KiB message, then one of 35 bytes, like a file's data
// and its end) handed over in one SendAll, the receiver's answer of two
// 35-byte messages (like its progress and its next request) the same way;
// each side waits for the whole burst of the other. burst == 1 sends only
// the first message each way, for comparison. One iteration is one round trip.
void BM_RelayBurst(benchmark::State& state) {
  Pair* p = openPair();
  const size_t burst = static_cast<size_t>(state.range(0));
  const Bytes data(4096, 0x5a), small(35, 0xa5);
  const ByteView forth[] = {data, small};
  const ByteView back[] = {small, small};
  Context ctx = Context::Background();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread answerer([&] {
    for (int64_t i = 0; i < n; i++) {
      for (size_t k = 0; k < burst; k++) {
        if (!p->in->Recv(ctx)) return;
      }
      if (!p->in->SendAll(ctx, std::span(back, burst)).ok()) return;
    }
  });
  for (auto _ : state) {
    if (!p->out->SendAll(ctx, std::span(forth, burst)).ok()) {
      state.SkipWithError("send failed");
      break;
    }
    bool whole = true;
    for (size_t k = 0; k < burst && whole; k++) {
      auto m = p->out->Recv(ctx);
      whole = m && m->size() == back[k].size();
    }
    if (!whole) {
      state.SkipWithError("relay failed");
      break;
    }
  }
  answerer.join();
}
BENCHMARK(BM_RelayBurst)->ArgName("messages")->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Two cluster nodes in this process; the pair's sender leg on the first,
// its receiver leg on the first (legs == 1) or on the second (legs == 2).
Pair* openClusterPair(int legs) {
  static Pair* pairs[3] = {};
  if (pairs[legs]) return pairs[legs];
  auto* pair = new Pair();
  server::ClusterState shared{server::NewMemoryRegistry(server::ShareLimits{}), server::NewMemoryLegDirectory()};
  std::vector<std::string> bases;
  for (int i = 0; i < 2; i++) {
    auto opts = server::ParseOptions(
        {"-listen", "127.0.0.1:0", "-cluster-secret", "secret-of-the-relay-benchmark-0123456789", "-threads", "2"});
    if (!opts) return fail(opts.error());
    auto node = server::Server::StartNode(*opts, shared);
    if (!node) return fail(node.error());
    bases.push_back((*node)->BaseURL());
    pair->nodes.push_back(std::move(*node));
  }
  pairs[legs] = dialPair(pair, bases[0], bases[static_cast<size_t>(legs - 1)]);
  return pairs[legs];
}

void BM_RelayNodes(benchmark::State& state) { pump(state, openClusterPair(static_cast<int>(state.range(0))), 262173); }
BENCHMARK(BM_RelayNodes)->ArgName("legs_on_nodes")->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tolvek::client

BENCHMARK_MAIN();
