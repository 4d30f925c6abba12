/*
 * Converts text between UTF-8 and UTF-16, finds where a chunk of UTF-8 can be cut without
 * splitting a character, and edits a secret as its keys arrive. Both converters put U+FFFD in
 * place of bad input and go on, so a caller has no error to handle. The secret stays in UTF-16
 * units until its text is asked for, which lets the two halves of a surrogate pair arrive in
 * separate calls.
 */
#include "cmd/tolvek-cli/console_text.h"

#include <algorithm>

#include "base/text.h"

namespace tolvek::cli {

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.len;
    char32_t cp = r.valid ? r.cp : 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F4C1 leaves 0xF4C1 here: its upper bits, 0x3D, give 0xD83D and its low ten bits, 0xC1,
      // give 0xDCC1.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendRune(out, c);
  }
  return out;
}

size_t CompleteUtf8Prefix(std::string_view s) {
  // Only a lead byte among the last three bytes, followed by continuation
  // bytes only, can start a sequence that is still waiting for bytes.
  size_t n = s.size();
  for (size_t back = 1; back <= std::min<size_t>(3, n); back++) {
    unsigned char b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // For the bytes 61 E6 97 the lead E6 is found at back 2 but needs 3, so the prefix ends at 3 -
    // 2 = 1.
    return need > back ? n - back : n;
  }
  return n;
}

SecretLine::State SecretLine::Feed(char16_t c) {
  switch (c) {
    case u'\r':
    case u'\n':
      return State::kDone;
    case 0x1A:  // Ctrl+Z
    case 0x04:  // Ctrl+D
      return End();
    case 0x08:  // Backspace
    case 0x7F:
      if (!units_.empty()) {
        bool low = units_.back() >= 0xDC00 && units_.back() <= 0xDFFF;
        units_.pop_back();
        // A high half left behind would show up as U+FFFD in the text.
        if (low && !units_.empty() && units_.back() >= 0xD800 && units_.back() <= 0xDBFF) units_.pop_back();
      }
      return State::kMore;
    default:
      units_.push_back(c);
      return State::kMore;
  }
}

void SecretLine::Wipe() {
  std::fill(units_.begin(), units_.end(), u'\0');
  units_.clear();
}

}  // namespace tolvek::cli
