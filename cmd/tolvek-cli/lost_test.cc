#include "cmd/tolvek-cli/lost.h"

#include <gtest/gtest.h>

#include "client/engine/receiver.h"
#include "cmd/tolvek-cli/explain.h"
#include "protocol/records.h"

namespace tolvek::cli {
namespace {

// Only a broken or refused network connection is tried again; refusals,
// the peer's doing, local failures and an interrupt are final.
TEST(ConnectionLost, WhichFailuresAreRetried) {
  struct {
    const char* name;
    Error err;
    bool lost;
  } cases[] = {
      {"read broke", Error::New("websocket: read: End of file"), true},
      {"reset", Error::New("websocket: write: Connection reset by peer"), true},
      {"refused on redial", Error::New("dial tcp 127.0.0.1:9: Connection refused"), true},
      {"wrapped", Error::New("websocket: read: End of file").Wrap("handshake: "), true},
      {"server refusal", NewServerError("not-found"), false},
      {"peer cancelled", NewCancelError("declined"), false},
      {"local file", NewLocalError(Error::New("write a.part: Broken pipe")), false},
      {"sender changed", client::errSenderChanged, false},
      {"malformed", protocol::ErrMalformedRecord, false},
      {"interrupt", ErrCanceled, false},
      {"other", Error::New("tls: failed to verify certificate: expired"), false},
      {"success", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionLost(c.err), c.lost) << c.name;
}

TEST(ConnectionLost, InWords) {
  Error err = LostInWords(Error::New("websocket: read: End of file"));
  EXPECT_EQ(explain(err), "the connection to the server was lost (websocket: read: End of file)");
}

}  // namespace
}  // namespace tolvek::cli
