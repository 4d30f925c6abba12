// Text helpers fixed by the program's messages and formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

// The printf flavour that our formatting functions check against: on
// Windows the C library's standard-conforming one (%zu, %lld).
#ifdef __MINGW_PRINTF_FORMAT
#define TOLVEK_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TOLVEK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace tolvek {

// printf into a std::string.
std::string Sprintf(const char* format, ...) TOLVEK_PRINTF(1, 2);

// Double-quoted text with backslash escapes, as the messages' %q shows it:
// \" and \\, the C escapes \a \b \f \n \r \t \v, other control and
// non-printing characters as \xNN (below U+0080), \uNNNN or \UNNNNNNNN, and
// every byte of invalid UTF-8 as \xNN. Printable characters stay as they are.
std::string Quote(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without regard
// to case (LowerASCII below); other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b);

// URL-safe base64 without padding (RFC 4648, section 5).
std::string Base64URLEncode(ByteView data);
// Refuses padding, characters outside the alphabet and impossible lengths
// with "illegal base64 data at input byte N".
Result<Bytes> Base64URLDecode(std::string_view text);

// UTF-8 helpers. DecodeRune reads one character at s[i]: its code point and
// length, or (0xFFFD, 1) for an invalid or truncated sequence (including
// surrogates and overlong forms).
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t cp);

// ASCII case folding, the same in every locale: 'A' to 'Z' become 'a' to
// 'z', every other byte (UTF-8 included) stays as it is.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerASCII(std::string_view s);

}  // namespace tolvek
