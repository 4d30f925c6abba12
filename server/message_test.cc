/*
 * Pins the message format from both sides: the exact text EncodeMessage writes, what DecodeMessage
 * tolerates or refuses, and which bytes RawMember cuts out. Expected texts are compared whole, so
 * a change of member order or spacing fails a test.
 */
#include "server/message.h"

#include <gtest/gtest.h>

namespace tolvek::server {
namespace {

TEST(EncodeMessage, MemberOrderAndEmptyMembersLeftOut) {
  Message m;
  m.t = "joined";
  EXPECT_EQ(EncodeMessage(m), R"({"t":"joined"})");
  // The members are set roughly in reverse of the expected order, which shows that the output
  // order does not come from the assignments.
  m.data = R"({"kind":"relay"})";
  m.senderOnline = false;
  m.approved = true;
  m.code = "c";
  m.from = "f";
  m.to = "o";
  m.secret = "s";
  m.peer = "p";
  m.auth = "a";
  m.token = "k";
  m.session = "x";
  m.role = "r";
  EXPECT_EQ(EncodeMessage(m),
            R"({"t":"joined","role":"r","session":"x","token":"k","auth":"a","peer":"p","secret":"s","to":"o",)"
            R"("from":"f","code":"c","approved":true,"senderOnline":false,"data":{"kind":"relay"}})");
  EXPECT_EQ(ClosedMessage("not-found"), R"({"t":"closed","code":"not-found"})");
  Message e;
  EXPECT_EQ(EncodeMessage(e), R"({"t":""})");
  e.peer = "<&>";
  EXPECT_EQ(EncodeMessage(e), R"({"t":"","peer":"\u003c\u0026\u003e"})");
}

TEST(DecodeMessage, Lenient) {
  auto m = DecodeMessage(R"({"T":"hello","ROLE":"sender","session":"a","Session":"b","approved":false,)"
                         R"("senderOnline":null,"unknown":[1,{"t":"x"}],"data":  [1, "two" ,{}] })");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->t, "hello");
  EXPECT_EQ(m->role, "sender");
  // "session" and "Session" are the same member, and the later one wins.
  EXPECT_EQ(m->session, "b");
  EXPECT_EQ(m->approved, std::optional<bool>(false));
  EXPECT_FALSE(m->senderOnline.has_value());
  // Spacing inside the array is kept, while the spaces before and after it are not part of the
  // value.
  EXPECT_EQ(m->data, R"([1, "two" ,{}])");
}

TEST(DecodeMessage, Refuses) {
  // Covers broken or empty text, valid JSON that is not an object, members of the wrong type, and
  // a second object after the first.
  const char* bad[] = {"", "{", "[]", "\"t\"", "5", R"({"t":1})", R"({"approved":"yes"})", R"({"peer":{}})",
                       R"({"t":"a"} {"t":"b"})"};
  for (const char* text : bad) EXPECT_FALSE(DecodeMessage(text)) << text;
}

TEST(RawMember, FindsExactSourceText) {
  // The cases aim at what could mislead a scan by index: an escaped quote followed by a brace,
  // brackets inside strings, the name used as a value or in a nested object, a repeated key and an
  // escaped key.
  struct Case {
    const char* text;
    const char* name;
    const char* want;  // nullptr: absent
  } cases[] = {
      {R"({"data":{"kind":"relay"}})", "data", R"({"kind":"relay"})"},
      {R"({ "data" : "a\"}b" , "x":1})", "data", R"("a\"}b")"},
      {R"({"x":{"data":1},"data":2})", "data", "2"},
      {R"({"data":1,"DATA":[ ]})", "data", "[ ]"},
      {R"({"d\u0061ta":true})", "data", "true"},
      {R"({"x":"data","y":["data"]})", "data", nullptr},
      {R"({"data":-1.5e3})", "data", "-1.5e3"},
      {R"({"a":"}","data":{"b":"]","c":[{}]}})", "data", R"({"b":"]","c":[{}]})"},
      {R"({})", "data", nullptr},
      {R"([{"data":1}])", "data", nullptr},
  };
  for (const auto& c : cases) {
    auto got = RawMember(c.text, c.name);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // Ends the test here when nothing was found, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvek::server
