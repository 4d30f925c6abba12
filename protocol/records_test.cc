/*
 * Checks the record position codec, the manifest's JSON form and its parser, and the
 * duplicate-name search. Position tests compare exact bytes in hex, then feed written records back
 * to the reader. Manifest tests go from Encode's exact output to ParseManifest, through one table
 * of documents that must bind to given values and one of documents that must fail with
 * ErrMalformedRecord. Limit tests generate documents that sit exactly on a bound and one step past
 * it. The search runs twice on the same names, once with the real hash and once with a hash that
 * makes all of them collide.
 */
#include "protocol/records.h"

#include <cstring>

#include <gtest/gtest.h>

#include "protocol/records_internal.h"
#include "protocol/test_util.h"

namespace tolvek::protocol {
namespace {

using testing::ToHex;

// The buffer is two bytes longer than a record and filled with 0xee, so a write past the 13th byte
// would change the trailing eeee. The distinct bytes 01 to 0c show a swapped order at a glance.
TEST(Position, PutWritesBigEndian) {
  uint8_t buf[kPositionRecordSize + 2];
  std::memset(buf, 0xee, sizeof buf);
  PutPosition(buf, recData, 0x01020304, 0x05060708090a0b0c);
  EXPECT_EQ(ToHex(ByteView(buf, sizeof buf)), "03010203040506070809" "0a0b0ceeee");
  // The largest allowed value, 2^63 - 1, comes out as 7f followed by seven ff bytes, with the top
  // bit clear.
  PutPosition(buf, recEnd, 0, kMaxPositionValue);
  EXPECT_EQ(ToHex(ByteView(buf, kPositionRecordSize)), "04000000007fffffffffffffff");
}

TEST(Position, ReadsTheFirstTwelveBytes) {
  struct Case {
    const char* hex;
    uint32_t index;
    uint64_t value;
    size_t rest;
  };
  // Each row is a 4-byte index, an 8-byte value and then the rest. For example 00000001
  // 000000000000000a ff reads as index 1, value 10 and one byte of rest. The third row puts both
  // numbers at their maximum: the index may use all 32 bits, the value only 63.
  const Case cases[] = {
      {"000000000000000000000000", 0, 0, 0},
      {"0102030405060708090a0b0c", 0x01020304, 0x05060708090a0b0c, 0},
      {"ffffffff7fffffffffffffff", 0xffffffff, kMaxPositionValue, 0},
      {"00000001000000000000000aff", 1, 10, 1},
      {"0000000200000000000000000102030405", 2, 0, 5},
  };
  for (const auto& c : cases) {
    // The body needs a name of its own because rest is a view into it and is examined further
    // down.
    Bytes body = testing::Hex(c.hex);
    auto p = Position(body);
    ASSERT_TRUE(p) << c.hex;
    EXPECT_EQ(p->index, c.index) << c.hex;
    EXPECT_EQ(p->value, c.value) << c.hex;
    EXPECT_EQ(p->rest.size(), c.rest) << c.hex;
    // Pointer equality proves that rest refers to the caller's buffer and is not a copy. It is
    // checked only for a non-empty rest, so where an empty view points stays open.
    if (c.rest) {
      EXPECT_EQ(p->rest.data(), body.data() + 12) << c.hex;
    }
  }
}

TEST(Position, Refuses) {
  // One byte short of a body, then values with the top bit set. The last row is a 13-byte body:
  // extra bytes are allowed, but they do not excuse a value of 2^63.
  const char* bad[] = {
      "",
      "0000000000000000000000",    // 11 bytes
      "000000008000000000000000",  // value 2^63
      "00000000ffffffffffffffff",
      "00000000800000000000000001",
  };
  for (const char* hex : bad) {
    auto p = Position(testing::Hex(hex));
    ASSERT_FALSE(p) << hex;
    EXPECT_TRUE(p.error().Is(ErrMalformedRecord));
  }
}

TEST(Position, RoundTrip) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {0, 0}, {7, 262144}, {0xffffffff, kMaxPositionValue}, {99999, 1}};
  for (auto [index, value] : cases) {
    uint8_t buf[kPositionRecordSize];
    PutPosition(buf, recProgress, index, value);
    EXPECT_EQ(buf[0], recProgress);
    // Position takes the body without its type byte, so the view starts at buf + 1 and covers the
    // remaining 12 bytes.
    auto p = Position(ByteView(buf + 1, kPositionBodySize));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index, index);
    EXPECT_EQ(p->value, value);
    EXPECT_TRUE(p->rest.empty());
  }
}

