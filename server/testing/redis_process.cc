/*
 * Runs a real redis-server for tests and, in a run that asks for it, keeps one for the whole
 * process. Starting picks a port, spawns the program and polls it with PING until it answers; a
 * failed try moves on to another port. Stop drops the process but keeps the port, program path and
 * folder, so Restart can bring an empty server back under the same URL. SharedStore builds its
 * instance on first use and hands the same one to later callers.
 */
#include "server/testing/redis_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/testing/process.h"
#include "server/redis.h"

namespace tolvek::server::testing {

Result<std::unique_ptr<RedisProcess>> RedisProcess::Start() {
  std::string program = ProgramOnPath("redis-server");
  if (program.empty()) {
    return Error::New("redis-server is not installed (Debian package redis-server; scripts/install.sh installs it)");
  }
  auto p = std::unique_ptr<RedisProcess>(new RedisProcess());
  if (!p->dir_.ok()) return Error::New("cannot make a temporary folder");
  p->program_ = program;
  // Another process can take the port between FreePort and the server's own bind, so a failed
  // spawn is tried again with a new port.
  for (int attempt = 0; attempt < 5; attempt++) {
    p->port_ = FreePort();
    if (Error e = p->spawn(); e.ok()) return p;
  }
  return Error::New("redis-server did not start on a free port");
}

Error RedisProcess::spawn() {
  // The test process's death takes it along, wherever that happens.
  Command cmd{.path = program_,
              .args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                       "--dir", dir_.path(), "--loglevel", "warning"},
              .stdinPath = "/dev/null",
              .killWithStarter = true,
              .outputLimit = 1 << 20};
  auto started = Process::Start(cmd);
  if (!started) return started.error();
  process_ = std::move(*started);
  // Ready when it answers PING.
  RedisOptions o;
  o.port = std::to_string(port_);
  o.timeout = std::chrono::milliseconds(500);
  RedisClient c(o);
  // 200 rounds with a 20 ms pause give about 4 s, plus the time the PINGs take. The exit check in
  // the same round ends the wait early when the process is already gone.
  for (int i = 0; i < 200; i++) {
    auto r = c.Command({"PING"});
    if (r) return Error();
    if (process_->TryWait(std::chrono::milliseconds(0))) {
      std::string said = process_->Stdout() + process_->Stderr();
      process_.reset();
      return Error::New("redis-server ended at once: " + said);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)Stop();
  return Error::New("redis-server did not answer");
}

Error RedisProcess::Stop() {
  process_.reset();  // SIGKILL
  return Error();
}

Error RedisProcess::Restart() {
  (void)Stop();
  return spawn();
}

RedisProcess::~RedisProcess() { (void)Stop(); }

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
