/*
 * Table-driven tests that pin the exact JSON text of control messages and what is read back from
 * it. One builder gives a message with only its kind set, another fills every field, and the
 * tables pair an input with the text, message or error it must give. Encoding, lenient decoding,
 * the verbatim "data" member, failures and the relay check are tested apart, and a round trip then
 * ties writer and reader together.
 */
#include "protocol/control.h"

#include <ostream>

#include <gtest/gtest.h>

namespace tolvek::protocol {

// Failures show the message in its written form.
void PrintTo(const ControlMessage& m, std::ostream* os) {
  *os << m.Encode();
  // The JSON shows an unset flag only by leaving it out. Once either flag is set, both are spelled
  // out, so that unset and false are easy to tell apart in a failure.
  if (m.Approved.has_value() || m.SenderOnline.has_value()) {
    *os << " (approved " << (m.Approved ? (*m.Approved ? "true" : "false") : "unset") << ", senderOnline "
        << (m.SenderOnline ? (*m.SenderOnline ? "true" : "false") : "unset") << ")";
  }
}

namespace {

ControlMessage kind(std::string_view t) {
  ControlMessage m;
  m.T = std::string(t);
  return m;
}

// Gives each field a value that Encode does not leave out, so the result covers the full member
// order and the round trip. A new field needs a value here too, or both tests pass without
// touching it.
ControlMessage everyMember() {
  ControlMessage m = kind("x");
  m.Role = "r";
  m.Session = "s";
  m.Token = "tk";
  m.Auth = "a";
  m.Peer = "p";
  m.Secret = "sc";
  m.To = "to";
  m.From = "f";
  m.Code = "c";
  // False on purpose: a writer that tested the value instead of its presence would drop this
  // member.
  m.Approved = false;
  m.SenderOnline = true;
  m.ExpiresAt = 1700000000;
  // The name b comes before a, so a writer that sorted or rebuilt the object would be noticed.
  m.Data = R"({"b":1,"a":[2]})";
  return m;
}

TEST(ControlMessage, Encode) {
  struct Case {
    const char* name;
    ControlMessage m;
    std::string json;
  };
  ControlMessage signal = kind("signal");
  // The expected text below is spelled out, so this case also pins the constant itself.
  signal.Data = std::string(kRelaySignal);
  ControlMessage forwarded = kind("signal");
  forwarded.From = "r1";
  forwarded.Data = R"({"kind":"relay"})";
  ControlMessage escaped = kind("approve");
  escaped.Peer = "<&>\"";
  ControlMessage approvedTrue = kind("peer-joined");
  approvedTrue.Approved = true;
  ControlMessage join = kind("joined");
  join.Peer = "p";
  join.Secret = "s";
  join.Approved = false;
  join.SenderOnline = false;
  join.ExpiresAt = 1700000000;
  ControlMessage noExpiry = kind("joined");
  noExpiry.ExpiresAt = 0;
  ControlMessage invalidUTF8 = kind("closed");
  invalidUTF8.Code = "a\xff";
  const Case cases[] = {
      {"ping", kind("ping"), R"({"t":"ping"})"},
      {"relay request", signal, R"({"t":"signal","data":{"kind":"relay"}})"},
      {"forwarded relay request", forwarded, R"({"t":"signal","from":"r1","data":{"kind":"relay"}})"},
      {"every member in order", everyMember(),
       R"({"t":"x","role":"r","session":"s","token":"tk","auth":"a","peer":"p","secret":"sc","to":"to",)"
       R"("from":"f","code":"c","approved":false,"senderOnline":true,"expiresAt":1700000000,"data":{"b":1,"a":[2]}})"},
      {"escaping", escaped, R"({"t":"approve","peer":"\u003c\u0026\u003e\""})"},
      {"invalid UTF-8", invalidUTF8, R"({"t":"closed","code":"a\ufffd"})"},
      {"kind always written", ControlMessage{}, R"({"t":""})"},
      {"explicit true", approvedTrue, R"({"t":"peer-joined","approved":true})"},
      {"join reply, explicit falses", join,
       R"({"t":"joined","peer":"p","secret":"s","approved":false,"senderOnline":false,"expiresAt":1700000000})"},
      {"zero expiry left out", noExpiry, R"({"t":"joined"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Encode(), c.json) << c.name;
  EXPECT_EQ(ClosedMessage("not-found"), R"({"t":"closed","code":"not-found"})");
  // An empty code counts as unset, so the member disappears instead of being written as "".
  EXPECT_EQ(ClosedMessage(""), R"({"t":"closed"})");
}

TEST(ControlMessage, DecodeLeniently) {
  struct Case {
    const char* name;
    std::string json;
    ControlMessage want;
  };
  ControlMessage peerJoined = kind("peer-joined");
  peerJoined.Peer = "p2";
  peerJoined.Approved = false;
  peerJoined.SenderOnline = true;
  // The kind stays empty here, since the input has no "t": a missing kind is not a decoding error.
  ControlMessage refusal;
  refusal.Code = "auth";
  ControlMessage hello = kind("hello");
  hello.Role = "sender";
  // The input has "session":"a" and then "Session":"b"; the second wins although the names differ
  // in case.
  hello.Session = "b";
  hello.Approved = false;
  // The odd spacing inside the array is kept, while the two spaces between the colon and the array
  // are not part of the value.
  hello.Data = R"([1, "two" ,{}])";
  ControlMessage expiry = kind("joined");
  expiry.ExpiresAt = 1700000000;
  ControlMessage forwarded = kind("signal");
  forwarded.From = "r1";
  forwarded.Data = R"({"kind" : "relay"})";
  const Case cases[] = {
      {"names in any case, the later wins, unknown ignored",
       R"({"T":"peer-joined","PEER":"p1","peer":"p2","Approved":false,"extra":{"data":1},"senderonline":true})",
       peerJoined},
      {"absent members stay empty", R"({"code":"auth"})", refusal},
      {"null members count as absent",
       R"({"T":"hello","ROLE":"sender","session":"a","Session":"b","approved":false,)"
       R"("senderOnline":null,"unknown":[1,{"t":"x"}],"data":  [1, "two" ,{}] })",
       hello},
      {"every member null", R"({"t":null,"peer":null,"approved":null,"expiresAt":null,"data":null})", {}},
      {"the same name twice", R"({"t":"a","t":"b"})", kind("b")},
      {"expiry", R"({"t":"joined","expiresAt":1700000000})", expiry},
      {"white space around", " \n{ \"t\" : \"ping\" }\t", kind("ping")},
      {"forwarded signal", R"({"t":"signal","from":"r1","data": {"kind" : "relay"} })", forwarded},
      {"null message", "null", {}},
      {"empty object", "{}", {}},
      {"escaped name and value", R"({"\u0074":"\u003cok\u003e"})", kind("<ok>")},
  };
  for (const auto& c : cases) {
    auto m = ControlMessage::Decode(c.json);
    // The assertion ends the test on a failed decode, because the next line reads the message out
    // of the result.
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST(ControlMessage, DataIsCarriedVerbatim) {
  struct Case {
    std::string json, data;
  };
  const Case cases[] = {
      {R"({"data":{"kind":"relay"}})", R"({"kind":"relay"})"},
      {R"({"data":"x\"}","t":"signal"})", R"("x\"}")"},
      {R"({ "data" : "a\"}b" , "x":1})", R"("a\"}b")"},
      {R"({"DATA":[1,{"a":"]"}],"t":"s"})", R"([1,{"a":"]"}])"},
      {R"({"a":"}","data":{"b":"]","c":[{}]}})", R"({"b":"]","c":[{}]})"},
      {R"({"data":1,"data":true})", "true"},
      {R"({"data":1,"DATA":[ ]})", "[ ]"},
      {R"({"x":{"data":1},"data":2})", "2"},
      {R"({"d\u0061ta":{"k":2}})", R"({"k":2})"},
      {R"({"data":-1.5e3})", "-1.5e3"},
      {R"({"data":"\u00e9"})", R"("\u00e9")"},
      {R"({"data":null})", ""},
      {R"({"x":"data","y":["data"]})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto m = ControlMessage::Decode(c.json);
    ASSERT_TRUE(m) << c.json << ": " << m.error().Message();
    EXPECT_EQ(m->Data, c.data) << c.json;
  }
}

