/*
 * Runs CleanPath over names it must clean and names it must refuse, then tests its limits and its
 * two building blocks, CleanRune and ReservedName, on their own. The expected results depend on
 * the order of steps within an element: unsafe characters become "_", trailing dots and spaces go,
 * a device name gets its prefix, and only then is the length checked. Changing that order in
 * path.cc would change results here.
 */
#include "protocol/path.h"

#include <gtest/gtest.h>

#include "protocol/path_internal.h"
#include "protocol/records.h"

namespace tolvek::protocol {
namespace {

std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

struct Clean {
  std::string in, out;
};

// Rows must stay acceptable on a second cleaning as well, since the test feeds each result back
// in. "..." shows the order of steps: as received it is neither "." nor "..", so it is accepted,
// loses its dots and, left empty, becomes "_".
const Clean kCleans[] = {
    {"docs/report.txt", "docs/report.txt"},
    {"a", "a"},
    {"a/b/c", "a/b/c"},
    {"a:b", "a_b"},
    {"what?.txt", "what_.txt"},
    {"C:\\x", "C__x"},
    {"a<b>c|d\"e*f", "a_b_c_d_e_f"},
    {"tab\there", "tab_here"},
    {std::string("nul\0byte", 8), "nul_byte"},
    {"del\x7f", "del_"},
    {"\x1f" "x", "_x"},
    {"evil\u202Etxt.exe", "evil_txt.exe"},
    {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", "___________"},
    // C1 controls and other characters pass.
    {"c1\u0080\u009f", "c1\u0080\u009f"},
    {"Gr\u00fc\u00dfe/\u65e5\u672c/\U0001F600", "Gr\u00fc\u00dfe/\u65e5\u672c/\U0001F600"},
    {"\u2028", "\u2028"},
    // A replaced character is one "_" whatever its width.
    {"x\u202Ey", "x_y"},
    // Trailing dots and spaces.
    {"notes.", "notes"},
    {"notes. . .", "notes"},
    {"notes ", "notes"},
    {"...", "_"},
    {". ", "_"},
    {" ", "_"},
    {" lead", " lead"},
    {".hidden", ".hidden"},
    {"a./b ", "a/b"},
    {"dir.../file", "dir/file"},
    // Reserved device names.
    {"con", "_con"},
    {"CON.txt", "_CON.txt"},
    {"con .txt", "_con .txt"},
    {"nul.tar.gz", "_nul.tar.gz"},
    {"COM1", "_COM1"},
    {"lpt9.log", "_lpt9.log"},
    {"COM0", "_COM0"},
    {"COM\u00b2", "_COM\u00b2"},
    {"com\u00b9.x", "_com\u00b9.x"},
    {"LPT\u00b3", "_LPT\u00b3"},
    {"prn", "_prn"},
    {"aux", "_aux"},
    {"conin$", "_conin$"},
    {"CONOUT$.log", "_CONOUT$.log"},
    {"con.", "_con"},  // trailing dot removed first, then the prefix
    {"con  ", "_con"},
    {"a/con/b", "a/_con/b"},
    {"COM10", "COM10"},
    {"COMA", "COMA"},
    {"AUX1", "AUX1"},
    {"CONSOLE", "CONSOLE"},
    {"COM\u2074", "COM\u2074"},  // superscript four is no device digit
    {"_con", "_con"},
    {"xcon", "xcon"},
    {"conin", "conin"},
    {"con:", "con_"},  // "con_" names no device
};

TEST(CleanPath, Table) {
  for (const auto& c : kCleans) {
    auto got = CleanPath(c.in);
    ASSERT_TRUE(got) << "refused: " << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
    // Cleaning is idempotent.
    auto again = CleanPath(*got);
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *got);
  }
}

// Some rows meet one rule to break another: the row of 2,048 "a/" has one-byte elements but 2,048
// * 2 + 1 = 4,097 bytes, while 256 letters fit the name limit and exceed that of an element. "a/"
// fails because an empty element follows its separator.
const std::string kRefused[] = {
    "",
    "/top/file",
    "a//b",
    "a/",
    "/",
    "./a",
    "a/.",
    "a/../b",
    "..",
    ".",
    "\xff",
    "ok/\xc3",           // truncated sequence
    "\xed\xa0\x80",      // surrogate
    "\xc0\xaf",          // overlong "/"
    std::string(4097, 'a'),
    rep("a/", 2048) + "b",  // 4,097 bytes
    std::string(256, 'a'),
    "d/" + std::string(256, 'x'),
    // 255 bytes before cleaning, but the device prefix makes 256.
    "con." + std::string(251, 'x'),
};

TEST(CleanPath, Refused) {
  for (const auto& in : kRefused) {
    auto got = CleanPath(in);
    // The message can read *got because it is built only when the assertion fails, which is when a
    // value exists.
    ASSERT_FALSE(got) << "accepted: " << in.substr(0, 40) << " -> " << *got;
    EXPECT_TRUE(got.error().Is(ErrUnsafePath));
    EXPECT_EQ(got.error().Message(), "protocol: unsafe file path");
  }
}

TEST(CleanPath, LengthLimits) {
  // Elements: 255 bytes pass, 256 do not, also when cleaning shortens.
  EXPECT_TRUE(CleanPath(std::string(255, 'a')));
  EXPECT_TRUE(CleanPath("con." + std::string(250, 'x')));  // 254 + "_"
  // 256 bytes in, but the trailing space goes: 255 left.
  EXPECT_TRUE(CleanPath(std::string(255, 'a') + " "));
  // A multi-byte character replaced by "_" shrinks the element under 255.
  std::string wide = std::string(253, 'a') + "\u202E";  // 256 bytes in, 254 out
  auto w = CleanPath(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 254u);

  // Names: exactly 4,096 bytes pass.
  std::string name;
  while (name.size() + 200 < kMaxNameSize) name += std::string(199, 'n') + "/";
  // With a limit of 4,096 the loop stops at 20 * 200 = 4,000 bytes and this adds 96. The loop's
  // strict comparison leaves at least one byte, so the last element is not empty, and at most 200,
  // so the element limit stays out of play.
  name += std::string(kMaxNameSize - name.size(), 'z');
  ASSERT_EQ(name.size(), kMaxNameSize);
  auto got = CleanPath(name);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, name);
  EXPECT_FALSE(CleanPath(name + "z"));
}

TEST(CleanPath, DevicePrefixesCanOutgrowTheNameLimit) {
  std::string name = rep("con/", 1023) + "con";  // 1,024 elements, 4,095 bytes
  ASSERT_LT(name.size(), kMaxNameSize);
  auto got = CleanPath(name);
  ASSERT_TRUE(got);
  // Each of the 1,024 elements grows by one byte, giving 4,095 + 1,024 = 5,119. That passes
  // because the name limit is applied to the input only.
  EXPECT_EQ(*got, rep("_con/", 1023) + "_con");
  EXPECT_GT(got->size(), kMaxNameSize);
  EXPECT_FALSE(CleanPath(*got)) << "a second cleaning refuses the longer name";
}

TEST(CleanRune, Table) {
  const char32_t unsafe[] = {0x00, 0x01, 0x1F, 0x7F, U'\\', U'<', U'>', U':', U'"', U'|',
                             U'?', U'*', 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                             0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  for (char32_t c : unsafe) EXPECT_EQ(internal::CleanRune(c), U'_') << static_cast<uint32_t>(c);
  // Among these are the neighbours of each bidirectional range, such as 0x2029 and 0x202F around
  // 0x202A to 0x202E. "/" comes back unchanged because separators are the business of CleanPathTo,
  // not of CleanRune.
  const char32_t safe[] = {U' ', U'!', U'/', U'.', U'a', U'~', 0x80, 0x9F, 0xA0, 0x061B,
                           0x061D, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A, 0xFFFD,
                           0x10FFFF};
  for (char32_t c : safe) EXPECT_EQ(internal::CleanRune(c), c) << static_cast<uint32_t>(c);
}

TEST(ReservedName, Table) {
  const char* yes[] = {"CON", "con", "Con.txt", "con .txt", "CON  ", "nul.tar.gz", "PRN", "AUX",
                       "CONIN$", "conout$", "COM0", "com9", "LPT1", "lpt5.x", "COM\u00b9",
                       "LPT\u00b2", "COM\u00b3.log", "con.", "NUL.", "con\u0131n$"};
  for (const char* e : yes) EXPECT_TRUE(ReservedName(e)) << e;
  // Near misses: ".con" has nothing before its first dot, " con" keeps its leading space, since
  // only trailing ones are dropped, and "COM" with two superscript digits is five characters where
  // four are needed.
  const char* no[] = {"", "CO", "CONN", "COM", "COM10", "COMA", "AUX1", "CONSOLE", " con",
                      "xnul", "LPT\u2074", "COM\u00b9\u00b9", "_con", "conin", "conout",
                      "COM 1", ".con"};
  for (const char* e : no) EXPECT_FALSE(ReservedName(e)) << e;
}

}  // namespace
}  // namespace tolvek::protocol
