// The text handling behind a console that speaks UTF-16 (the Windows
// console): conversions from and to the program's UTF-8, holding back a
// character split across two writes, and the line editing of a secret read
// key by key. Free of any system call, so it is tested on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek::cli {

// UTF-8 to UTF-16; every invalid byte becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// The length of the longest prefix of s that does not end inside a UTF-8
// sequence that later bytes could still complete. A write to a console
// converts that prefix and keeps the rest for the next write.
size_t CompleteUtf8Prefix(std::string_view s);

// A secret typed key by key with echo and line editing off: Enter ends the
// line, Backspace removes the last character, Ctrl+Z or Ctrl+D ends the
// input. Characters arrive as UTF-16 units.
class SecretLine {
 public:
  enum class State { kMore, kDone, kEndOfInput };

  ~SecretLine() { Wipe(); }

  // Takes one unit; kDone once the line ends, kEndOfInput when the input
  // ended with nothing typed (an end of input after text ends the line).
  State Feed(char16_t c);
  // Ends the line because the input ended.
  State End() { return units_.empty() ? State::kEndOfInput : State::kDone; }
  // The line so far, in UTF-8.
  std::string Text() const { return Utf16ToUtf8(units_); }
  void Wipe();

 private:
  std::u16string units_;
};

}  // namespace tolvek::cli
