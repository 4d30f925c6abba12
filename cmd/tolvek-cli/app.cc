/*
 * Runs the command line: the first argument picks a command, and the error it returns becomes a
 * message and an exit code. An interrupt cancels the context given to the command, and the failure
 * that follows is reported as a cancellation. Messages, questions and the link share one mutex
 * with the status line, so each erases the line, writes its own text and draws the line again.
 * Typed answers come through one buffered reader, which keeps bytes read ahead for the next
 * question.
 */
#include "cmd/tolvek-cli/app.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "cmd/tolvek-cli/explain.h"

#ifndef TOLVEK_DEFAULT_SERVER
#error "TOLVEK_DEFAULT_SERVER must be defined by the build"
#endif
#ifndef TOLVEK_BUILD_VERSION
#error "TOLVEK_BUILD_VERSION must be defined by the build"
#endif

namespace tolvek::cli {

const char kDefaultServer[] = TOLVEK_DEFAULT_SERVER;
const char kBuildVersion[] = TOLVEK_BUILD_VERSION;

const Error ErrEndOfInput = Error::New("end of input");

namespace {

// White space as the Unicode White_Space property has it.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s, 0);
    if (!r.valid || !isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
    Rune r = DecodeRune(s, i);
    // The decoded character must end exactly at the end of the string. For the bytes 20 80 the
    // step back lands on the space, whose length 1 leaves the stray 80 uncovered, so nothing is
    // trimmed.
    if (!r.valid || i + r.len != s.size() || !isSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

namespace {

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given; ap must stay fresh for a second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // The count leaves out the terminating null: 255 characters still fit here, while 256 need the
  // second pass with a buffer of 257.
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(size_t(n));
  return out;
}

}  // namespace

std::string UsageText() {
  const std::string server = kDefaultServer;
  return "Tolvek sends files straight to another person, encrypted end to end.\n"
         "\n"
         "Usage:\n"
         "  tolvek-cli send [options] FILE_OR_FOLDER...\n"
         "  tolvek-cli receive [options] LINK\n"
         "  tolvek-cli version\n"
         "  tolvek-cli help [send|receive]\n"
         "\n"
         "Examples:\n"
         "  tolvek-cli send report.pdf\n"
         "  tolvek-cli send -receivers 3 -password photos/\n"
         "  tolvek-cli receive -o Downloads \"" +
         server +
         "/r/...#...\"\n"
         "\n"
         "The link is printed alone on standard output; everything else goes to\n"
         "standard error, so a script can capture the link.\n"
         "\n"
         "Environment:\n"
         "  TOLVEK_SERVER     server address for \"send\" (default " +
         server +
         ")\n"
         "  TOLVEK_PASSWORD   password, instead of typing it when asked\n";
}

// At least one byte, since a read into an empty buffer could only give 0, which ReadLine takes as
// the end.
LineReader::LineReader(Source source, size_t size) : source_(std::move(source)), buf_(size ? size : 1) {}

// Returns the line with its newline and keeps the rest of the buffer for the next call. With a
// buffer of 4 and the input "ab\ncd\n", the first read brings "ab\nc" and gives "ab\n"; the next
// call starts from "c" and reads on. On an error or the end, the line holds what came before it.
Error LineReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    for (size_t i = begin_; i < end_; i++) {
      if (buf_[i] == '\n') {
        line->append(&buf_[begin_], i + 1 - begin_);
        begin_ = i + 1;
        return Error();
      }
    }
    line->append(buf_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    auto n = source_(buf_.data(), buf_.size());
    if (!n) return n.error();
    if (*n == 0) return ErrEndOfInput;
    end_ = *n;
  }
}

// The hooks hold a reference to the console, so it must outlive this object.
App::App(Console& c) : console(c) {
  // The second query is made only when the first succeeds.
  interactive = console.IsTerminal(Stream::kIn) && console.IsTerminal(Stream::kErr);
  getenv = [&c](const std::string& name) { return c.Getenv(name); };
  readSecret = [&c](std::string_view prompt) { return c.ReadSecret(prompt); };
  lines = std::make_unique<LineReader>([&c](char* buf, size_t n) { return c.Read(buf, n); });
  commands.send = SendCommand;
  commands.receive = ReceiveCommand;
}

int App::run(const Context& ctx, const Args& args) {
  if (!lines) lines = std::make_unique<LineReader>([this](char* buf, size_t n) { return console.Read(buf, n); });
  if (args.empty()) {
    std::lock_guard<std::mutex> lk(mu);
    console.Write(Stream::kErr, UsageText());
    return 2;
  }

  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  Error err;
  if (word == "send") {
    err = commands.send(*this, ctx, rest);
  } else if (word == "receive" || word == "recv" || word == "get") {
    err = commands.receive(*this, ctx, rest);
  } else if (word == "help" || word == "-help" || word == "--help" || word == "-h") {
    return help(rest);
  } else if (word == "version" || word == "-version" || word == "--version" || word == "-v") {
    console.Write(Stream::kOut, std::string("tolvek-cli ") + kBuildVersion + "\n");
    return 0;
  } else {
    err = NewUsageError("unknown command " + Quote(word));
  }

  if (err.ok()) return 0;
  if (err.Is(ErrHelp)) return 0;
  // Tested before the error's kind, because a cancelled command can fail with any error. A command
  // that succeeded has already returned 0. By shell convention 130 is 128 plus SIGINT's number, 2.
  if (ctx.Done()) {
    say("Cancelled.");
    return 130;
  }
  if (const UsageError* u = err.As<UsageError>()) {
    say("tolvek-cli: %s", u->msg.c_str());
    say("Run \"tolvek-cli help\" for usage.");
    return 2;
  }
  say("tolvek-cli: %s", explain(err).c_str());
  return 1;
}

int App::help(const Args& args) {
  // The command prints its own options when run with "-h"; its result is dropped because parse
  // reports help as an error.
  if (args.size() == 1 && (args[0] == "send" || args[0] == "receive")) {
    const Command& cmd = args[0] == "send" ? commands.send : commands.receive;
    (void)cmd(*this, Context::Background(), Args{"-h"});
    return 0;
  }
  console.Write(Stream::kOut, UsageText());
  return 0;
}

// The status line is drawn from the first column with the rest of the row
// cleared after it ("\x1b[K"), and left with the cursor at its end; erasing
// it returns to the first column and clears the row. One write each, so a
// redraw never shows half a line.
std::string App::eraseStatus() {
  if (!statusShown_) return std::string();
  // The line counts as erased from here on, so the caller must write the returned bytes, under the
  // same lock.
  statusShown_ = false;
  return "\r\x1b[K";
}

std::string App::drawStatus() {
  if (!live || status_.empty()) return std::string();
  statusShown_ = true;
  return "\r" + status_ + "\x1b[K";
}

// Without draw the text is only stored and appears with the next message. An empty text removes
// the line, as there is nothing to draw after the erase.
void App::status(std::string_view text, bool draw) {
  std::lock_guard<std::mutex> lk(mu);
  if (!live) return;
  status_ = std::string(text);
  if (!draw) return;
  std::string bytes = eraseStatus();
  bytes += drawStatus();
  if (!bytes.empty()) console.Write(Stream::kErr, bytes);
}

void App::vsay(const char* format, va_list ap) {
  // Messages carry names, codes and texts from the other peer and the
  // server: filtered here so that none reaches the terminal raw.
  std::string text = PrintableName(vformat(format, ap));
  text += '\n';
  std::lock_guard<std::mutex> lk(mu);
  // With the status "50%" and the message "hi", the single write is "\r\x1b[Khi\n\r50%\x1b[K".
  std::string bytes = eraseStatus();
  bytes += text;
  bytes += drawStatus();
  console.Write(Stream::kErr, bytes);
}

void App::say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsay(format, ap);
  va_end(ap);
}

void App::note(const char* format, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, format);
  vsay(format, ap);
  va_end(ap);
}

