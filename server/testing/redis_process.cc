#include "server/testing/redis_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "server/redis.h"

namespace tolvek::server::testing {

namespace {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool haveRedisServer() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"}) {
    if (access((std::string(dir) + "redis-server").c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<RedisProcess>> RedisProcess::Start() {
  if (!haveRedisServer()) {
    return Error::New("redis-server is not installed (Debian package redis-server; scripts/install.sh installs it)");
  }
  auto p = std::unique_ptr<RedisProcess>(new RedisProcess());
  char tmpl[] = "/tmp/tolvek-redis-test-XXXXXX";
  if (!mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  p->dir_ = tmpl;
  for (int attempt = 0; attempt < 5; attempt++) {
    p->port_ = freePort();
    if (Error e = p->spawn(); e.ok()) return p;
  }
  return Error::New("redis-server did not start on a free port");
}

Error RedisProcess::spawn() {
  std::string port = std::to_string(port_);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int log = open((dir_ + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
           "--appendonly", "no", "--dir", dir_.c_str(), "--loglevel", "warning", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  // Ready when it answers PING.
  RedisOptions o;
  o.port = port;
  o.timeout = std::chrono::milliseconds(500);
  RedisClient c(o);
  for (int i = 0; i < 200; i++) {
    auto r = c.Command({"PING"});
    if (r) return Error();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error::New("redis-server ended at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)Stop();
  return Error::New("redis-server did not answer");
}

Error RedisProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return Error();
}

Error RedisProcess::Restart() {
  (void)Stop();
  return spawn();
}

RedisProcess::~RedisProcess() {
  (void)Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SharedStoreRun() {
  const char* v = std::getenv("TOLVEK_TEST_STORE");
  return v && std::string_view(v) == "redis";
}

RedisProcess& SharedStore() {
  static std::unique_ptr<RedisProcess> store = [] {
    auto r = RedisProcess::Start();
    if (!r) {
      std::fprintf(stderr, "TOLVEK_TEST_STORE=redis: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return *store;
}

}  // namespace tolvek::server::testing
