// Helpers for the tests of whole transfers: a rendezvous server of the test's
// own, senders and receivers run as the real tolvek-cli, files made and
// compared byte for byte, and the messages on standard error matched line by
// line.
//
//   class MyTest : public TransferTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_NO_FATAL_FAILURE(StartServer());
//     WriteRandomFile(Src() / "a.bin", 1 << 20, 1);
//     Sender s;
//     ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "a.bin"}, {}, &s));
//     Output r = Receive(s.link, Dst());
//     ...
//   }
//
// Every test has its own temporary folder (removed at the end, also when the
// test fails) and its own server on a free loopback port, so tests may run
// in parallel. Every wait has a time limit.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "client/testing/server_process.h"
#include "client/testing/tcp_proxy.h"
#include "base/testing/process.h"
#include "tests/pty.h"

namespace tolvek::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The sentences of the receiver's last line that several tests expect.
inline const std::string kNotFoundLine =
    "tolvek-cli: this link does not exist any more: it expired, was cancelled, or the sender closed "
    "their program";
inline const std::string kAuthLine =
    "tolvek-cli: wrong password, or this link needs one. Set TOLVEK_PASSWORD or run in a terminal to "
    "type it";
inline const std::string kWaitingLine = "Waiting for the receiver. Keep this running; press Ctrl+C to cancel.";
// The sender's line for a receiver that opened the relay, with one receiver
// allowed; and for one that came back after a broken connection.
inline const std::string kConnectedLine = "A receiver connected.";
inline const std::string kReconnectedLine = "The receiver reconnected.";
// What the sender says for each receiver whose transfer broke off.
inline const std::string kInterruptedPattern =
    R"(A transfer was interrupted: .+\. The receiver can resume with the same link\.)";
// The end of a duration in words.
inline const std::string kDurationPattern = R"((under a second|1 second|\d+ seconds|\d+ min \d+ s))";

// ---- Files ----

inline void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << p;
}

// `size` bytes that depend on `seed` (different seeds, different bytes).
inline void WriteRandomFile(const fs::path& p, int64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<uint64_t> buf(1 << 16);
  for (int64_t left = size; left > 0;) {
    for (auto& w : buf) {  // splitmix64
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, int64_t(buf.size() * 8)));
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    left -= n;
  }
  ASSERT_TRUE(f.good()) << "cannot write " << p;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every regular file under `root` by its path relative to it (with "/"),
// and its size and SHA-256; folders and other entries are left out.
inline std::map<std::string, std::string> FileDigests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    out[rel] = std::to_string(it->file_size()) + " " + FileSHA256(it->path());
  }
  return out;
}

// Every entry (file, folder, anything) under `root`, relative, with "/".
inline std::vector<std::string> Entries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Output ----

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A progress line: "30%, 3.0 MB of 10 MB." with ", 1.2 MB per second" when
// it comes a second or more after the first counted byte.
inline bool IsProgressLine(const std::string& line) {
  static const std::regex re(R"([1-9]0%, \S+ \S+ of \S+ \S+(, \S+ \S+ per second)?\.)");
  return std::regex_match(line, re);
}

// The tenths (1 to 9) of the progress lines in `text`, in order.
inline std::vector<int> ProgressTenths(const std::string& text) {
  std::vector<int> out;
  for (const auto& l : Lines(text)) {
    if (IsProgressLine(l)) out.push_back(l[0] - '0');
  }
  return out;
}

// One expected line: the text itself, or (Like) a regular expression that
// must match all of it.
struct Line {
  std::string text;
  bool pattern = false;
};
inline Line Like(std::string re) { return Line{std::move(re), true}; }

