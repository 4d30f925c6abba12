// A test program for the console layer of tolvek-cli on a real terminal.
//
// It starts exactly as tolvek-cli does (the same console, interrupt binding
// and dispatch), but its "send" command is a probe of one console feature,
// chosen by the first argument:
//
//   interactive        says "interactive: yes" or "no"; writes "stdout line"
//                      to standard output
//   password [confirm] says "password: %q" with what was typed (or
//                      TOLVEK_PASSWORD), or fails with the password's error
//   ask N              asks "Question i?" N times and says "answer i: yes/no"
//   wait               says "waiting", waits for the interrupt, says
//                      "winding down", keeps winding down for a second (a
//                      further interrupt must change nothing), then fails
//                      with the context's error
//
// Usage: console_probe MODE [ARGS...]; exit codes as tolvek-cli gives them.
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/console.h"

namespace tolvek::cli {
namespace {

Error probe(App& app, const Context& ctx, const Args& args) {
  std::string mode = args.empty() ? "" : args[0];
  if (mode == "interactive") {
    app.say("interactive: %s", app.interactive ? "yes" : "no");
    app.out("stdout line");
    return Error();
  }
  if (mode == "password") {
    bool confirm = args.size() > 1 && args[1] == "confirm";
    auto pw = app.password("Password: ", confirm);
    if (!pw) return pw.error();
    app.say("password: %s", Quote(*pw).c_str());
    return Error();
  }
  if (mode == "ask") {
    int n = args.size() > 1 ? std::stoi(args[1]) : 1;
    for (int i = 1; i <= n; i++) {
      bool yes = app.ask("Question " + std::to_string(i) + "?");
      app.say("answer %d: %s", i, yes ? "yes" : "no");
    }
    return ctx.Err();
  }
  if (mode == "wait") {
    app.say("waiting");
    ctx.Wait();
    app.say("winding down");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    app.say("wound down");
    return ctx.Err();
  }
  return NewUsageError("unknown probe " + Quote(mode));
}

}  // namespace
}  // namespace tolvek::cli

int main(int argc, char** argv) {
  auto console = tolvek::cli::Console::Default();
  tolvek::cli::App app(*console);
  app.commands.send = tolvek::cli::probe;
  std::vector<std::string> args{"send"};
  args.insert(args.end(), argv + 1, argv + argc);
  return tolvek::cli::RunMain(app, args);
}
