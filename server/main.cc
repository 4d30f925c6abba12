// tolvek-server: the rendezvous server. Prints its base address as the first
// line on standard output, logs events on standard error.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

namespace {
// Closing the console window, logging off or shutting down drain the server
// as Ctrl+C does. The process ends when the handler returns, so it waits:
// the drain ends the process from main.
BOOL WINAPI onConsoleEnd(DWORD type) {
  if (type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) return FALSE;
  std::raise(SIGTERM);
  Sleep(INFINITE);
  return TRUE;
}
}  // namespace
#endif

#include "server/log.h"
#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace tolvek::server;
#ifdef SIGPIPE
  // A log reader that went away must not end the server: writes to it fail
  // with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = ParseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "tolvek-server: %s\nRun tolvek-server -help for the options.\n",
                 opts.error().Message().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleEnd, TRUE);
#endif
  SetLogBudget(static_cast<size_t>(opts->logBuffer));
  auto server = Server::Start(*opts, true);
  if (!server) {
    std::fprintf(stderr, "tolvek-server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->BaseURL().c_str());
  std::fflush(stdout);
  int code = (*server)->Wait();
  FlushLog(std::chrono::seconds(2));
  return code;
}
