/*
 * Runs redis-server, the server nodes and HAProxy as child processes on local ports and takes each
 * as ready once it answers over a plain socket. Start goes from the store to the nodes to the
 * balancer, because nodes get the store's port as an argument and the balancer's configuration
 * lists the nodes' ports; Shutdown and the destructor go the other way. Which node served a
 * request is read from the nodes' logs: Probe sends a unique id and searches for it, and
 * BalancerUses and NextIs build on Probe. Output of ended runs moves to pastLogs, so these
 * searches still work after a restart.
 */
#include "tests/cluster/cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvek::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends `request` to 127.0.0.1:port on a fresh connection and returns all
// that comes back until the other side closes (at most 1 MiB, 5 s).
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect or a short write leaves the reply empty, which statusOf turns into 0, so the
  // polling callers simply try again.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The loop ends early only if the peer closes, so callers ask for that: HTTP/1.0 in Get,
    // "Connection: close" in Probe, QUIT in StartRedis. Otherwise read would block until its
    // timeout.
    for (ssize_t n; reply.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0;) {
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

int portOf(const std::string& hostPort) { return std::stoi(hostPort.substr(hostPort.rfind(':') + 1)); }

int statusOf(const std::string& reply) {
  // "HTTP/1.1 200 OK"
  if (reply.compare(0, 5, "HTTP/") != 0) return 0;
  size_t sp = reply.find(' ');
  // "HTTP/1.1 200" is just long enough: sp is 8, and 8 + 4 equals the size of 12. A reply cut off
  // inside the code counts as no reply.
  if (sp == std::string::npos || sp + 4 > reply.size()) return 0;
  return std::atoi(reply.substr(sp + 1, 3).c_str());
}

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. A condition that blocks can carry the wait past the limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(bytes));
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes within 0 to 15: byte 0xa7 gives "a7". The result has two
  // characters per byte, 64 for the cluster's secret.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