// Holds the lock while waiting for the answer, so messages from other threads cannot break into
// the question. An empty line, or the end of input before any answer, means no.
bool App::ask(std::string_view question) {
  std::lock_guard<std::mutex> lk(mu);
  std::string prompt = PrintableName(question);
  prompt += " [y/N] ";
  console.Write(Stream::kErr, eraseStatus() + prompt);
  std::string line;
  if (lines) (void)lines->ReadLine(&line);  // a failure counts as what was read before it
  if (std::string again = drawStatus(); !again.empty()) console.Write(Stream::kErr, again);
  std::string answer = LowerASCII(TrimSpace(line));
  return answer == "y" || answer == "yes";
}

Result<std::string> App::password(std::string_view prompt, bool confirm) {
  std::string fromEnv = getenv ? getenv("TOLVEK_PASSWORD") : std::string();
  // The environment wins even in a terminal, and is not asked to be confirmed.
  if (!fromEnv.empty()) return fromEnv;
  if (!interactive || !readSecret) {
    return Error::New("a password is needed: set TOLVEK_PASSWORD, or run this in a terminal to type it");
  }
  auto first = readSecret(prompt);
  if (!first) return first.error();
  if (first->empty()) return Error::New("the password is empty");
  if (!confirm) return first;
  auto again = readSecret("Repeat the password: ");
  if (!again) return again.error();
  if (*again != *first) return Error::New("the two passwords differ");
  return first;
}