TEST(ControlMessage, DecodeFailures) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: the JSON reader's own, beginning with "json: "
  };
  // The first five inputs are not one JSON value, so the parser refuses them; text after a
  // complete object fails even when it is a second valid object. The others parse and are refused
  // for the kind of the whole value or of one member, with the exact wording fixed here.
  const Case cases[] = {
      {"", nullptr},
      {"not json", nullptr},
      {"{", nullptr},
      {R"({"t":"a"} x)", nullptr},
      {R"({"t":"a"} {"t":"b"})", nullptr},
      {"[1]", "json: cannot read a JSON array as a control message"},
      {"[]", "json: cannot read a JSON array as a control message"},
      {R"([{"data":1}])", "json: cannot read a JSON array as a control message"},
      {R"("text")", "json: cannot read a JSON string as a control message"},
      {"5", "json: cannot read a JSON number as a control message"},
      {"true", "json: cannot read a JSON boolean as a control message"},
      {R"({"t":1})", R"(json: member "t" is not a string)"},
      {R"({"peer":{}})", R"(json: member "peer" is not a string)"},
      {R"({"approved":"yes"})", R"(json: member "approved" is not a boolean)"},
      {R"({"senderOnline":1})", R"(json: member "senderOnline" is not a boolean)"},
      {R"({"expiresAt":"soon"})", R"(json: member "expiresAt" is not an integer)"},
      {R"({"expiresAt":1.5})", R"(json: member "expiresAt" is not an integer)"},
  };
  for (const auto& c : cases) {
    auto m = ControlMessage::Decode(c.json);
    ASSERT_FALSE(m) << c.json;
    if (c.message) {
      EXPECT_EQ(m.error().Message(), c.message) << c.json;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix.
      EXPECT_EQ(m.error().Message().rfind("json: ", 0), 0u) << c.json << ": " << m.error().Message();
    }
  }
}

