// tolvek-server: the rendezvous server. Prints its base address as the first
// line on standard output, logs events on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "server/log.h"
#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace tolvek::server;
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
  auto server = Server::Start(*opts, true);
  if (!server) {
    std::fprintf(stderr, "tolvek-server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->BaseURL().c_str());
  std::fflush(stdout);
  return (*server)->Wait();
}
