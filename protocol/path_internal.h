// Internal to the protocol layer, its tests and the fuzz targets: the
// building blocks of CleanPath. Other layers use path.h only.
#pragma once

namespace tolvek::protocol::internal {

// The character itself, or '_' for characters that are unsafe in a name:
// ASCII controls, the characters Windows names forbid, bidirectional controls.
char32_t CleanRune(char32_t c);

}  // namespace tolvek::protocol::internal