TEST(ControlMessage, DecodeReadsWhatEncodeWrites) {
  // Quote, backslash, angle brackets and a line break all change form when written and must come
  // back as they were.
  ControlMessage escaped = kind("a\"b\\c<\n>");
  // Multi-byte UTF-8 sequences, which must survive the trip whether or not the writer escapes
  // them.
  escaped.Peer = "\xc3\xa9\xe2\x80\xa8";
  // Equality covers every field, including the raw text of "data". The default message is the
  // smallest case: it is written as {"t":""} and read back with all fields empty.
  for (const ControlMessage& m : {everyMember(), kind("ping"), ControlMessage{}, escaped}) {
    auto back = ControlMessage::Decode(m.Encode());
    ASSERT_TRUE(back) << m.Encode() << ": " << back.error().Message();
    EXPECT_EQ(*back, m);
  }
}

TEST(IsRelaySignal, Table) {
  struct Case {
    std::string data;
    bool relay;
  };
  // The member name may be in any case but the value may not: "KIND" is accepted and "Relay" is
  // not. With two members of one name the order decides, so the same pair swapped gives the
  // opposite answer.
  const Case cases[] = {
      {std::string(kRelaySignal), true},
      {R"({"KIND":"relay"})", true},
      {R"( {"kind" : "relay", "x":[1]} )", true},
      {R"({"kind":"other","kind":"relay"})", true},
      {R"({"kind":"relay","kind":"other"})", false},
      {R"({"kind":"Relay"})", false},
      {R"({"kind":1})", false},
      {R"({"kind":null})", false},
      {R"({})", false},
      {R"(["relay"])", false},
      {R"("relay")", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRelaySignal(c.data), c.relay) << c.data;
}

}  // namespace
}  // namespace tolvek::protocol
