// Throughput of one relay Transport pair through the real server on
// loopback: the sender's Send of 262,173-byte messages (one data record of
// the default chunk size) against the receiver's Recv.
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
#include <thread>

#include <benchmark/benchmark.h>

#include "client/net.h"
#include "client/testing/server_process.h"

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
  std::unique_ptr<Control> sender, receiver;
  std::shared_ptr<Transport> out, in;
};

Pair* openPair() {
  static Pair* p = [] {
    auto* pair = new Pair();
    auto fail = [](const Error& e) -> Pair* {
      std::fprintf(stderr, "net_relay_bench: %s\n", e.Message().c_str());
      std::exit(1);
    };
    auto s = ServerProcess::Start(serverBinary(), {"-listen", "127.0.0.1:0"});
    if (!s) return fail(s.error());
    pair->server = std::move(*s);
    Context ctx = Context::Background();
    auto share = CreateShare(ctx, HttpClient{}, pair->server->BaseURL(), {});
    if (!share) return fail(share.error());
    auto sender = DialSender(ctx, *share);
    if (!sender) return fail(sender.error());
    pair->sender = std::move(*sender);
    auto join = DialReceiver(ctx, share->BaseURL, share->ID, share->Keys.Auth);
    if (!join) return fail(join.error());
    pair->receiver = std::move(join->control);
    Result<std::shared_ptr<Transport>> out = Error();
    std::thread t([&] { out = DialRelaySender(ctx, *share, join->ticket.Peer); });
    auto in = DialRelayReceiver(ctx, share->BaseURL, share->ID, join->ticket);
    t.join();
    if (!out) return fail(out.error());
    if (!in) return fail(in.error());
    pair->out = *out;
    pair->in = *in;
    return pair;
  }();
  return p;
}

void BM_RelayOneWay(benchmark::State& state) {
  Pair* p = openPair();
  const size_t size = static_cast<size_t>(state.range(0));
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
BENCHMARK(BM_RelayOneWay)->Arg(262173)->Arg(protocol::kMaxMessageSize)->Arg(4096)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tolvek::client

BENCHMARK_MAIN();