// The text is compared byte for byte because the digest is taken over these bytes, so a change in
// escaping or member order would give the same manifest another digest.
TEST(Manifest, EncodeIsByteExact) {
  Manifest m;
  m.Version = 0;  // written as 1 anyway
  m.ID = "a<b>&c";
  m.Files = {
      {"docs/report.txt", 12, "", 0},
      {"x\u2028y\u2029z", 0, "text/plain", 1700000000123},
      {"bad\xff", 5, "", -1},
      {"q\"b\\s\n\t\x01/\u00e9\u65e5", 9223372036854775807, "", 0},
  };
  auto e = m.Encode();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e,
            "{\"v\":1,\"id\":\"a\\u003cb\\u003e\\u0026c\",\"files\":["
            "{\"name\":\"docs/report.txt\",\"size\":12},"
            "{\"name\":\"x\\u2028y\\u2029z\",\"size\":0,\"type\":\"text/plain\","
            "\"mtime\":1700000000123},"
            "{\"name\":\"bad\\ufffd\",\"size\":5,\"mtime\":-1},"
            "{\"name\":\"q\\\"b\\\\s\\n\\t\\u0001/\u00e9\u65e5\",\"size\":9223372036854775807}"
            "]}");
  auto again = m.Encode();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(SHA256(AsBytes(*again)), SHA256(AsBytes(*e)));

  // Encode does not apply the parser's limits: an empty id and an empty file list are written out,
  // with files as [] rather than null, although ParseManifest refuses both.
  Manifest empty;
  EXPECT_EQ(*empty.Encode(), "{\"v\":1,\"id\":\"\",\"files\":[]}");
}

TEST(Manifest, TotalSize) {
  Manifest m;
  EXPECT_EQ(m.TotalSize(), 0);
  m.Files = {{"a", 5, "", 0}, {"b", 0, "", 0}, {"c", 1 << 20, "", 0}};
  EXPECT_EQ(m.TotalSize(), 5 + (1 << 20));
}

// These expected digests are fixed constants. The other digest checks here compare against SHA256
// itself and would not notice a wrong hash function.
TEST(SHA256, KnownAnswers) {
  EXPECT_EQ(ToHex(SHA256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(SHA256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Passing a temporary string is fine: the result holds its own strings and digest, not views into
// the text.
Result<ParsedManifest> parse(std::string_view s) { return ParseManifest(AsBytes(s)); }

// The names are already in their cleaned form, so they must come back unchanged, including the
// space, the accents and the & that travels as an escape. Version is left at 0 and still reads
// back as 1, because Encode writes 1.
TEST(ParseManifest, RoundTrip) {
  Manifest m;
  m.ID = "0123456789abcdefABCDEF";
  m.Files = {{"dir/a.txt", 3, "", 1700000000000}, {"dir/b", 0, "x/y", 0},
             {"\u00e9t\u00e9 &.txt", 1ll << 40, "", -7}};
  auto e = m.Encode();
  ASSERT_TRUE(e);
  auto p = parse(*e);
  ASSERT_TRUE(p) << *e;
  EXPECT_EQ(p->manifest.Version, 1);
  EXPECT_EQ(p->manifest.ID, m.ID);
  ASSERT_EQ(p->manifest.Files.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(p->manifest.Files[i].Name, m.Files[i].Name);
    EXPECT_EQ(p->manifest.Files[i].Size, m.Files[i].Size);
    EXPECT_EQ(p->manifest.Files[i].Type, m.Files[i].Type);
    EXPECT_EQ(p->manifest.Files[i].Modified, m.Files[i].Modified);
  }
  EXPECT_EQ(p->digest, SHA256(AsBytes(*e)));
  EXPECT_EQ(p->manifest.TotalSize(), 3 + (1ll << 40));
}

// Cleaning replaces a character such as the colon, puts an underscore before a device name and
// drops trailing dots and spaces from an element. "A" and "a" stay two different files, since
// duplicates are compared with case.
TEST(ParseManifest, CleansNames) {
  auto p = parse(R"({"v":1,"id":"x","files":[{"name":"a:b","size":1},{"name":"con.txt","size":2},
      {"name":"dir/notes. ","size":0},{"name":"A","size":0},{"name":"a","size":0}]})");
  ASSERT_TRUE(p);
  const auto& f = p->manifest.Files;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].Name, "a_b");
  EXPECT_EQ(f[1].Name, "_con.txt");
  EXPECT_EQ(f[2].Name, "dir/notes");
  EXPECT_EQ(f[3].Name, "A");
  EXPECT_EQ(f[4].Name, "a");
}

