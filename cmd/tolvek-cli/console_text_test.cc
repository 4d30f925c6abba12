/*
 * Checks the conversions, the prefix cut and the key handling of a secret, mostly from tables of
 * input and expected result. The conversion table runs in both directions, so it holds only
 * well-formed text; input that cannot survive a round trip has a test of its own. Key sequences go
 * in unit by unit until the state leaves kMore, and then the state, the number of units used and
 * the text are compared.
 */
#include "cmd/tolvek-cli/console_text.h"

#include <gtest/gtest.h>

namespace tolvek::cli {
namespace {

TEST(ConsoleTextTest, Utf8AndUtf16) {
  struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"r\xC3\xA9sum\xC3\xA9", u"r\u00E9sum\u00E9"},
      {"\xE6\x97\xA5\xE8\xA8\x98", u"\u65E5\u8A18"},
      {"\xF0\x9F\x93\x81 photos", u"\U0001F4C1 photos"},  // a pair of surrogates
      {"\xEF\xBF\xBD", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(ConsoleTextTest, InvalidInputBecomesReplacement) {
  // Bytes that are not UTF-8 must still reach a console as something visible.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // The converter does not wait for the missing second byte; holding back an unfinished character
  // is the job of CompleteUtf8Prefix.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // Three replacements, not one: after a refused byte, decoding resumes at the very next byte.
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  const char16_t lone[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  // D800 is followed by b instead of a low half, and DC00 has no high half before it, so each is
  // replaced alone and b is kept. The length is passed because the array has no terminator.
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone, 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ConsoleTextTest, CompleteUtf8Prefix) {
  struct {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xC3", 2},                  // first byte of two
      {"ab\xC3\xA9", 4},              // whole
      {"a\xE6\x97", 1},               // two of three
      {"a\xF0\x9F\x93", 1},           // three of four
      {"a\xF0\x9F\x93\x81", 5},       // whole
      {"a\x80", 2},                   // a stray continuation is passed on
      {"a\xFF", 2},                   // not a lead byte at all
      {"\xE6\x97\xA5\xE6", 3},        // one whole character, then a start
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteUtf8Prefix(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ConsoleTextTest, SecretLineEditing) {
  using State = SecretLine::State;
  struct {
    const char* name;
    std::u16string keys;
    State end;
    std::string text;
  } cases[] = {
      {"enter ends", u"hunter2\r", State::kDone, "hunter2"},
      {"line feed ends", u"pw\n", State::kDone, "pw"},
      {"backspace", u"pax\bss\r", State::kDone, "pass"},
      {"delete key", u"ab\x7F" u"c\r", State::kDone, "ac"},
      {"backspace on nothing", u"\b\ba\r", State::kDone, "a"},
      {"backspace removes a whole pair", u"x\U0001F511\b\r", State::kDone, "x"},
      {"non-ASCII", u"p\u00E4ss\r", State::kDone, "p\xC3\xA4ss"},
      {"ctrl+z on nothing", u"\x1A", State::kEndOfInput, ""},
      {"ctrl+z after text", u"abc\x1A", State::kDone, "abc"},
      {"ctrl+d on nothing", u"\x04", State::kEndOfInput, ""},
      {"empty line", u"\r", State::kDone, ""},
  };
  for (const auto& c : cases) {
    SecretLine line;
    State s = State::kMore;
    size_t used = 0;
    for (char16_t k : c.keys) {
      // Counted before the break, so the unit that ends the line is included and an end at the
      // last key gives exactly keys.size().
      used++;
      s = line.Feed(k);
      if (s != State::kMore) break;
    }
    EXPECT_EQ(s, c.end) << c.name;
    EXPECT_EQ(used, c.keys.size()) << c.name << ": keys after the end were read";
    EXPECT_EQ(line.Text(), c.text) << c.name;
  }
  SecretLine cut;
  // End() only looks at whether units are held and changes nothing, so the same object can still
  // be fed afterwards.
  EXPECT_EQ(cut.End(), State::kEndOfInput);
  cut.Feed(u'x');
  EXPECT_EQ(cut.End(), State::kDone);
  cut.Wipe();
  EXPECT_EQ(cut.Text(), "");
}

}  // namespace
}  // namespace tolvek::cli
