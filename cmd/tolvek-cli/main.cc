// tolvek-cli: sends files straight to another person, encrypted end to end.
#include <string>
#include <vector>

#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/console.h"

int main(int argc, char** argv) {
  auto console = tolvek::cli::Console::Default();
  tolvek::cli::App app(*console);
  std::vector<std::string> args = tolvek::cli::Console::Arguments(argc, argv);
  app.argMemory.assign(argv + 1, argv + argc);
  return tolvek::cli::RunMain(app, args);
}
