// A lost connection to the server, as opposed to a refusal or a failure of
// the transfer itself: the receive command retries it within its retry
// budget (the sender's loop joins its control channel again by itself),
// and both then say so in words.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace tolvek::cli {

// How often the receive command tries a lost connection again, and the step
// of the growing wait between tries (n times the step before the n-th).
constexpr int kServerRetries = 10;
constexpr auto kServerRetryStep = std::chrono::milliseconds(200);

// Whether err is the network connection to the server breaking or not
// coming up: not a refusal by the server, not the other peer's doing, not a
// local file failure.
bool ConnectionLost(const Error& err);

// "the connection to the server was lost (CAUSE)", wrapping err.
Error LostInWords(const Error& err);

}  // namespace tolvek::cli
