/*
 * Turns an error into one sentence for the user. The checks run in a fixed order and the first
 * match wins: a refusal by the server, a cancel, changed files, a local failure, and last the
 * error's own message. Server codes are looked up in a table, and a code without an entry is shown
 * as it came.
 */
#include "cmd/tolvek-cli/explain.h"

#include <string_view>

#include "client/engine/receiver.h"

namespace tolvek::cli {
namespace {

const char kLimited[] = "the server is limiting requests from this address. Wait a minute and try again";
const char kRejected[] = "the sender did not let this receiver in";

struct CodeSentence {
  std::string_view code;
  const char* sentence;
};

const CodeSentence kServerCodes[] = {
    {"auth", "wrong password, or this link needs one. Set TOLVEK_PASSWORD or run in a terminal to type it"},
    {"busy", "the server is full at the moment. Try again shortly"},
    {"quota", kLimited},
    {"rate-limited", kLimited},
    {"too-many-connections", kLimited},
    {"banned", "this address is blocked on the server"},
    {"closed", "the server does not accept new links at the moment"},
    {"invite", "this server needs an invitation code: pass it with -invite"},
    {"timeout", "the other side did not answer in time"},
    {"rejected", kRejected},
    {"not-approved", kRejected},
    {"exhausted", "this link was already used by as many people as the sender allowed"},
    {"not-found",
     "this link does not exist any more: it expired, was cancelled, or the sender closed their program"},
};

// The text of the error that the outermost local failure wraps.
std::string localText(const Error& err) {
  // The caller has already found a LocalError in err. With p null, the loop below would also match
  // causes that hold none.
  const LocalError* p = err.As<LocalError>();
  // Steps inward while the cause still yields the same LocalError, so node stops at the layer that
  // holds it and the messages of outer layers are left out.
  Error node = err;
  while (node.Cause().As<LocalError>() == p) node = node.Cause();
  Error wrapped = node.Cause();
  return wrapped.ok() ? node.Message() : wrapped.Message();
}

}  // namespace

std::string explain(const Error& err) {
  if (const ServerError* s = err.As<ServerError>()) {
    for (const CodeSentence& c : kServerCodes) {
      if (c.code == s->Code) return c.sentence;
    }
    return "the server refused: " + s->Code;
  }
  if (err.As<CancelError>()) return "the other side cancelled the transfer";
  if (err.Is(client::errSenderChanged)) return "the sender now offers different files; ask for a new link";
  if (err.As<LocalError>()) return localText(err);
  std::string_view text = err.Message();
  constexpr std::string_view kClient = "client: ";
  // "client: no route" becomes "no route". A message shorter than the prefix is fine, since substr
  // stops at the end of the text.
  if (text.substr(0, kClient.size()) == kClient) text.remove_prefix(kClient.size());
  return std::string(text);
}

}  // namespace tolvek::cli