// The two texts differ only in white space and bind to the same manifest, yet their digests must
// differ. The hash covers the bytes received, not a re-encoded form.
TEST(ParseManifest, DigestIsOfTheExactBytes) {
  std::string a = R"({"v":1,"id":"x","files":[{"name":"a","size":1}]})";
  std::string b = R"( {"v":1, "id":"x","files":[{"name":"a","size":1}]} )";
  auto pa = parse(a), pb = parse(b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->digest, SHA256(AsBytes(a)));
  EXPECT_NE(pa->digest, pb->digest);
  EXPECT_EQ(pa->manifest.Files[0].Name, pb->manifest.Files[0].Name);
}

// Accepted documents and what they must bind to: the lenient reading rules.
struct Lenient {
  // Also the suffix of the generated test's name, so it must be unique and made of letters and
  // digits. Binds looks for some of these names to treat their rows specially.
  const char* name;
  // Null where the document is too unwieldy for a literal; Binds then builds it by name, so a new
  // null row needs a branch there.
  const char* json;
  const char* id;
  size_t files;
  // Size, name and mtime are those expected of the first entry only.
  int64_t size0;
  const char* name0;
  int64_t mtime0;
};

// Member names match in any case, and the last occurrence wins even across spellings:
// "size":1,"SIZE":4 gives 4. A null puts the member back to its zero value, which is valid for
// size, type and mtime but leads to refusal for v, id, files and name. Unknown members may hold
// any valid JSON. In sumAtLimit the sizes add up to exactly 2^63 - 1, the largest total accepted.
const Lenient kLenient[] = {
    {"plain", R"({"v":1,"id":"x","files":[{"name":"a","size":1}]})", "x", 1, 1, "a", 0},
    {"anyCase", R"({"V":1,"Id":"x","FILES":[{"NAME":"a","Size":1,"MTime":5}]})", "x", 1, 1, "a",
     5},
    {"laterWins", R"({"v":2,"v":1,"id":"y","id":"x","files":[{"name":"b","name":"a","size":1,"SIZE":4}]})",
     "x", 1, 4, "a", 0},
    {"laterFilesWins", R"({"v":1,"id":"x","files":[{"name":"z","size":1},{"name":"w","size":1}],"Files":[{"name":"a","size":2}]})",
     "x", 1, 2, "a", 0},
    {"laterFilesWinsOverTooMany", nullptr, "x", 1, 2, "a", 0},  // filled in by the test
    {"nullKeepsZero", R"({"v":1,"id":"x","files":[{"name":"a","size":null,"type":null,"mtime":null}]})",
     "x", 1, 0, "a", 0},
    {"laterNullResets", R"({"v":1,"id":"x","files":[{"name":"a","size":3,"size":null,"mtime":4,"mtime":null}]})",
     "x", 1, 0, "a", 0},
    {"unknownMembers", R"({"note":"hi","v":1,"x":[1,{"a":[null,true]}],"id":"x","files":[{"name":"a","size":1,"extra":{"deep":[[[]]]},"n":1.5}],"z":-1e300})",
     "x", 1, 1, "a", 0},
    {"unknownLongKey", R"({"filesfilesfiles":5,"v":1,"id":"x","files":[{"name":"a","size":1,"namename":3}]})",
     "x", 1, 1, "a", 0},
    {"whiteSpace", " \t\r\n{ \"v\" : 1 , \"id\" : \"x\" , \"files\" : [ { \"name\" : \"a\" , \"size\" : 1 } ] } \n\t\r ",
     "x", 1, 1, "a", 0},
    {"minusZero", R"({"v":1,"id":"x","files":[{"name":"a","size":-0}]})", "x", 1, 0, "a", 0},
    {"typeAndMtimeUnexamined", R"({"v":1,"id":"x","files":[{"name":"a","size":0,"type":"\u0000<>","mtime":-9223372036854775808}]})",
     "x", 1, 0, "a", INT64_MIN},
    {"escapes", R"({"v":1,"id":"\u0078","files":[{"name":"\u00e9\/b","size":1}]})", "x", 1, 1,
     "\u00e9/b", 0},
    {"id64", R"({"v":1,"id":"0123456789012345678901234567890123456789012345678901234567890123","files":[{"name":"a","size":1}]})",
     "0123456789012345678901234567890123456789012345678901234567890123", 1, 1, "a", 0},
    {"idAnyBytes", R"({"v":1,"id":" \u0000/","files":[{"name":"a","size":1}]})", std::string_view(" \0/", 3).data(), 1, 1, "a", 0},
    {"maxSize", R"({"v":1,"id":"x","files":[{"name":"a","size":9223372036854775807}]})", "x", 1,
     INT64_MAX, "a", 0},
    {"sumAtLimit", R"({"v":1,"id":"x","files":[{"name":"a","size":9223372036854775806},{"name":"b","size":1}]})",
     "x", 2, INT64_MAX - 1, "a", 0},
    {"deepUnknown", nullptr, "x", 1, 1, "a", 0},  // filled in by the test
};

