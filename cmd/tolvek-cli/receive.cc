// tolvek-cli receive: fetches what a link offers into a folder.
//
// checkReceive turns the command line into receiveOptions (options and the
// checked link) without touching the network; receiveShare does the rest.
#include "client/link.h"
#include "cmd/tolvek-cli/app.h"

namespace tolvek::cli {
namespace {

// The checked command line of one receive.
struct receiveOptions {
  std::string dir;  // the -o value, unchanged
  bool yes = false;
  bool overwrite = false;
  bool quiet = false;
  std::string link;  // the operand without surrounding white space
};

Result<receiveOptions> checkReceive(App& app, const Args& args) {
  receiveOptions o;
  auto fs = app.flags("receive", "receive [options] LINK",
                      "Receives what a link offers into a folder. Put the link in quotes:\n"
                      "it contains a # sign. An interrupted transfer continues where it stopped.");
  fs->String(&o.dir, "o", ".", "folder to save into");
  fs->Bool(&o.yes, "yes", false, "do not ask before receiving");
  fs->Bool(&o.overwrite, "overwrite", false, "replace files that already exist");
  fs->Bool(&o.quiet, "quiet", false, "print errors only");
  if (Error err = app.parse(*fs, args); !err.ok()) return err;

  if (fs->Args().size() != 1) return NewUsageError("expected exactly one link");
  o.link = std::string(trimSpace(fs->Args()[0]));
  if (!client::ParseLink(o.link)) {
    return NewUsageError(
        "that is not a complete Tolvek link. Copy all of it, including the part after #, and put it in quotes");
  }
  return o;
}

// Everything from the first fetch attempt on.
Error receiveShare(App& app, const Context& ctx, const receiveOptions& o) {
  (void)app;
  (void)ctx;
  (void)o;
  return Error::New("receiving is not available in this build yet");
}

}  // namespace

Error receiveCommand(App& app, const Context& ctx, const Args& args) {
  auto o = checkReceive(app, args);
  if (!o) return o.error();
  app.quiet = o->quiet;
  return receiveShare(app, ctx, *o);
}

}  // namespace tolvek::cli