std::string MissingClusterTools() {
  std::string missing;
  for (const char* name : {"redis-server", "haproxy"}) {
    if (ProgramOnPath(name).empty()) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  return missing;
}

int Cluster::Get(const std::string& hostPort, const std::string& path, std::string* body) {
  std::string reply = exchange(portOf(hostPort), "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n");
  if (body) {
    size_t end = reply.find("\r\n\r\n");
    *body = end == std::string::npos ? "" : reply.substr(end + 4);
  }
  return statusOf(reply);
}

Result<std::unique_ptr<Cluster>> Cluster::Start(Config cfg) {
  if (std::string missing = MissingClusterTools(); !missing.empty()) {
    return Error::New("the cluster needs " + missing + " (Debian packages redis-server, haproxy; scripts/install.sh)");
  }
  // From here on an error return destroys c, and the destructor ends the processes started so far.
  std::unique_ptr<Cluster> c(new Cluster());
  c->cfg_ = std::move(cfg);
  c->secret_ = randomHex(32);
  std::error_code ec;
  fs::create_directories(c->cfg_.dir / "redis", ec);
  if (ec) return Error::New("cannot make " + (c->cfg_.dir / "redis").string() + ": " + ec.message());
  // The ports are picked once and kept, so that a restarted store or node is found at its old
  // address.
  c->redisPort_ = FreePort();
  if (Error err = c->StartRedis(); !err.ok()) return err;
  c->nodes_.resize(static_cast<size_t>(c->cfg_.nodes));
  for (auto& n : c->nodes_) n.port = FreePort();
  for (int i = 0; i < c->Nodes(); i++) {
    if (Error err = c->StartNode(i); !err.ok()) return err;
  }
  if (Error err = c->startHaproxy(); !err.ok()) return err;
  // startHaproxy is content when one node answers through the balancer; this loop waits until each
  // of them has served a probe.
  for (int i = 0; i < c->Nodes(); i++) {
    if (Error err = c->BalancerUses(i); !err.ok()) return err;
  }
  return c;
}

Cluster::~Cluster() {
  haproxy_.reset();
  for (auto& n : nodes_) n.proc.reset();
  redis_.reset();
}

Error Cluster::StartRedis() {
  // Both kinds of persistence are off, so a store started again after StopRedis is empty. Without
  // daemonizing, the server stays the child that Signal and Wait act on.
  Command cmd{.path = ProgramOnPath("redis-server"),
              .args = {"--bind", "127.0.0.1", "--port", std::to_string(redisPort_), "--dir",
                       (cfg_.dir / "redis").string(), "--save", "", "--appendonly", "no", "--daemonize", "no"}};
  auto p = Process::Start(cmd);
  if (!p) return Error::New("redis-server: " + p.error().Message());
  redis_ = std::move(*p);
  bool up = waitFor([&] { return exchange(redisPort_, "PING\r\nQUIT\r\n").starts_with("+PONG"); }, 10s);
  if (!up) return Error::New("redis-server does not answer on port " + std::to_string(redisPort_) + ":\n" + redis_->Stdout());
  return Error();
}

void Cluster::StopRedis() {
  if (!redis_) return;
  redis_->Signal(SIGTERM);
  redis_->Wait(10s);
  redis_.reset();
}

// The node must be down: a process replaced here would lose its log, since only KillNode and
// StopNode append it to pastLogs.
Error Cluster::StartNode(int i) {
  Node& n = nodes_[static_cast<size_t>(i)];
  std::string hp = NodeHostPort(i);
  std::vector<std::string> args = {"-listen", hp, "-advertise", hp, "-store",
                                   "redis://127.0.0.1:" + std::to_string(redisPort_), "-trusted-proxies", "127.0.0.1",
                                   "-drain-grace", "1s"};
  args.insert(args.end(), cfg_.nodeArgs.begin(), cfg_.nodeArgs.end());
  // The secret goes through the environment, so that no process list shows it.
  auto p = client::ServerProcess::Start(cfg_.serverBin, args, {"TOLVEK_CLUSTER_SECRET=" + secret_});
  if (!p) return Error::New("node " + std::to_string(i) + ": " + p.error().Message());
  // Stored before the health check, so that the cluster owns the process, and its output can go
  // into the error, even if it never gets healthy.
  n.proc = std::move(*p);
  if (!waitFor([&] { return Get(hp, "/healthz") == 200; }, 10s)) {
    return Error::New("node " + std::to_string(i) + " is not healthy:\n" + n.proc->Output());
  }
  // During Start there is no balancer yet and this step is skipped; on a later restart the node
  // must also be back in rotation.
  if (haproxy_) return BalancerUses(i);
  return Error();
}

void Cluster::KillNode(int i) {
  Node& n = nodes_[static_cast<size_t>(i)];
  if (!n.proc) return;
  n.proc->Signal(SIGKILL);
  n.proc->Stop();
  // The output has to be taken before the reset drops the process. Unlike StopNode, this adds
  // nothing to badExits_, so a deliberate kill is not reported by Shutdown.
  n.pastLogs += n.proc->Output();
  n.proc.reset();
}

int Cluster::StopNode(int i) {
  Node& n = nodes_[static_cast<size_t>(i)];
  // A node that is already down returns 0, the same as a clean exit.
  if (!n.proc) return 0;
  int status = n.proc->Stop(15s);
  n.pastLogs += n.proc->Output();
  n.proc.reset();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    badExits_.push_back("node " + std::to_string(i) + ": " + describeStatus(status));
  }
  return status;
}

std::vector<std::string> Cluster::Shutdown() {
  haproxy_.reset();
  for (int i = 0; i < Nodes(); i++) StopNode(i);
  StopRedis();
  return badExits_;
}