class ParseAccepts : public ::testing::TestWithParam<Lenient> {};

TEST_P(ParseAccepts, Binds) {
  const Lenient& c = GetParam();
  std::string json;
  if (std::string_view(c.name) == "laterFilesWinsOverTooMany") {
    json = R"({"v":1,"id":"x","files":[)";
    // The <= gives 100,001 entries, one over the limit, and each is an empty object without a
    // name. The document still parses, so the count and the name rules apply only to the files
    // array that finally wins.
    for (size_t i = 0; i <= kMaxFiles; i++) json += (i ? "," : "") + std::string("{}");
    json += R"(],"files":[{"name":"a","size":2}]})";
  } else if (std::string_view(c.name) == "deepUnknown") {
    // Five hundred nested arrays under an unknown member must not hit a depth limit.
    json = R"({"v":1,"id":"x","deep":)" + std::string(500, '[') + std::string(500, ']') +
           R"(,"files":[{"name":"a","size":1}]})";
  } else {
    json = c.json;
  }
  auto p = parse(json);
  // The failure text is cut to 200 characters because a generated document can hold over 100,000
  // entries.
  ASSERT_TRUE(p) << json.substr(0, 200);
  EXPECT_EQ(p->manifest.Version, 1);
  // This id contains a NUL byte. Comparing with the C string c.id would stop after the leading
  // space, so the expected value is built with an explicit length of 3.
  if (std::string_view(c.name) == "idAnyBytes") {
    EXPECT_EQ(p->manifest.ID, std::string(" \0/", 3));
  } else {
    EXPECT_EQ(p->manifest.ID, c.id);
  }
  ASSERT_EQ(p->manifest.Files.size(), c.files);
  EXPECT_EQ(p->manifest.Files[0].Size, c.size0);
  EXPECT_EQ(p->manifest.Files[0].Name, c.name0);
  EXPECT_EQ(p->manifest.Files[0].Modified, c.mtime0);
}

INSTANTIATE_TEST_SUITE_P(Manifest, ParseAccepts, ::testing::ValuesIn(kLenient),
                         [](const auto& i) { return std::string(i.param.name); });

struct Refused {
  const char* name;
  // A std::string rather than a C string, because the nulAfter document ends in a NUL byte that
  // has to reach the parser.
  std::string json;
};

