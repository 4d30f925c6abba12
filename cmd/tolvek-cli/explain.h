// The sentences the user reads for a failure, after "tolvek-cli: " on the
// program's last line.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvek::cli {

// One sentence, without a final full stop, for a failure that is neither
// the help request nor a usage error: the server's refusal codes, a peer's
// cancel, a changed offer and local file failures have their own words;
// anything else is its own text, without a leading "client: ".
std::string explain(const Error& err);

}  // namespace tolvek::cli