inline std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The lines of `text`, progress lines left out, are exactly `want`.
inline ::testing::AssertionResult LinesAre(const std::string& text, const std::vector<Line>& want) {
  std::vector<std::string> got;
  for (auto& l : Lines(text)) {
    if (!IsProgressLine(l)) got.push_back(l);
  }
  bool ok = got.size() == want.size() && (text.empty() || text.back() == '\n');
  for (size_t i = 0; ok && i < got.size(); i++) {
    ok = want[i].pattern ? std::regex_match(got[i], std::regex(want[i].text)) : got[i] == want[i].text;
  }
  if (ok) return ::testing::AssertionSuccess();
  std::string w;
  for (const auto& l : want) w += (l.pattern ? "  ~ " : "  = ") + l.text + "\n";
  return ::testing::AssertionFailure() << "lines differ.\nwanted:\n" << w << "got:\n" << text;
}

// The receiver's words while its sender is away.
inline const std::string kOfflinePattern =
    R"(The sender is offline; waiting for them to come back \(the link expires at \d{4}-\d\d-\d\d \d\d:\d\d\)\.)";

// text without the lines that match re.
inline std::string Without(const std::string& text, const std::string& re) {
  std::regex r(re);
  std::string out;
  for (const auto& l : Lines(text)) {
    if (!std::regex_match(l, r)) out += l + "\n";
  }
  return out;
}

inline size_t CountMatching(const std::string& text, const std::string& re) {
  std::regex r(re);
  size_t n = 0;
  for (const auto& l : Lines(text)) n += std::regex_match(l, r);
  return n;
}

