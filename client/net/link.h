// The share link: BaseURL "/r/" ID "#" base64url(secret), the only form in
// which a share passes between people. The secret sits in the fragment, which
// is never sent to the server.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvek::client {

// "client: not a valid share link"
extern const Error errNotALink;

struct LinkParts {
  std::string baseURL;  // scheme "://" host[:port]
  std::string id;
  Bytes secret;  // 32 bytes
};

std::string FormatLink(std::string_view baseURL, std::string_view id, ByteView secret);

// The URL parser's error for text that is not a URL; "client: not a valid
// share link" for a wrong path, an empty or slashed identifier, or a
// fragment that is not the unpadded base64url form of 32 bytes.
Result<LinkParts> ParseLink(std::string_view link);

}  // namespace tolvek::client
