#include "cmd/tolvek-cli/lost.h"

#include <string>
#include <string_view>

#include "client/engine/receiver.h"
#include "protocol/records.h"

namespace tolvek::cli {

bool ConnectionLost(const Error& err) {
  if (err.ok() || err.As<ServerError>() || err.As<CancelError>() || err.As<LocalError>() ||
      err.Is(client::errSenderChanged) || err.Is(protocol::ErrMalformedRecord) || err.Is(ErrCanceled)) {
    return false;
  }
  const std::string& m = err.Message();
  // What the WebSocket layer and the socket below it say when the
  // connection breaks or cannot be opened.
  for (std::string_view sign : {"websocket: ", "client: connection closed", "Connection refused",
                                "Connection reset", "End of file", "Broken pipe"}) {
    if (m.find(sign) != std::string::npos) return true;
  }
  return false;
}

Error LostInWords(const Error& err) {
  return Error::Wrapping("the connection to the server was lost (" + err.Message() + ")", err);
}

}  // namespace tolvek::cli
