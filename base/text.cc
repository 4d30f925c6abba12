/*
 * Formats, compares, checks and escapes byte strings, and turns bytes into unpadded base64url text
 * and back. The UTF-8 side rests on DecodeRune: ValidUTF8 and Quote walk a string by the length it
 * returns, and Quote writes printable characters back through AppendRune. Malformed input is
 * reported in the returned value, as an invalid Rune or an error Result. The functions share only
 * constant tables, so calls do not depend on each other or on their order.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdio>

namespace tolvek {

// Formats twice: the first pass only measures, the second writes. A negative length, which means a
// formatting error, gives an empty string just as an empty result does.
std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf uses up its argument list, so the copy for the second must be made before
  // it.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One more byte for the terminator vsnprintf writes. For "%d" with 42, n is 2: the buffer
    // grows to 3, and is then cut back to the two digits.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Decodes the character at i, which must lie inside s. A malformed sequence gives U+FFFD with
// length 1, so a caller can step over one byte and try again at the next.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Stray
  // continuation bytes and leads above F4 also end in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k <= need; k++) {
    // The length is tested before the byte is read, so a sequence cut off by the end of s is
    // invalid. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The other tests catch
  // surrogates and values an F4 lead can push past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, need + 1, true};
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Also lets the loop index both strings with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// The inverse of DecodeRune. U+00E9 takes the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is
// A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Whether a character is shown as it is inside quotes. Without the full
// character tables this treats as non-printing the control characters, the
// separators other than the ASCII space, the format characters that matter
// for display (soft hyphen, zero-width and directional controls, the byte
// order mark), private-use characters and the noncharacters U+FFFE/U+FFFF.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0xA0) return false;  // C1 controls and no-break space
  if (c == 0xAD || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches the last two code points of every plane, so U+1FFFE is caught as well as U+FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xF0000) return false;  // private use planes
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Tests the flag, not the code point: a real U+FFFD in the text is shown as itself, while a
    // bad byte such as FF becomes \xff.
    if (!r.valid) {
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    // Must come before the switch, whose cases continue the loop directly and would otherwise
    // repeat the same character forever.
    i += r.len;
    char32_t c = r.cp;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(c)) {
      AppendRune(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(c >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(c >> sh) & 15]);
    }
  }
  out += "\"";
  return out;
}

namespace {
// A character's position is its 6-bit value; value() is the inverse and must change together with
// it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, including '=', so the decoder refuses padded text.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URLEncode(ByteView data) {
  std::string out;
  // Four thirds of the size, rounded up: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    // No mask is needed here, as v has at most 24 bits.
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // The last 8 bits fill two characters, the second with four zero bits at its end; two remaining
  // bytes fill three, with two zero bits.
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = value(text[i]);
    if (v < 0) return Error::New(Sprintf("illegal base64 data at input byte %zu", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so acc stays small for any length. Over four
      // characters the count left goes 6, 4, 2, 0.
      acc &= (1u << bits) - 1;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte. Testing after the loop means
  // an illegal character is reported first.
  if (text.size() % 4 == 1) {
    return Error::New(Sprintf("illegal base64 data at input byte %zu", text.size() - 1));
  }
  return out;
}

}  // namespace tolvek
