/*
 * Checks the sentence that explain returns for a failure, from tables that pair an error with the
 * exact text expected. One test feeds it server refusal codes, each both bare and wrapped in
 * context; the other feeds it cancels, changed offers, local failures and plain errors, some
 * nested in one another. Comparison is of whole strings, so a change of wording in explain has to
 * be made here too.
 */
#include "cmd/tolvek-cli/explain.h"

#include <gtest/gtest.h>

#include "client/engine/receiver.h"

namespace tolvek::cli {
namespace {

TEST(ExplainTest, ServerCodes) {
  // Three codes share this text: quota, rate-limited and too-many-connections.
  const std::string limited = "the server is limiting requests from this address. Wait a minute and try again";
  const std::string rejected = "the sender did not let this receiver in";
  struct {
    const char* code;
    // A code without words of its own is appended as it came: teapot gives "the server refused:
    // teapot", and an empty code leaves the trailing space.
    std::string sentence;
  } cases[] = {
      {"auth", "wrong password, or this link needs one. Set TOLVEK_PASSWORD or run in a terminal to type it"},
      {"busy", "the server is full at the moment. Try again shortly"},
      {"quota", limited},
      {"rate-limited", limited},
      {"too-many-connections", limited},
      {"banned", "this address is blocked on the server"},
      {"closed", "the server does not accept new links at the moment"},
      {"invite", "this server needs an invitation code: pass it with -invite"},
      {"timeout", "the other side did not answer in time"},
      {"rejected", rejected},
      {"not-approved", rejected},
      {"exhausted", "this link was already used by as many people as the sender allowed"},
      {"not-found", "this link does not exist any more: it expired, was cancelled, or the sender closed their program"},
      {"teapot", "the server refused: teapot"},
      {"Auth", "the server refused: Auth"},  // codes compare exactly
      {"", "the server refused: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain(NewServerError(c.code)), c.sentence) << c.code;
    // The code must be found through the wrapping, and the added "client: join: " must not show in
    // the sentence.
    EXPECT_EQ(explain(NewServerError(c.code).Wrap("client: join: ")), c.sentence) << c.code;
  }
}

TEST(ExplainTest, Kinds) {
  const Error plain = Error::New("open /x/y: permission denied");
  struct {
    const char* name;
    Error err;
    // Only one leading "client: " is dropped, so "client: client: x" becomes "client: x". A local
    // failure loses the context wrapped around it but keeps its own text whole, "client: disk
    // full" included.
    std::string sentence;
  } cases[] = {
      {"cancel", NewCancelError("declined"), "the other side cancelled the transfer"},
      {"wrapped cancel", NewCancelError("read-error").Wrap("client: "), "the other side cancelled the transfer"},
      {"sender changed", client::errSenderChanged, "the sender now offers different files; ask for a new link"},
      {"wrapped sender changed", client::errSenderChanged.Wrap("attempt 2: "),
       "the sender now offers different files; ask for a new link"},
      {"local", NewLocalError(plain), "open /x/y: permission denied"},
      {"wrapped local", NewLocalError(plain).Wrap("client: receive: "), "open /x/y: permission denied"},
      {"local of a client text", NewLocalError(Error::New("client: disk full")), "client: disk full"},
      {"client prefix", Error::New("client: not a valid share link"), "not a valid share link"},
      {"client prefix once", Error::New("client: client: x"), "client: x"},
      {"protocol stays", Error::New("protocol: malformed record"), "protocol: malformed record"},
      {"platform", plain, "open /x/y: permission denied"},
      // The order of the tests: a server refusal wins over the rest.
      {"server in local", NewLocalError(NewServerError("busy")), "the server is full at the moment. Try again shortly"},
      {"cancel in local", NewLocalError(NewCancelError("x")), "the other side cancelled the transfer"},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.err), c.sentence) << c.name;
}

}  // namespace
}  // namespace tolvek::cli
