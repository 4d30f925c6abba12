// One line per event on standard error: time, event, details. Lines never
// interleave. Callers never pass a token, key, secret or auth value.
#pragma once

namespace tolvek::server {

void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvek::server
