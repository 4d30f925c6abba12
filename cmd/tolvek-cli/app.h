// The application record of tolvek-cli and what the commands share: the
// dispatch of the command word, the final line and exit code, messages and
// questions on standard error under one output lock, option sets with their
// help, and passwords.
//
// Standard output carries only the share link, the version line and help
// texts that the user asked for; everything else goes to standard error.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/text.h"
#include "base/error.h"
#include "client/net/net.h"
#include "cmd/tolvek-cli/console.h"

namespace tolvek::cli {

// The unit of the commands' duration options.
using Duration = std::chrono::nanoseconds;

// The server used when neither -server nor TOLVEK_SERVER is given (a build
// setting).
extern const char kDefaultServer[];
// The first 12 hex digits of the source revision ("unknown" outside a
// checkout), "-", and the UTC build time as 20250309T170500Z.
extern const char kBuildVersion[];

// The general usage text, each line ended by a line break.
std::string UsageText();

// s without the white space (as Unicode defines it) at both ends.
std::string_view TrimSpace(std::string_view s);

using Args = std::vector<std::string>;

// Lines from a byte source, through a buffer.
class LineReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit LineReader(Source source, size_t size = 4096);

  // Reads up to and including a line break, or to the end of input, into
  // *line. Returns the end of input (ErrEndOfInput) when no line break came,
  // or the read failure; *line then holds what was read before it.
  Error ReadLine(std::string* line);

 private:
  Source source_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

// "end of input": the input ended before a line break.
extern const Error ErrEndOfInput;

class App;
// A command: given the context and the arguments after the command word.
using Command = std::function<Error(App& app, const Context& ctx, const Args& args)>;

// One per process, owned by main. The public fields are the record's; the
// methods are safe to call from any task unless said otherwise.
class App {
 public:
  // Binds stdin/stdout/stderr, getenv and readSecret to the console and
  // decides `interactive`.
  explicit App(Console& console);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Console& console;
  // Standard input and standard error are both terminals (standard output
  // is not looked at). Decides whether a password may be typed, whether
  // -approve is allowed and whether receive asks.
  bool interactive = false;
  // Reads an environment variable; unset reads as empty.
  std::function<std::string(const std::string& name)> getenv;
  // Writes the prompt and reads one line without echo; may be empty (then
  // no password can be typed).
  std::function<Result<std::string>(std::string_view prompt)> readSecret;
  // Where the answers to questions come from (standard input).
  std::unique_ptr<LineReader> lines;
  // Prints the help of the command whose options are being parsed;
  // installed by flags().
  std::function<void()> helpText;
  // The process's own argument strings after the program name, as main got
  // them; empty when there are none to protect (tests).
  std::vector<char*> argMemory;
  // Overwrites with "*", in each entry of argMemory that equals arg, what
  // follows the first "#": a link's secret, which other local users could
  // otherwise read in the process list for as long as the command runs.
  void hideFragment(std::string_view arg);
  // Set by a command from its -quiet option: note() then says nothing.
  bool quiet = false;
  // Whether a command may keep a status line (status()) at the bottom of
  // standard error: set by the command when standard error is a terminal
  // and it is not quiet.
  bool live = false;
  // What a command does with its -quiet option: sets quiet, and live when
  // standard error is a terminal and the command is not quiet.
  void setQuiet(bool q);
  // The time limits of every network call the commands make: the
  // program's, unless a test shortens them or slows the name lookups.
  client::NetTimings net;
  // The commands that run() dispatches to; tests may replace them.
  struct Commands {
    Command send;
    Command receive;
  } commands;
  // The output lock: every message, question and link goes out under it.
  // Other locks (progress, counting) are taken before it, never after.
  std::mutex mu;

  // Dispatches one command and reports its outcome; returns the exit code:
  // 0 success or help, 1 failure, 2 usage error or no arguments, 130 after
  // an interrupt. Call once, on the main task.
  int run(const Context& ctx, const Args& args);
  // The help for the arguments after the help word, on standard output; 0.
  int help(const Args& args);

  // printf-style message and a line break on standard error, under the
  // output lock, shown through PrintableName (the line break is added
  // after). Write failures are ignored.
  void say(const char* format, ...) TOLVEK_PRINTF(2, 3);
  // The same as say, but nothing when `quiet` is set.
  void note(const char* format, ...) TOLVEK_PRINTF(2, 3);
  // "question [y/N] " on standard error and one line of answer, all under
  // the output lock: true for y or yes (any case, blanks around), false for
  // anything else, an empty line or the end of input. Callers decide first
  // whether a question may be asked (interactive).
  bool ask(std::string_view question);
  // A password: TOLVEK_PASSWORD if set (never confirmed); otherwise typed
  // on the console after `prompt`, and typed again to confirm when asked.
  // Fails when none can be typed, when it is empty, or when the two differ.
  // Only while no transfer runs (the prompt is written without the lock).
  Result<std::string> password(std::string_view prompt, bool confirm);
  // The share link and a line break on standard output, under the output
  // lock.
  void out(std::string_view link);
  // Replaces the status line: a single line kept below every message on
  // standard error and redrawn in place. Every message, question and link
  // first erases it and draws it again after itself. Empty text removes it.
  // Nothing at all unless `live` is set. With draw false the text is only
  // kept, for the next redraw.
  void status(std::string_view text, bool draw = true);

  // The option set of one command, with its help installed in helpText.
  // usage: what follows "tolvek-cli " in the help's first line; summary:
  // the command's description.
  std::shared_ptr<FlagSet> flags(const std::string& name, const std::string& usage, const std::string& summary);
  // Parses a command's options: success; ErrHelp after the help was
  // printed; or a usage error with the parser's message.
  Error parse(FlagSet& fs, const Args& args);

 private:
  void vsay(const char* format, va_list ap);
  // Under mu: what erases the status line, and what draws it again.
  std::string eraseStatus();
  std::string drawStatus();

  std::string status_;          // the status line; empty for none
  bool statusShown_ = false;    // whether it is on the terminal now
};

// What main does: a context cancelled by the first interrupt, run, then the
// interrupt binding released. Returns the exit code.
int RunMain(App& app, const Args& args);

// The commands.
Error SendCommand(App& app, const Context& ctx, const Args& args);
Error ReceiveCommand(App& app, const Context& ctx, const Args& args);

// The server address to use from the -server value and TOLVEK_SERVER: the
// first that is not empty, else the default; "https://" in front when it
// has no scheme; scheme "://" host[:port] with any path dropped. Usage
// errors for what is not an http(s) address, carries user information, or
// is http:// to another machine.
Result<std::string> serverAddress(std::string_view flagValue, std::string_view envValue);
// A point in time in the local time zone, to the minute: 2025-03-09 17:05.
std::string LocalMinute(std::chrono::system_clock::time_point t);
// The usage error for a plain http base address of another machine; success
// for anything else (including what is not an address at all).
Error RefusePlainHttp(std::string_view baseURL);
// The character shown in place of c in an offered name: "?" for control
// characters and the directional marks, embeddings, overrides and isolates.
char32_t printable(char32_t c);
// A name or message shown through printable, character by character; bytes
// that are not UTF-8 show as "?" too.
std::string PrintableName(std::string_view name);

// Whether the host name (no port, no brackets) denotes this machine:
// 127.0.0.0/8, ::1, ::ffff:127.x.x.x, localhost and *.localhost.
bool isLoopback(std::string_view host);

}  // namespace tolvek::cli