Error Cluster::startHaproxy() {
  std::ifstream in(cfg_.haproxyTemplate);
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = text.str();
  if (cfg.empty()) return Error::New("cannot read " + cfg_.haproxyTemplate);
  std::string servers;
  for (int i = 0; i < Nodes(); i++) {
    // Names count from 1 and indexes from 0, so node 0 is "node1". The lines must stay in index
    // order, because NextIs derives the balancer's turn from it.
    servers += "    server node" + std::to_string(i + 1) + " " + NodeHostPort(i) + "\n";
  }
  lbHostPort_ = "127.0.0.1:" + std::to_string(FreePort());
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = cfg.find(from);
    if (at != std::string::npos) cfg.replace(at, from.size(), to);
  };
  replace("@LISTEN@", lbHostPort_);
  // The placeholder is replaced with its newline, as each server line brings its own.
  replace("@SERVERS@\n", servers);
  fs::path file = cfg_.dir / "haproxy.cfg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // haproxy reads it.
  std::ofstream(file) << cfg;
  auto p = Process::Start(Command{.path = ProgramOnPath("haproxy"), .args = {"-db", "-f", file.string()}});
  if (!p) return Error::New("haproxy: " + p.error().Message());
  haproxy_ = std::move(*p);
  if (!waitFor([&] { return Get(lbHostPort_, "/healthz") == 200; }, 10s)) {
    return Error::New("haproxy does not answer on " + lbHostPort_ + ":\n" + haproxy_->Stderr());
  }
  return Error();
}

Error Cluster::BalancerUses(int i) {
  // Each probe also moves the balancer's turn on, so repeated probes come round to node i once it
  // is in rotation.
  bool used = waitFor([&] { return Probe() == i; }, 10s);
  if (!used) return Error::New("the balancer does not send requests to node " + std::to_string(i));
  return Error();
}

std::string Cluster::NodeLog(int i) const {
  const Node& n = nodes_[static_cast<size_t>(i)];
  return n.pastLogs + (n.proc ? n.proc->Output() : "");
}

std::string Cluster::CurrentLog(int i) const {
  const Node& n = nodes_[static_cast<size_t>(i)];
  return n.proc ? n.proc->Output() : "";
}

std::string Cluster::Logs() const {
  std::string out;
  for (int i = 0; i < Nodes(); i++) {
    std::stringstream lines(NodeLog(i));
    for (std::string l; std::getline(lines, l);) out += "node " + std::to_string(i) + ": " + l + "\n";
  }
  return out;
}

std::vector<int> Cluster::NodesLogging(const std::string& text) const {
  std::vector<int> out;
  for (int i = 0; i < Nodes(); i++) {
    if (NodeLog(i).find(text) != std::string::npos) out.push_back(i);
  }
  return out;
}

int Cluster::NodeLogging(const std::string& text) const {
  std::vector<int> found;
  // The wait ends at the first poll that finds any node; a second node that logs the text later
  // does not change the result.
  waitFor([&] { return !(found = NodesLogging(text)).empty(); }, 10s);
  return found.size() == 1 ? found[0] : -1;
}

int Cluster::Probe() {
  // A deletion without a valid token: refused, and logged with its id by
  // the node that handled it.
  std::string id = "probe" + std::to_string(++probes_);
  exchange(portOf(lbHostPort_), "DELETE /api/v1/sessions/" + id + " HTTP/1.1\r\nHost: " + lbHostPort_ +
                                    "\r\nAuthorization: Bearer x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::vector<int> found;
  // The space after the id keeps "share=probe1 " from matching the line of probe10.
  waitFor([&] { return !(found = NodesLogging("share=" + id + " ")).empty(); }, 5s);
  return found.size() == 1 ? found[0] : -1;
}

bool Cluster::NextIs(int i) {
  // The balancer takes the nodes in the order of its configuration.
  const int before = (i + Nodes() - 1) % Nodes();
  for (int k = 0; k < 3 * Nodes(); k++) {
    if (Probe() == before) return true;
  }
  return false;
}

}  // namespace tolvek::e2e
