// Cleaning of file names that come from the other side.
//
// CleanPath turns a received name into a relative path of ordinary file-name
// elements, or refuses it: no separators or drive colons inside elements, no
// control or bidirectional characters, no trailing dots or spaces, no device
// names. Cleaning a cleaned name gives it back unchanged, unless the "_"
// prefixes of device names pushed it past 4,096 bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvek::protocol {

// "protocol: unsafe file path"
extern const Error ErrUnsafePath;

Result<std::string> CleanPath(std::string_view name);
// The same into `out` (replaced; its storage is reused), for callers that
// clean many names. On refusal `out` holds no meaningful value.
Error CleanPathTo(std::string_view name, std::string& out);

// Whether a path element names a reserved device (CON, NUL, COM1, ...), in
// any case, with or without an extension or trailing spaces.
bool ReservedName(std::string_view element);

}  // namespace tolvek::protocol
