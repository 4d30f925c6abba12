// What a client and the rendezvous server must agree on besides the
// messages themselves: the paths below a server's base address and the
// sizes that bound what either side reads.
//
//   POST   kSessionsPath              create a share (JSON body)
//   DELETE SessionPath(id)            delete a share ("Bearer " token)
//   GET    kControlPath               WebSocket: the control channel
//   GET    kRelayPath                 WebSocket: one relay connection
//          kLinkPathPrefix + id       the share link's path ("#" secret after it)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek::protocol {

inline constexpr std::string_view kSessionsPath = "/api/v1/sessions";
inline constexpr std::string_view kControlPath = "/api/v1/ws/control";
inline constexpr std::string_view kRelayPath = "/api/v1/ws/relay";
inline constexpr std::string_view kLinkPathPrefix = "/r/";

// The path of one share: kSessionsPath "/" id.
inline std::string SessionPath(std::string_view id) {
  std::string path(kSessionsPath);
  path += '/';
  path += id;
  return path;
}

// The largest message on a relay connection, in either direction: one
// transport message of the peer protocol (2 MiB).
inline constexpr size_t kMaxMessageSize = 2097152;

// The largest control message either side reads (64 KiB).
inline constexpr size_t kMaxControlMessage = 64 * 1024;

// File bytes per data record unless the sender chooses otherwise. Such a
// record travels as one message of kDefaultChunkSize + 29 bytes (type byte,
// position body and tag).
inline constexpr int kDefaultChunkSize = 262144;

}  // namespace tolvek::protocol
