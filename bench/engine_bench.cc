// The transfer engine end to end, in one process: one file is sent over the
// in-process pipe with the real handshake, record cipher, flow control and
// files on both sides, from a temporary folder on local disk to another.
//
// It prints the single-core AES-256-GCM seal throughput of the record
// cipher (records of one chunk), the transfer's throughput and their ratio,
// and the peak resident memory of a process that transfers 64 MiB and one
// that transfers 1 GiB (each size runs in a child process of its own, so
// that each peak is its own).
//
// Usage: engine_bench [--sizes MiB,MiB,...] [--dir FOLDER]
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "client/engine/files.h"
#include "client/engine/receiver.h"
#include "client/engine/sender.h"
#include "client/testing/pipe_transport.h"
#include "protocol/handshake.h"
#include "protocol/records.h"

namespace {

using namespace tolvek;
using namespace tolvek::client;
using Seconds = std::chrono::duration<double>;

const Bytes kSession(32, 0x5a);

// Seals chunk-sized records in place on this thread for about a second;
// bytes of plaintext per second. With `record` the record cipher of a real
// handshake does it, else OpenSSL's AES-256-GCM directly.
double sealThroughput(bool record) {
  const size_t n = protocol::kDefaultChunkSize + protocol::kPositionRecordSize;
  Bytes buf(n + protocol::kTagSize, 1);
  std::unique_ptr<protocol::Cipher> cipher;
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t key[32] = {1}, iv[12] = {0};
  if (record) {
    auto s = protocol::NewHandshake(protocol::RoleSender);
    auto r = protocol::NewHandshake(protocol::RoleReceiver);
    if (!s || !r) return 0;
    auto c = (*s)->Finish(kSession, (*r)->Hello());
    if (!c) return 0;
    cipher = std::move(*c);
  } else {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) != 1) return 0;
  }
  auto sealOne = [&] {
    if (cipher) {
      cipher->Seal(buf.data(), n);
      return;
    }
    int len = 0;
    iv[11]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + n);
  };
  for (int i = 0; i < 64; i++) sealOne();  // warm up
  size_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  Seconds took{};
  while (took.count() < 1.0) {
    for (int i = 0; i < 64; i++) sealOne();
    total += 64 * n;
    took = std::chrono::steady_clock::now() - t0;
  }
  if (ctx) EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(total) / took.count();
}

bool writeSource(const std::string& path, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  Bytes piece(1 << 20);
  uint32_t x = 12345;
  for (auto& b : piece) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  bool ok = true;
  for (size_t done = 0; done < size && ok; done += piece.size()) {
    size_t k = std::min(piece.size(), size - done);
    ok = fwrite(piece.data(), 1, k, f) == k;
    piece[done % piece.size()]++;
  }
  // On disk before the clock starts, so that its write-back does not run
  // during the transfer.
  ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
  return fclose(f) == 0 && ok;
}

constexpr int kRuns = 3;

struct Report {
  double seconds[kRuns] = {};  // each run, from the first hello to the last record
  int ok = 0;
};

// One transfer of the file at src into a fresh folder dst; seconds, or a
// negative number on failure.
double transferOnce(const std::string& src, const std::string& dst) {
  auto source = NewFileSource({src});
  if (!source) {
    fprintf(stderr, "source: %s\n", source.error().Message().c_str());
    return -1;
  }
  DirSink sink(dst, nullptr);
  receiveState state;
  auto [a, b] = NewPipe();
  Context ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto sent = std::async(std::launch::async, [&, a = a] { return Send(ctx, a, kSession, **source, {}); });
  Error received = Receive(ctx, b, kSession, sink, state, nullptr);
  Error sendErr = sent.get();
  double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  Error fin = received.ok() ? sink.Finish() : Error();
  if (!received.ok() || !sendErr.ok() || !fin.ok()) {
    fprintf(stderr, "transfer: %s / %s / %s\n", received.Message().c_str(), sendErr.Message().c_str(),
            fin.Message().c_str());
    return -1;
  }
  return seconds;
}

// In the child: kRuns transfers of `size` bytes inside a fresh folder of
// base; the last one's result is compared with the source.
Report transferRuns(const std::string& base, size_t size) {
  Report rep;
  TempDir folder("tolvek-bench.", base);
  if (!folder.ok()) return rep;
  const std::string& dir = folder.path();
  std::string src = dir + "/src/payload.bin";
  std::filesystem::create_directories(dir + "/src");
  if (size == 0) {
    rep.ok = 1;
  } else if (writeSource(src, size)) {
    rep.ok = 1;
    for (int run = 0; run < kRuns && rep.ok; run++) {
      std::error_code ec;
      std::filesystem::remove_all(dir + "/dst", ec);
      sync();  // the previous run's files leave the page cache's dirty list first
      rep.seconds[run] = transferOnce(src, dir + "/dst");
      rep.ok = rep.seconds[run] > 0;
    }
    if (rep.ok && FileSHA256(src) != FileSHA256(dir + "/dst/payload.bin")) {
      fprintf(stderr, "transfer: the received file differs\n");
      rep.ok = 0;
    }
  }
  return rep;
}

// Runs transferOnce in a child process; its report and its peak resident
// memory in KiB.
bool inChild(const std::string& base, size_t size, Report& rep, long& peakKiB) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    Report r = transferRuns(base, size);
    ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t n = read(fds[0], &rep, sizeof rep);
  close(fds[0]);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  peakKiB = ru.ru_maxrss;
  return n == static_cast<ssize_t>(sizeof rep) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizesMiB = {64, 1024};
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--sizes" && i + 1 < argc) {
      sizesMiB.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        sizesMiB.push_back(std::strtoull(list.substr(p, q - p).c_str(), nullptr, 10));
        p = q + 1;
      }
    } else {
      fprintf(stderr, "usage: %s [--sizes MiB,MiB,...] [--dir FOLDER]\n", argv[0]);
      return 2;
    }
  }

  double raw = sealThroughput(false);
  double seal = sealThroughput(true);
  printf("AES-256-GCM seal on one core, %zu-byte records: %.0f MB/s (OpenSSL EVP), %.0f MB/s (record cipher)\n",
         protocol::kDefaultChunkSize + protocol::kPositionRecordSize, raw / 1e6, seal / 1e6);
  double ref = std::max(raw, seal);

  Report idle;
  long idleKiB = 0;
  if (inChild(base, 0, idle, idleKiB)) printf("peak resident memory without a transfer: %.1f MiB\n", idleKiB / 1024.0);

  int failures = 0;
  for (size_t mib : sizesMiB) {
    Report rep;
    long peakKiB = 0;
    size_t size = mib << 20;
    if (!inChild(base, size, rep, peakKiB) || !rep.ok) {
      printf("%zu MiB: transfer FAILED\n", mib);
      failures++;
      continue;
    }
    std::vector<double> secs(rep.seconds, rep.seconds + kRuns);
    std::sort(secs.begin(), secs.end());
    double best = static_cast<double>(size) / secs.front();
    double median = static_cast<double>(size) / secs[kRuns / 2];
    printf("%zu MiB: best %.2f s = %.0f MB/s (%.0f%% of seal), median %.0f MB/s (%.0f%%), "
           "peak resident memory %.1f MiB\n",
           mib, secs.front(), best / 1e6, 100.0 * best / ref, median / 1e6, 100.0 * median / ref,
           peakKiB / 1024.0);
  }
  return failures ? 1 : 0;
}