// Drawing needs a terminal that obeys control sequences. A line already shown when this turns live
// off is still erased by the next message.
void App::setQuiet(bool q) {
  quiet = q;
  live = !q && console.IsTerminal(Stream::kErr);
}

// Overwrites the text after "#" in place in each matching argument, keeping its length: "x#abc"
// becomes "x#***".
void App::hideFragment(std::string_view arg) {
  for (char* entry : argMemory) {
    if (entry == nullptr || arg != entry) continue;
    char* hash = std::strchr(entry, '#');
    if (hash == nullptr) continue;
    for (char* p = hash + 1; *p != '\0'; p++) *p = '*';
  }
}

void App::out(std::string_view link) {
  std::string line(link);
  line += '\n';
  std::lock_guard<std::mutex> lk(mu);
  // Erased first, since standard output and standard error may be the same terminal.
  if (std::string erase = eraseStatus(); !erase.empty()) console.Write(Stream::kErr, erase);
  console.Write(Stream::kOut, line);
  if (std::string again = drawStatus(); !again.empty()) console.Write(Stream::kErr, again);
}

std::shared_ptr<FlagSet> App::flags(const std::string& name, const std::string& usage, const std::string& summary) {
  auto fs = std::make_shared<FlagSet>(name);
  // The weak pointer keeps this callback from prolonging the flag set's life; once the set is
  // gone, the help has no option list. Each call replaces the previous callback, so parse shows
  // the help of the latest set.
  helpText = [this, set = std::weak_ptr<FlagSet>(fs), usage, summary] {
    std::string text = "Usage: tolvek-cli " + usage + "\n\n" + summary + "\n\nOptions:\n";
    if (auto f = set.lock()) text += f->Listing();
    console.Write(Stream::kOut, text);
  };
  return fs;
}

Error App::parse(FlagSet& fs, const Args& args) {
  Error err = fs.Parse(args);
  if (err.ok()) return Error();
  if (err.Is(ErrHelp)) {
    if (helpText) helpText();
    return ErrHelp;
  }
  // As a usage error this makes run exit with 2 and point to the help.
  return NewUsageError(err.Message());
}

int RunMain(App& app, const Args& args) {
  Context ctx = Context::Background().WithCancel();
  // The handler keeps its own copy of the context, and is released only after run has returned, so
  // an interrupt during the command cancels it.
  app.console.BindInterrupt([ctx] { ctx.Cancel(); });
  int code = app.run(ctx, args);
  app.console.ReleaseInterrupt();
  return code;
}

}  // namespace tolvek::cli
