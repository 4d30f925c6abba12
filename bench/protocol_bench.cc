// Benchmarks of the protocol layer against the libraries it is built on:
//   - Seal and Open of 262,144-byte records against bare OpenSSL AES-256-GCM
//     on the same buffers;
//   - ParseManifest and Encode of a 100,000-entry manifest against Boost.JSON's
//     own parse and serialize of the same bytes;
//   - DeriveKeys with and without a password.
//
//   protocol_bench [benchmark flags]
//   protocol_bench --manifest-rss    peak memory of parsing 16 MiB manifests
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "protocol/handshake.h"
#include "protocol/handshake_internal.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace tolvek::protocol {
namespace {

constexpr size_t kRecord = 262144;

const Bytes kKeyA(32, 0x11), kKeyB(32, 0x22);

// --- record sealing ---------------------------------------------------------

void BM_Seal(benchmark::State& state) {
  auto c = internal::NewCipher(kKeyA, kKeyB);
  Bytes buf(kRecord + kTagSize, 0x5a);
  for (auto _ : state) {
    (*c)->Seal(buf.data(), kRecord);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Seal);

// The same work with OpenSSL alone: the key set once, a new nonce per record.
struct RawGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t counter = 0;
  RawGcm(const Bytes& key, int enc) {
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, enc);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  void nonce(uint8_t* iv) {
    internal::Nonce(counter++, iv);
  }
  void seal(uint8_t* data, size_t len) {
    uint8_t iv[12];
    nonce(iv);
    int outl = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1);
    EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len));
    EVP_CipherFinal_ex(ctx, data + len, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, data + len);
  }
  bool open(uint8_t* data, size_t len) {
    uint8_t iv[12];
    nonce(iv);
    int outl = 0;
    size_t n = len - 16;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0);
    EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, data + n);
    return EVP_CipherFinal_ex(ctx, data + n, &outl) > 0;
  }
};

