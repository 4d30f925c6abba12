/*
 * Compares the JSON writer's output byte for byte with expected text and checks how the reading
 * helpers treat odd members. One object with duplicate, null, oversized and fractional members
 * serves all the typed readers.
 */
#include "base/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(JsonWriter, EscapesAndOrder) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  JsonWriter w;
  w.BeginObject().Key("t").String("signal").Key("data").Raw("{\"kind\":\"relay\"}");
  w.Key("n").Int(-5).Key("b").Bool(false).Key("l").BeginArray().Int(1).Int(2).EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), "{\"t\":\"signal\",\"data\":{\"kind\":\"relay\"},\"n\":-5,\"b\":false,\"l\":[1,2]}");
}

TEST(JsonRead, LenientBinding) {
  auto v = ParseJson(R"({"Code":"a","code":"b","N":3,"big":18446744073709551615,"f":1.5,"nul":null,"ok":true})");
  ASSERT_TRUE(v);
  const auto& obj = v->as_object();
  std::string code;
  EXPECT_TRUE(ReadString(obj, "code", code).ok());
  EXPECT_EQ(code, "b");  // the later match wins
  int64_t n = 0;
  EXPECT_TRUE(ReadInt64(obj, "n", n).ok());
  EXPECT_EQ(n, 3);
  // The value 18446744073709551615 is 2^64 - 1 and does not fit int64_t.
  EXPECT_FALSE(ReadInt64(obj, "big", n).ok());
  EXPECT_FALSE(ReadInt64(obj, "f", n).ok());
  // N holds a number; the failed read must be reported and not converted to text.
  EXPECT_FALSE(ReadString(obj, "n", code).ok());
  std::string untouched = "keep";
  EXPECT_TRUE(ReadString(obj, "nul", untouched).ok());
  EXPECT_TRUE(ReadString(obj, "absent", untouched).ok());
  EXPECT_EQ(untouched, "keep");
  std::optional<bool> ok, absent;
  EXPECT_TRUE(ReadOptionalBool(obj, "OK", ok).ok());
  EXPECT_TRUE(ReadOptionalBool(obj, "nope", absent).ok());
  // Found through the name "OK" although the member is "ok".
  EXPECT_EQ(ok, true);
  EXPECT_FALSE(absent.has_value());
}

// White space may follow the value, but a second token or a missing rest is an error.
TEST(JsonRead, ParseRefusesTrailingData) {
  EXPECT_TRUE(ParseJson(" {} \n"));
  EXPECT_FALSE(ParseJson("{} x"));
  EXPECT_FALSE(ParseJson("{\"a\":"));
}

}  // namespace
}  // namespace tolvek