// Most rows break a single rule in an otherwise valid document, so a row fails if that one check
// is lost. Numbers must be written as plain integers: 1.0 and 1e0 are refused for v although they
// equal 1. In sumOver two sizes of 2^62 make 2^63, one more than an int64_t holds. UTF-8 is
// checked even in ignored members, and a wrong type counts even in a files array that a later one
// replaces.
const Refused kRefused[] = {
    {"empty", ""},
    {"white", "  "},
    {"null", "null"},
    {"array", R"([{"v":1}])"},
    {"string", R"("x")"},
    {"truncated", R"({"v":1,"id":"x","files":[{"name":"a","size":1}])"},
    {"trailingComma", R"({"v":1,"id":"x","files":[{"name":"a","size":1},]})"},
    {"comment", R"({"v":1,"id":"x",/*c*/"files":[{"name":"a","size":1}]})"},
    {"extraAfter", R"({"v":1,"id":"x","files":[{"name":"a","size":1}]} x)"},
    {"secondObject", R"({"v":1,"id":"x","files":[{"name":"a","size":1}]}{})"},
    {"nulAfter", std::string(R"({"v":1,"id":"x","files":[{"name":"a","size":1}]})") + '\0'},
    {"v2", R"({"v":2,"id":"x","files":[{"name":"a","size":1}]})"},
    {"v0", R"({"v":0,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vMissing", R"({"id":"x","files":[{"name":"a","size":1}]})"},
    {"vNull", R"({"v":null,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vLaterNull", R"({"v":1,"v":null,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vString", R"({"v":"1","id":"x","files":[{"name":"a","size":1}]})"},
    {"vFloat", R"({"v":1.0,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vExponent", R"({"v":1e0,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vTrue", R"({"v":true,"id":"x","files":[{"name":"a","size":1}]})"},
    {"vObject", R"({"v":{},"id":"x","files":[{"name":"a","size":1}]})"},
    {"idEmpty", R"({"v":1,"id":"","files":[{"name":"a","size":1}]})"},
    {"idMissing", R"({"v":1,"files":[{"name":"a","size":1}]})"},
    {"idNull", R"({"v":1,"id":null,"files":[{"name":"a","size":1}]})"},
    {"id65", R"({"v":1,"id":"01234567890123456789012345678901234567890123456789012345678901234","files":[{"name":"a","size":1}]})"},
    {"idNumber", R"({"v":1,"id":5,"files":[{"name":"a","size":1}]})"},
    {"idArray", R"({"v":1,"id":["x"],"files":[{"name":"a","size":1}]})"},
    {"filesEmpty", R"({"v":1,"id":"x","files":[]})"},
    {"filesMissing", R"({"v":1,"id":"x"})"},
    {"filesNull", R"({"v":1,"id":"x","files":null})"},
    {"filesLaterNull", R"({"v":1,"id":"x","files":[{"name":"a","size":1}],"files":null})"},
    {"filesLaterEmpty", R"({"v":1,"id":"x","files":[{"name":"a","size":1}],"FILES":[]})"},
    {"filesObject", R"({"v":1,"id":"x","files":{"name":"a","size":1}})"},
    {"filesString", R"({"v":1,"id":"x","files":"a"})"},
    {"entryNumber", R"({"v":1,"id":"x","files":[1]})"},
    {"entryString", R"({"v":1,"id":"x","files":["a"]})"},
    {"entryArray", R"({"v":1,"id":"x","files":[["a"]]})"},
    {"entryNull", R"({"v":1,"id":"x","files":[null]})"},
    {"entryEmpty", R"({"v":1,"id":"x","files":[{}]})"},
    {"nameMissing", R"({"v":1,"id":"x","files":[{"size":1}]})"},
    {"nameLaterNull", R"({"v":1,"id":"x","files":[{"name":"a","name":null,"size":1}]})"},
    {"nameNumber", R"({"v":1,"id":"x","files":[{"name":5,"size":1}]})"},
    {"nameUnsafe", R"({"v":1,"id":"x","files":[{"name":"../a","size":1}]})"},
    {"nameAbsolute", R"({"v":1,"id":"x","files":[{"name":"/a","size":1}]})"},
    {"nameEscapedDotDot", R"({"v":1,"id":"x","files":[{"name":"a\/..\/b","size":1}]})"},
    {"sizeNegative", R"({"v":1,"id":"x","files":[{"name":"a","size":-1}]})"},
    {"sizeString", R"({"v":1,"id":"x","files":[{"name":"a","size":"1"}]})"},
    {"sizeFloat", R"({"v":1,"id":"x","files":[{"name":"a","size":1.5}]})"},
    {"sizeIntegralFloat", R"({"v":1,"id":"x","files":[{"name":"a","size":2.0}]})"},
    {"sizeExponent", R"({"v":1,"id":"x","files":[{"name":"a","size":1e3}]})"},
    {"sizeTooBig", R"({"v":1,"id":"x","files":[{"name":"a","size":9223372036854775808}]})"},
    {"sizeHuge", R"({"v":1,"id":"x","files":[{"name":"a","size":123456789012345678901234567890}]})"},
    {"sizeTooSmall", R"({"v":1,"id":"x","files":[{"name":"a","size":-9223372036854775809}]})"},
    {"sizeBool", R"({"v":1,"id":"x","files":[{"name":"a","size":false}]})"},
    {"sumOver", R"({"v":1,"id":"x","files":[{"name":"a","size":4611686018427387904},{"name":"b","size":4611686018427387904}]})"},
    {"sumOverLate", R"({"v":1,"id":"x","files":[{"name":"a","size":9223372036854775807},{"name":"b","size":0},{"name":"c","size":1}]})"},
    {"mtimeString", R"({"v":1,"id":"x","files":[{"name":"a","size":1,"mtime":"5"}]})"},
    {"mtimeFloat", R"({"v":1,"id":"x","files":[{"name":"a","size":1,"mtime":5.5}]})"},
    {"typeNumber", R"({"v":1,"id":"x","files":[{"name":"a","size":1,"type":5}]})"},
    {"duplicateAfterCleaning", R"({"v":1,"id":"x","files":[{"name":"a?","size":1},{"name":"a*","size":1}]})"},
    {"duplicateExact", R"({"v":1,"id":"x","files":[{"name":"d/a","size":1},{"name":"d/a","size":1}]})"},
    {"duplicateByTrailingDot", R"({"v":1,"id":"x","files":[{"name":"a.","size":1},{"name":"a","size":1}]})"},
    {"invalidUTF8", "{\"v\":1,\"id\":\"x\",\"files\":[{\"name\":\"a\xff\",\"size\":1}]}"},
    {"invalidUTF8Ignored", "{\"v\":1,\"id\":\"x\",\"note\":\"\xc3\",\"files\":[{\"name\":\"a\",\"size\":1}]}"},
    {"loneSurrogate", R"({"v":1,"id":"x","files":[{"name":"a\ud800","size":1}]})"},
    {"wrongTypeInReplacedFiles", R"({"v":1,"id":"x","files":[{"name":"a","size":"1"}],"files":[{"name":"a","size":1}]})"},
};

class ParseRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRefuses, Malformed) {
  auto p = parse(GetParam().json);
  ASSERT_FALSE(p) << GetParam().json;
  // Both the error identity and its text are the same for every row, so the caller does not learn
  // which rule was broken.
  EXPECT_TRUE(p.error().Is(ErrMalformedRecord));
  EXPECT_EQ(p.error().Message(), "protocol: malformed record");
}

INSTANTIATE_TEST_SUITE_P(Manifest, ParseRefuses, ::testing::ValuesIn(kRefused),
                         [](const auto& i) { return std::string(i.param.name); });

// Names go into the JSON unescaped, so they must not contain quotes, backslashes or control
// characters that would need escaping. The extra text lands right behind the files array and has
// to bring its own leading comma. Each file has size 1, which makes the total size equal to the
// number of names.
std::string manifestWith(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string s = R"({"v":1,"id":"x","files":[)";
  for (size_t i = 0; i < names.size(); i++) {
    if (i) s += ",";
    s += R"({"name":")" + names[i] + R"(","size":1})";
  }
  s += "]" + extra + "}";
  return s;
}

// The names are all different, so the duplicate check cannot be what refuses a long list.
std::vector<std::string> numberedNames(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; i++) names.push_back("f" + std::to_string(i));
  return names;
}

TEST(ParseManifest, FileCountLimit) {
  auto atLimit = parse(manifestWith(numberedNames(kMaxFiles)));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->manifest.Files.size(), kMaxFiles);
  EXPECT_EQ(atLimit->manifest.Files.back().Name, "f99999");
  EXPECT_EQ(atLimit->manifest.TotalSize(), static_cast<int64_t>(kMaxFiles));
  // At roughly 2.7 million bytes this document is far below the size limit, so the one entry too
  // many is the reason for the refusal.
  EXPECT_FALSE(parse(manifestWith(numberedNames(kMaxFiles + 1))));
}