void BM_RawSeal(benchmark::State& state) {
  RawGcm g(kKeyA, 1);
  Bytes buf(kRecord + kTagSize, 0x5a);
  for (auto _ : state) {
    g.seal(buf.data(), kRecord);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RawSeal);

// Each record is sealed for its counter outside the timed part, then opened.
void BM_Open(benchmark::State& state) {
  auto sender = internal::NewCipher(kKeyA, kKeyB);
  auto receiver = internal::NewCipher(kKeyB, kKeyA);
  Bytes buf(kRecord + kTagSize, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    (*sender)->Seal(buf.data(), kRecord);
    state.ResumeTiming();
    auto n = (*receiver)->Open(buf.data(), buf.size());
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_Open);

void BM_RawOpen(benchmark::State& state) {
  RawGcm s(kKeyA, 1), r(kKeyA, 0);
  Bytes buf(kRecord + kTagSize, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    s.seal(buf.data(), kRecord);
    state.ResumeTiming();
    if (!r.open(buf.data(), buf.size())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_RawOpen);

// --- manifest ---------------------------------------------------------------

Manifest bigManifest() {
  Manifest m;
  m.ID = "Qm9vdHN0cmFwTWFuaWZlc3Q";
  m.Files.reserve(kMaxFiles);
  for (size_t i = 0; i < kMaxFiles; i++) {
    FileEntry f;
    f.Name = "photos/" + std::to_string(2000 + i % 25) + "/holiday & friends/IMG_" +
             std::to_string(100000 + i) + ".jpg";
    f.Size = static_cast<int64_t>(1000 + i * 7919 % 10000000);
    f.Modified = 1700000000000 + static_cast<int64_t>(i) * 1000;
    m.Files.push_back(std::move(f));
  }
  return m;
}

const std::string& bigEncoded() {
  static const std::string s = *bigManifest().Encode();
  return s;
}

void BM_ParseManifest(benchmark::State& state) {
  const std::string& s = bigEncoded();
  for (auto _ : state) {
    auto p = ParseManifest(AsBytes(s));
    if (!p) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& s = bigEncoded();
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(s, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  Manifest m = bigManifest();
  size_t bytes = 0;
  for (auto _ : state) {
    auto e = m.Encode();
    bytes = e->size();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  boost::json::value v = boost::json::parse(bigEncoded());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = boost::json::serialize(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

// --- keys -------------------------------------------------------------------

// The session keys from a link's secret, without and with a password (the
// password's key stretching is the cost that matters).
void BM_DeriveKeys(benchmark::State& state, const char* password) {
  Bytes secret(kSecretSize, 3);
  for (auto _ : state) {
    auto k = DeriveKeys(secret, password);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK_CAPTURE(BM_DeriveKeys, NoPassword, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DeriveKeys, Password, "correct horse battery staple")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_Handshake(benchmark::State& state) {
  Bytes session(32, 9);
  for (auto _ : state) {
    auto s = NewHandshake(RoleSender);
    auto r = NewHandshake(RoleReceiver);
    auto c = (*s)->Finish(session, (*r)->Hello());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// --- peak memory of 16 MiB manifests ----------------------------------------

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Documents of at most 16 MiB that are costly to hold as a JSON tree.
std::string hostile(int kind) {
  const size_t limit = kMaxManifestSize;
  std::string s;
  // Reserved at once, so that building the input leaves no peak of its own.
  s.reserve(limit + 256);
  s = R"({"v":1,"id":"x","files":[{"name":"a","size":1}])";
  switch (kind) {
    case 0: {  // the most entries, with long names
      s = R"({"v":1,"id":"x","files":[)";
      for (size_t i = 0; i < kMaxFiles; i++) {
        std::string e = R"({"name":")" + std::to_string(i) + "_" + std::string(110, 'n') +
                        R"(","size":1,"mtime":1700000000000},)";
        s += e;
      }
      s.back() = ']';
      s += "}";
      if (s.size() > limit) std::abort();
      return s;
    }
    case 1:  // an ignored array of small numbers
      s += R"(,"x":[0)";
      while (s.size() + 4 < limit) s += ",0";
      s += "]}";
      return s;
    case 2:  // an ignored array of empty objects
      s += R"(,"x":[{})";
      while (s.size() + 6 < limit) s += ",{}";
      s += "]}";
      return s;
    case 3: {  // a "files" array far past the entry limit
      s = R"({"v":1,"id":"x","files":[{})";
      while (s.size() + 6 < limit) s += ",{}";
      s += "]}";
      return s;
    }
    default:  // one name of 16 MiB
      s = R"({"v":1,"id":"x","files":[{"name":")";
      s.append(limit - s.size() - 16, 'n');
      s += R"(","size":1}]})";
      return s;
  }
}

const char* const kHostileNames[] = {
    "100,000 entries, long names", "ignored array of numbers", "ignored array of objects",
    "files array past the limit", "one 16 MiB name"};

// Each measurement in its own child process, so that peaks do not mix.
int manifestRSS() {
  std::printf("%-30s %10s %12s %16s %16s\n", "16 MiB document", "bytes", "input KiB",
              "ParseManifest KiB", "Boost.JSON DOM KiB");
  for (int kind = 0; kind < 5; kind++) {
    long extra[2] = {0, 0};
    size_t bytes = 0;
    long base = 0;
    for (int which = 0; which < 2; which++) {
      int fds[2];
      if (pipe(fds) != 0) return 1;
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        std::string doc = hostile(kind);
        long before = peakKiB();
        bool ok;
        if (which == 0) {
          ok = static_cast<bool>(ParseManifest(AsBytes(doc)));
        } else {
          boost::system::error_code ec;
          auto v = boost::json::parse(doc, ec);
          ok = !ec;
        }
        long after = peakKiB();
        long out[4] = {static_cast<long>(doc.size()), before, after - before, ok ? 1 : 0};
        if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
      }
      close(fds[1]);
      long in[4] = {};
      if (read(fds[0], in, sizeof in) != sizeof in) return 1;
      close(fds[0]);
      waitpid(pid, nullptr, 0);
      bytes = static_cast<size_t>(in[0]);
      base = in[1];
      extra[which] = in[2];
    }
    std::printf("%-30s %10zu %12ld %16ld %16ld\n", kHostileNames[kind], bytes, base, extra[0],
                extra[1]);
  }
  std::printf("(KiB: growth of the peak resident set over the input alone)\n");
  return 0;
}

}  // namespace
}  // namespace tolvek::protocol

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--manifest-rss") == 0) return tolvek::protocol::manifestRSS();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
