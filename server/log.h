// One line per event on standard error: time, event, details. Lines never
// interleave. Callers never pass a token, key, secret or auth value.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace tolvek::server {

void Logf(const char* format, ...) TOLVEK_PRINTF(1, 2);

// Text a client chose (a share identifier or peer name that is not yet
// known to be one of ours), fit for a log line: identifiers as they are,
// anything else quoted with escapes and cut to 64 bytes, so that a client
// cannot forge or flood log lines.
std::string LogText(std::string_view s);

}  // namespace tolvek::server