TEST(ParseManifest, SizeLimit) {
  // Pad an ignored member to reach an exact document size.
  auto padded = [](size_t total) {
    // The extra text leaves the pad string open, so the closing brace that manifestWith appends
    // becomes its first character. The 2 in the next line stands for the quote and brace that
    // really end the document.
    std::string head = manifestWith({"a"}, R"(,"pad":")");
    std::string s = head + std::string(total - head.size() - 2, 'p') + "\"}";
    EXPECT_EQ(s.size(), total);
    return s;
  };
  EXPECT_TRUE(parse(padded(kMaxManifestSize)));
  EXPECT_FALSE(parse(padded(kMaxManifestSize + 1)));
  // White space counts too.
  std::string body = manifestWith({"a"});
  // Spaces behind the closing brace are valid JSON, so only the length can make the next document,
  // one space longer, fail.
  std::string spaced = body + std::string(kMaxManifestSize - body.size(), ' ');
  EXPECT_TRUE(parse(spaced));
  spaced.push_back(' ');
  EXPECT_FALSE(parse(spaced));
}

TEST(ParseManifest, NameAndElementLimits) {
  std::string longest;
  while (longest.size() + 200 < kMaxNameSize) longest += std::string(199, 'e') + "/";
  // The loop stops at 4,000 bytes, which is 20 elements of 199 letters with their slashes. The 96
  // letters added here reach 4,096 while each element stays under 255, so the total length alone
  // is tested.
  longest += std::string(kMaxNameSize - longest.size(), 'z');
  ASSERT_EQ(longest.size(), kMaxNameSize);
  auto p = parse(manifestWith({longest}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->manifest.Files[0].Name, longest);
  EXPECT_FALSE(parse(manifestWith({longest + "z"})));

  EXPECT_TRUE(parse(manifestWith({std::string(255, 'a')})));
  // At 256 bytes the name is well within the total limit, so the element limit is what refuses it.
  EXPECT_FALSE(parse(manifestWith({std::string(256, 'a')})));
  // The device prefix pushes a 255-byte element to 256.
  EXPECT_TRUE(parse(manifestWith({"con." + std::string(250, 'x')})));
  // Before cleaning this element has 255 bytes and would pass. It is refused because the element
  // limit applies to the cleaned form; the line above it ends at exactly 255.
  EXPECT_FALSE(parse(manifestWith({"con." + std::string(251, 'x')})));
  // A name the prefixes push past 4,096 bytes is accepted by the parse.
  std::string cons;
  // The raw name has 3 + 1023 * 4 = 4,095 bytes, just inside the limit. With one underscore for
  // each of the 1,024 elements it grows to 5,119, so the total limit is applied to the name as
  // sent, unlike the element limit.
  for (int i = 0; i < 1024; i++) cons += i ? "/con" : "con";
  auto c = parse(manifestWith({cons}));
  ASSERT_TRUE(c);
  EXPECT_GT(c->manifest.Files[0].Name.size(), kMaxNameSize);
}

}  // namespace
}  // namespace tolvek::protocol

namespace tolvek::protocol {
namespace {

// Has the signature HasDuplicateName expects of its hash parameter; which constant it returns does
// not matter.
size_t constantHash(std::string_view) { return 7; }

TEST(HasDuplicateName, TableAndSortingAgree) {
  struct Case {
    std::vector<std::string> names;
    bool dup;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 5000; i++) many.push_back("n" + std::to_string(i));
  std::vector<std::string> manyDup = many;
  // Repeats the name at index 4321 at the very end, so the two equal entries lie far apart and a
  // comparison of neighbours in the original order would miss them.
  manyDup.push_back("n4321");
  const Case cases[] = {
      {{"a"}, false},
      {{"a", "b", "A"}, false},
      {{"a", "b", "a"}, true},
      {{"d/x", "d/y", "d/x"}, true},
      {many, false},
      {manyDup, true},
  };
  for (const auto& c : cases) {
    std::vector<FileEntry> files;
    // Only the names differ between entries; sizes, types and times are filler.
    for (const auto& n : c.names) files.push_back({n, 0, "", 0});
    // Both calls must give the same answer, since the choice between table and sorting may affect
    // the running time but not the result.
    EXPECT_EQ(internal::HasDuplicateName(files, internal::HashName), c.dup) << c.names.size();
    // Every name in one slot: the probing budget runs out and sorting decides.
    EXPECT_EQ(internal::HasDuplicateName(files, constantHash), c.dup) << c.names.size();
  }
}

}  // namespace
}  // namespace tolvek::protocol
