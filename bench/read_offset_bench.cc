// Reading a cached file into a buffer at a given distance from a 64-byte
// boundary: the kernel's copy into an unaligned destination is several
// times slower on some processors, which is why the sender reads a file's
// bytes to a boundary (the record's head in front of them).
//
// The file (64 MiB) is made in READ_OFFSET_DIR, else /dev/shm when it
// exists, else the system's temporary folder. It has just been written, so
// every read is served from memory (tmpfs, or the page cache).
//
// Usage: read_offset_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kFileSize = 64 << 20;
constexpr size_t kRead = 256 << 10;  // one record's worth, as the sender reads

std::string folder() {
  if (const char* d = std::getenv("READ_OFFSET_DIR")) return d;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

// The cached file, made once and removed at exit.
class cachedFile {
 public:
  cachedFile() : path_(folder() + "/read_offset_bench." + std::to_string(::getpid())) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::vector<unsigned char> chunk(kRead);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
    for (size_t done = 0; done < kFileSize; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    if (fd_ < 0) std::abort();
  }
  ~cachedFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

void BM_ReadAtOffset(benchmark::State& state) {
  static cachedFile file;
  const size_t offset = static_cast<size_t>(state.range(0));
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::aligned_alloc(4096, kRead + 4096)), &std::free);
  for (auto _ : state) {
    for (size_t pos = 0; pos < kFileSize; pos += kRead) {
      ssize_t n = ::pread(file.fd(), buf.get() + offset, kRead, static_cast<off_t>(pos));
      if (n != static_cast<ssize_t>(kRead)) {
        state.SkipWithError("short read");
        return;
      }
    }
    benchmark::DoNotOptimize(buf.get()[offset]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
// 13: the position record's head in front of the data, as before.
BENCHMARK(BM_ReadAtOffset)->Arg(0)->Arg(13)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