// Polls `cond` every 10 ms until it holds (true) or `limit` passes (false).
inline bool Eventually(const std::function<bool()>& cond, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- The fixture ----

#ifdef TOLVEK_SERVER_BIN
inline const char* const kServerBin = TOLVEK_SERVER_BIN;
#else
inline const char* const kServerBin = nullptr;
#endif

// The link that a sender on a terminal wrote to its captured standard output.
inline std::optional<std::string> PtyLink(Pty& p, Duration limit) {
  std::optional<std::string> link;
  Eventually(
      [&] {
        std::string out = p.Stdout();
        size_t nl = out.find('\n');
        if (nl != std::string::npos) link = out.substr(0, nl);
        return link.has_value();
      },
      limit);
  return link;
}

// A sender started with pipes: its link, read from the first line of its
// standard output.
struct Sender {
  std::unique_ptr<Process> proc;
  std::string link;
};
// A sender on a terminal, its standard output captured apart.
struct TerminalSender {
  std::unique_ptr<Pty> pty;
  std::string link;
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kServerBin == nullptr) GTEST_SKIP() << "tolvek-server is not built";
    dir_ = std::make_unique<TempDir>("tolvek-e2e-");
    ASSERT_TRUE(dir_->ok()) << "no temporary folder";
    tmp_ = dir_->path();
  }
  void TearDown() override {
    proxies_.clear();
    if (server_) {
      // The server ends by itself on SIGTERM; a crash, or a sanitizer's
      // report at its exit, fails the test.
      int status = server_->Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "server wait status " << status << "\n" << server_->Output();
    }
    dir_.reset();
  }

  // Starts the test's server on a free loopback port with `extra` options.
  void StartServer(const Args& extra = {}) {
    Args args = {"-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = client::ServerProcess::Start(kServerBin, args);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // The base address that senders are given, and what the server logged
  // (for failure messages and waits); a fixture with servers of its own
  // (several behind a balancer) answers for them.
  virtual std::string ServerURL() const { return server_ ? server_->BaseURL() : ""; }
  virtual std::string ServerLog() const { return server_ ? server_->Output() : ""; }
  // Waits until the server has seen `n` receivers leave in all. A share
  // counts the receivers connected at the same time, so a receiver that
  // comes right after another one ended may otherwise find the link still
  // "exhausted" for a moment.
  bool WaitReceiversLeft(size_t n, Duration limit = 10s) const {
    return Eventually(
        [&] {
          std::string log = ServerLog();
          size_t count = 0;
          for (size_t at = log.find("control left role=receiver"); at != std::string::npos;
               at = log.find("control left role=receiver", at + 1)) {
            count++;
          }
          return count >= n;
        },
        limit);
  }

  // The server's count of relayed message bytes (from its /metrics page);
  // -1 when it cannot be read.
  int64_t RelayedBytes() const { return ServerMetric("tolvek_relay_bytes_total"); }

  // Until no relay pair passes messages any more: a pair whose receiver was
  // cut off may still relay what was on its way for a moment after the
  // receiver's departure is logged, and count it.
  bool WaitRelayPairsEnded(Duration limit = 10s) const {
    return Eventually([&] { return ServerMetric("tolvek_relay_pairs") == 0; }, limit);
  }

  // One figure of the server's /metrics page, without labels; -1 when it
  // cannot be read.
  int64_t ServerMetric(const std::string& name) const {
    std::string hp = server_ ? server_->HostPort() : "";
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string page;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) page.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    const std::regex re("\n" + name + " (\\d+)\n");
    std::smatch m;
    if (!std::regex_search(page, m, re)) return -1;
    return std::stoll(m[1].str());
  }

  // A proxy in front of the server, owned by the test.
  client::TcpProxy* StartProxy() {
    auto p = client::TcpProxy::Start(server_->HostPort());
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    proxies_.push_back(std::move(*p));
    return proxies_.back().get();
  }
  // The same link with its base address replaced by the proxy's.
  std::string Through(const client::TcpProxy& proxy, const std::string& link) const {
    std::string base = ServerURL();
    if (link.compare(0, base.size(), base) != 0) return link;
    return proxy.URL() + link.substr(base.size());
  }

  const fs::path& Tmp() const { return tmp_; }
  fs::path Src() const { return tmp_ / "src"; }
  fs::path Dst(std::string_view name = "dst") const { return tmp_ / std::string(name); }

  // tolvek-cli with `args`, as run by a user who set neither variable
  // (except those in `env`), from the temporary folder.
  Command Cli(Args args, const Env& env = {}) const {
    Command c{.path = TOLVEK_CLI_BIN, .args = std::move(args), .env = env};
    for (const char* v : {"TOLVEK_SERVER", "TOLVEK_PASSWORD"}) {
      if (!env.count(v)) c.unset.push_back(v);
    }
    c.dir = tmp_.string();
    return c;
  }
  PtyCommand CliOnTerminal(Args args, const Env& env = {}) const {
    PtyCommand c{.path = TOLVEK_CLI_BIN, .args = std::move(args), .env = env};
    for (const char* v : {"TOLVEK_SERVER", "TOLVEK_PASSWORD"}) {
      if (!env.count(v)) c.unset.push_back(v);
    }
    c.dir = tmp_.string();
    c.cols = 250;
    return c;
  }

  // "send -server URL options... paths...", and its link.
  void StartSender(const std::vector<fs::path>& paths, Args options, Sender* out, const Env& env = {}) {
    Args args = {"send", "-server", ServerURL()};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto& p : paths) args.push_back(p.string());
    auto p = Process::Start(Cli(args, env));
    ASSERT_TRUE(p) << p.error().Message();
    out->proc = std::move(*p);
    auto link = out->proc->WaitForLine(Pipe::kStdout, 20s);
    ASSERT_TRUE(link) << "no link; stderr: " << out->proc->Stderr() << "\nserver: " << ServerLog();
    ASSERT_TRUE(IsLink(*link)) << *link;
    out->link = *link;
    // The link is printed before the sender has joined the control channel,
    // and a receiver that comes in between is first told that the sender is
    // offline. So that the receiver's words are the same from run to run,
    // wait for the join (or the sender's own error line).
    std::string id = link->substr(ServerURL().size() + 3);
    id = id.substr(0, id.find('#'));
    Eventually(
        [&] {
          return ServerLog().find("control joined role=sender share=" + id + " ") != std::string::npos ||
                 out->proc->Stderr().find("tolvek-cli: ") != std::string::npos;
        },
        10s);
  }
  // "send -server URL options... paths..." on a terminal, and the link it
  // wrote to its standard output.
  void StartSenderOnTerminal(const std::vector<fs::path>& paths, Args options, TerminalSender* out) {
    Args args = {"send", "-server", ServerURL()};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto& p : paths) args.push_back(p.string());
    PtyCommand cmd = CliOnTerminal(args);
    cmd.captureStdout = true;
    auto t = Pty::Start(cmd);
    ASSERT_TRUE(t) << t.error().Message();
    out->pty = std::move(*t);
    auto link = PtyLink(*out->pty, 20s);
    ASSERT_TRUE(link) << out->pty->Screen();
    out->link = *link;
  }

  // A sender of one small file, src/a.txt ("a\n"), with `options`.
  void StartSenderOfOneFile(Sender* out, Args options = {}) {
    ASSERT_NO_FATAL_FAILURE(WriteFile(Src() / "a.txt", "a\n"));
    ASSERT_NO_FATAL_FAILURE(StartSender({Src() / "a.txt"}, std::move(options), out));
  }

  // `args` (a receive into dst) on a terminal that answers `answer` to
  // its question, to its end, which must be exit code `code`.
  void ReceiveOnTerminal(Args args, const std::string& answer, int code, std::unique_ptr<Pty>* out) {
    auto t = Pty::Start(CliOnTerminal(std::move(args)));
    ASSERT_TRUE(t) << t.error().Message();
    *out = std::move(*t);
    Pty& p = **out;
    ASSERT_TRUE(p.Expect("Receive into dst? [y/N] ", 20s)) << p.Screen();
    p.TypeLine(answer);
    Exit e = p.Wait(20s);
    EXPECT_EQ(e.code, code) << Describe(e) << p.Screen();
  }

  // Kills the sender once it waits for receivers, as a crash would: it
  // deletes no share.
  void KillWaitingSender(Sender& s) {
    ASSERT_TRUE(s.proc->WaitFor(Pipe::kStderr, kWaitingLine + "\n", 20s)) << s.proc->Stderr();
    s.proc->Signal(SIGKILL);
    EXPECT_EQ(s.proc->Wait(10s).signal, SIGKILL);
  }

  // A link of this server: BASE/r/ID#SECRET, the secret 32 bytes in
  // unpadded base64url.
  bool IsLink(const std::string& link) const {
    static const std::regex tail(R"(/r/[A-Za-z0-9_-]+#[A-Za-z0-9_-]{43})");
    std::string base = ServerURL();
    return link.compare(0, base.size(), base) == 0 && std::regex_match(link.substr(base.size()), tail);
  }

  // "receive -o DIR options... LINK" with pipes (no terminal), to its end.
  Output Receive(const std::string& link, const fs::path& dir, Args options = {}, const Env& env = {},
                 Duration limit = 60s) const {
    Args args = {"receive", "-o", dir.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(link);
    return RunProcess(Cli(args, env), limit);
  }
  std::unique_ptr<Process> StartReceive(const std::string& link, const fs::path& dir, Args options = {},
                                        const Env& env = {}) const {
    Args args = {"receive", "-o", dir.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(link);
    auto p = Process::Start(Cli(args, env));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    return std::move(*p);
  }

 private:
  std::unique_ptr<TempDir> dir_;
  fs::path tmp_;
  std::unique_ptr<client::ServerProcess> server_;
  std::vector<std::unique_ptr<client::TcpProxy>> proxies_;
};

// Waits until the terminal's echo is off (a password is being read), so
// that what is typed next is not shown.
inline bool EchoOff(Pty& p, Duration limit = 10s) {
  return Eventually([&] { return !p.Echo(); }, limit);
}

}  // namespace tolvek::e2e
