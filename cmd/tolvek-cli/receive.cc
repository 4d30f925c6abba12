// tolvek-cli receive: fetches what a link offers into a folder.
//
// checkReceive turns the command line into receiveOptions (options and the
// checked link) without touching the network; receiveShare does the rest.
#include <algorithm>
#include <memory>

#include "base/text.h"
#include "client/engine/files.h"
#include "client/net/link.h"
#include "client/share.h"
#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/live.h"
#include "cmd/tolvek-cli/lost.h"
#include "cmd/tolvek-cli/progress.h"
#include "protocol/records.h"

namespace tolvek::cli {
namespace {

// The offer listing stops after this many entries.
constexpr size_t kListedEntries = 20;
// Retries of one fetch after a broken connection, and of a refused password.
constexpr int kRetries = 10;
constexpr int kPasswordRetries = 3;

// Whether the server refused the authentication key: a wrong or missing password.
bool wrongPassword(const Error& err) {
  const ServerError* s = err.As<ServerError>();
  return s != nullptr && s->Code == "auth";
}

// Whether the server said that this link cannot be used again.
bool linkGone(const Error& err) {
  const ServerError* s = err.As<ServerError>();
  if (s == nullptr) return false;
  for (const char* code : {"not-found", "exhausted", "rejected", "not-approved"}) {
    if (s->Code == code) return true;
  }
  return false;
}

// The checked command line of one receive.
struct receiveOptions {
  std::string dir;  // the -o value, unchanged
  bool yes = false;
  bool overwrite = false;
  bool quiet = false;
  std::string link;  // the operand without surrounding white space
};

// The link from standard input: typed without echo on a terminal, else one
// line (the end of input may end it too).
Result<std::string> readLink(App& app) {
  if (app.readSecret && app.console.IsTerminal(Stream::kIn)) return app.readSecret("Link: ");
  std::string line;
  Error err = app.lines ? app.lines->ReadLine(&line) : ErrEndOfInput;
  if (!err.ok() && !err.Is(ErrEndOfInput)) return err;
  return line;
}

Result<receiveOptions> checkReceive(App& app, const Args& args) {
  receiveOptions o;
  auto fs = app.flags("receive", "receive [options] LINK",
                      "Receives what a link offers into a folder. Put the link in quotes:\n"
                      "it contains a # sign. An interrupted transfer continues where it stopped.\n"
                      "With - as LINK the link is read from standard input (on a terminal it is\n"
                      "asked for without echo). A link given on the command line is wiped from\n"
                      "the process's arguments once read, so the process list does not show it.");
  fs->String(&o.dir, "o", ".", "folder to save into");
  fs->Bool(&o.yes, "yes", false, "do not ask before receiving");
  fs->Bool(&o.overwrite, "overwrite", false, "replace files that already exist");
  fs->Bool(&o.quiet, "quiet", false, "print errors only");
  if (Error err = app.parse(*fs, args); !err.ok()) return err;

  if (fs->Args().size() != 1) return NewUsageError("expected exactly one link");
  const std::string& operand = fs->Args()[0];
  if (operand == "-") {
    auto typed = readLink(app);
    if (!typed) return typed.error();
    o.link = std::string(TrimSpace(*typed));
  } else {
    o.link = std::string(TrimSpace(operand));
    app.hideFragment(operand);
  }
  auto parts = client::ParseLink(o.link);
  if (!parts) {
    return NewUsageError(
        "that is not a complete Tolvek link. Copy all of it, including the part after #, and put it in quotes");
  }
  if (Error err = RefusePlainHttp(parts->baseURL); !err.ok()) return err;
  return o;
}

// Everything from the first fetch attempt on.
Error receiveShare(App& app, const Context& ctx, const receiveOptions& o) {
  // Kept across every attempt of this command: the offer is shown, checked
  // and accepted once, at the first confirmation of whichever attempt gets
  // there.
  protocol::Manifest accepted;
  std::unique_ptr<LiveLine> live;     // the status line; made with the progress
  std::unique_ptr<Progress> progress;  // set once the offer is accepted
  Clock::time_point acceptedAt;

  auto confirm = [&](const protocol::Manifest& m) -> Error {
    if (progress) return Error();
    // A question about an offer is asked only with the offer in view, also
    // with -quiet.
    const bool asking = !o.yes && app.interactive;
    auto show = [&](const std::string& line) {
      if (asking) {
        app.say("%s", line.c_str());
      } else {
        app.note("%s", line.c_str());
      }
    };
    show(Sprintf("Offered: %s, %s.", FileCount(m.Files.size()).c_str(), formatSize(m.TotalSize()).c_str()));
    size_t listed = std::min(m.Files.size(), kListedEntries);
    for (size_t i = 0; i < listed; i++) {
      show(Sprintf("  %s  %s", PrintableName(m.Files[i].Name).c_str(), formatSize(m.Files[i].Size).c_str()));
    }
    if (m.Files.size() > listed) show(Sprintf("  and %zu more", m.Files.size() - listed));
    // Each name is looked at element by element, no link followed: one that
    // would pass through a link or a file is refused whatever -overwrite says.
    client::PathProber prober(o.dir);
    for (const auto& f : m.Files) {
      client::PathProbe probe = prober.Probe(f.Name);
      if (!probe.blocked.ok()) return probe.blocked;
      if (probe.exists && !o.overwrite) {
        std::string path = client::CleanLocalPath(o.dir + "/" + f.Name);
        return Error::New(path + " already exists. Choose another folder with -o, or pass -overwrite");
      }
    }
    if (asking && !app.ask("Receive into " + o.dir + "?")) {
      return Error::New("declined");
    }
    acceptedAt = Clock::now();
    accepted = m;
    std::vector<int64_t> sizes;
    std::vector<std::string> names;
    sizes.reserve(m.Files.size());
    for (const auto& f : m.Files) {
      sizes.push_back(f.Size);
      names.push_back(f.Name);
    }
    live = std::make_unique<LiveLine>(app, std::move(names));
    progress = std::make_unique<Progress>(std::move(sizes),
                                          [&app](const std::string& line) { app.note("%s", line.c_str()); });
    progress->setTick([l = live.get()](int index, int64_t sum, int64_t total) { l->update(index, sum, total); });
    return Error();
  };

  auto fetchOnce = [&](const std::string& password) -> Error {
    client::DirSink sink(o.dir, confirm);
    if (auto parts = client::ParseLink(o.link)) sink.setOrigin(parts->id);
    sink.setNotice([&app](const std::string& sentence) { app.note("%s", sentence.c_str()); });
    client::FetchOptions fo;
    fo.Net = app.net;
    fo.Password = password;
    fo.Progress = [&progress](int index, int64_t n) {
      if (progress) progress->update(index, n);
    };
    fo.Retries = kRetries;
    fo.Waiting = [&app](client::FetchOptions::Wait what, std::chrono::system_clock::time_point expiresAt) {
      if (what == client::FetchOptions::Wait::approval) {
        app.note("Waiting for the sender to approve you.");
      } else if (expiresAt != std::chrono::system_clock::time_point{}) {
        app.note("The sender is offline; waiting for them to come back (the link expires at %s).",
                 LocalMinute(expiresAt).c_str());
      } else {
        app.note("The sender is offline; waiting for them to come back.");
      }
    };
    if (Error err = client::Fetch(ctx, o.link, sink, fo); !err.ok()) {
      // What is on the disk stays for the next run of the same command,
      // unless the link itself is gone.
      if (client::DirSink::Kept k = sink.kept(); k.files > 0 && !linkGone(err)) {
        app.note("Kept %s in %s; run the same command again to continue.", formatSize(k.bytes).c_str(),
                 k.files == 1 ? "1 partial file" : Sprintf("%d partial files", k.files).c_str());
      }
      return err;
    }
    return sink.Finish();
  };
  // A connection to the server that broke in the middle of a transfer (the
  // control channel, not only a relay) is joined again like a broken relay,
  // with the same growing waits; the offer, once accepted, is not asked
  // about again. A server that cannot be reached at all is not retried.
  auto attempt = [&](const std::string& password) -> Error {
    Error err = fetchOnce(password);
    if (!progress) return err;
    for (int n = 1; ConnectionLost(err) && !ctx.Done() && n <= kServerRetries; n++) {
      if (ctx.WaitFor(n * kServerRetryStep)) break;
      err = fetchOnce(password);
    }
    if (ConnectionLost(err) && !ctx.Done()) return LostInWords(err);
    return err;
  };

  std::string password = app.getenv("TOLVEK_PASSWORD");
  Error err = attempt(password);
  for (int retries = 0; wrongPassword(err) && app.interactive && retries < kPasswordRetries; retries++) {
    if (!password.empty()) app.note("Wrong password.");
    auto typed = app.password("Password: ", false);
    if (!typed) return typed.error();
    password = std::move(*typed);
    err = attempt(password);
  }
  if (live) live->clear();
  if (!err.ok()) return err;

  app.note("Done: %s received into %s in %s.", formatSize(accepted.TotalSize()).c_str(), o.dir.c_str(),
           formatDuration(Clock::now() - acceptedAt).c_str());
  return Error();
}

}  // namespace

char32_t printable(char32_t c) {
  bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
                (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return hidden ? U'?' : c;
}

std::string PrintableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    Rune r = DecodeRune(name, i);
    AppendRune(out, r.valid ? printable(r.cp) : U'?');
    i += r.len;
  }
  return out;
}

Error ReceiveCommand(App& app, const Context& ctx, const Args& args) {
  auto o = checkReceive(app, args);
  if (!o) return o.error();
  app.setQuiet(o->quiet);
  return receiveShare(app, ctx, *o);
}

}  // namespace tolvek::cli
