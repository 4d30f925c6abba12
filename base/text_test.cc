#include "base/text.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"send", "\"send\""},
      {"Send", "\"Send\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {std::string("\x00", 1), "\"\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},           // é stays
      {"\xe2\x80\xae", "\"\\u202e\""},               // right-to-left override
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xff", "\"\\xff\""},                         // invalid byte
      {"a\xe2\x82", "\"a\\xe2\\x82\""},              // truncated sequence
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(EqualFold, AsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"senderOnline", "SENDERONLINE", true},
      {"Data", "dAtA", true},
      {"data", "data ", false},
      {"data", "date", false},
      {"@[", "`{", false},    // the bytes beside 'A'..'Z' and 'a'..'z' are not letters
      {"\xc3\x84", "\xc3\xa4", false},  // non-ASCII bytes compare as they are
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Base64URL, RoundTripAndAlphabet) {
  struct Case {
    std::string raw, enc;
  };
  const Case cases[] = {
      {"", ""},       {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(AsBytes(c.raw)), c.enc);
    auto d = Base64URLDecode(c.enc);
    ASSERT_TRUE(d) << c.enc;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
  }
  Bytes zeros(32, 0);
  EXPECT_EQ(Base64URLEncode(zeros), std::string(43, 'A'));
}

TEST(Base64URL, RefusesBadInput) {
  const char* bad[] = {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9vY", "a b", "Zm9v\n"};
  for (const char* b : bad) EXPECT_FALSE(Base64URLDecode(b)) << b;
  EXPECT_EQ(Base64URLDecode("Zg==").error().Message(), "illegal base64 data at input byte 2");
}

TEST(UTF8, Validity) {
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("\xe2\x82\xac"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
}

// Only the 26 ASCII capitals fold: their neighbours in the table ('@', '[',
// '`', '{') and every byte of UTF-8 stay, whatever the locale.
// Only the 26 ASCII capitals fold: their neighbours in the table ('@', '[')
// and every byte of UTF-8 stay, whatever the locale.
TEST(LowerASCII, OnlyCapitalLetters) {
  EXPECT_EQ(LowerASCII("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(LowerASCII("Bearer X-1"), "bearer x-1");
  EXPECT_EQ(LowerASCII("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // ÉTé: only T folds
  EXPECT_EQ(LowerASCII(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(LowerASCII('Q'), 'q');
  EXPECT_EQ(LowerASCII('\xc0'), '\xc0');
}

TEST(Sprintf, Formats) {
  EXPECT_EQ(Sprintf("%d of %d", 2, 3), "2 of 3");
  EXPECT_EQ(Sprintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

}  // namespace
}  // namespace tolvek
