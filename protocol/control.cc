/*
 * Turns a control message into one JSON object and back. Encoding streams the fields that are set
 * through a JSON writer; decoding parses the whole text first, then fills a fresh message member
 * by member and stops at the first error. The "data" member takes a second path: the scanners in
 * the unnamed namespace walk the original text again to cut out its exact bytes. They rely on the
 * parser having accepted that text, so they must run after it.
 */
#include "protocol/control.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tolvek::protocol {

namespace {

// Scanners over text already known to be valid JSON. Each takes the index
// of the first byte of what it skips and returns the index after it.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

size_t skipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket, which is enough in valid JSON, where they nest
    // properly. Strings are jumped over whole, so in [1,{"a":"]"}] the quoted bracket is not
    // counted: depth goes 1, 2, 1, 0 and the scan ends after the last byte.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark of their own, so they run up to a comma, a
  // closing bracket or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    i++;
  }
  return i;
}

// Whether the member name `literal` (with its quotes, possibly escaped)
// is `name` in any ASCII letter case.
bool keyMatches(std::string_view literal, std::string_view name) {
  if (literal.find('\\') == std::string_view::npos) {
    return literal.size() >= 2 && EqualFold(literal.substr(1, literal.size() - 2), name);
  }
  auto v = ParseJson(literal);
  return v && v->is_string() && EqualFold(std::string_view(v->get_string()), name);
}

// The exact source text of the last top-level member of the object `text`
// whose name matches `name`, or nullopt when there is none.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = skipString(text, i);
    std::string_view key = text.substr(i, keyEnd - i);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    size_t valueEnd = skipValue(text, i);
    // Overwriting an earlier match lets the later one win: {"data":1,"DATA":[ ]} gives [ ].
    if (keyMatches(key, name)) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return found;
}

const char* kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::null: return "null";
    case boost::json::kind::object: return "object";
    // Boost.JSON keeps signed, unsigned and floating-point numbers as separate kinds; all three
    // are reported alike.
    default: return "number";
  }
}

}  // namespace

std::string ControlMessage::Encode() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("t").String(T);
  const std::pair<const char*, const std::string*> strings[] = {
      {"role", &Role}, {"session", &Session}, {"token", &Token}, {"auth", &Auth},
      {"peer", &Peer}, {"secret", &Secret},   {"to", &To},       {"from", &From},
      {"code", &Code},
  };
  for (const auto& [name, value] : strings) {
    if (!value->empty()) w.Key(name).String(*value);
  }
  // Tests presence, not value, so an explicit false is still written.
  if (Approved) w.Key("approved").Bool(*Approved);
  if (SenderOnline) w.Key("senderOnline").Bool(*SenderOnline);
  if (ExpiresAt != 0) w.Key("expiresAt").Int(ExpiresAt);
  if (!Data.empty()) w.Key("data").Raw(Data);
  w.EndObject();
  return w.Take();
}

Result<ControlMessage> ControlMessage::Decode(std::string_view json) {
  auto v = ParseJson(json);
  if (!v) return v.error();
  ControlMessage m;
  if (v->is_null()) return m;
  if (!v->is_object()) {
    return Error::New(std::string("json: cannot read a JSON ") + kindOf(*v) + " as a control message");
  }
  const boost::json::object& o = v->get_object();
  const std::pair<const char*, std::string*> strings[] = {
      {"t", &m.T},           {"role", &m.Role}, {"session", &m.Session}, {"token", &m.Token},
      {"auth", &m.Auth},     {"peer", &m.Peer}, {"secret", &m.Secret},   {"to", &m.To},
      {"from", &m.From},     {"code", &m.Code},
  };
  for (const auto& [name, out] : strings) {
    if (Error e = ReadString(o, name, *out); !e.ok()) return e;
  }
  if (Error e = ReadOptionalBool(o, "approved", m.Approved); !e.ok()) return e;
  if (Error e = ReadOptionalBool(o, "senderOnline", m.SenderOnline); !e.ok()) return e;
  if (Error e = ReadInt64(o, "expiresAt", m.ExpiresAt); !e.ok()) return e;
  if (const boost::json::value* d = FindMember(o, "data"); d && !d->is_null()) {
    // The source text, not a re-encoding: what a peer signalled is passed on
    // byte for byte.
    if (auto raw = rawMember(json, "data")) {
      // Copied into the message, because the view points into the caller's text.
      m.Data = std::string(*raw);
    } else {
      m.Data = boost::json::serialize(*d);
    }
  }
  return m;
}

bool IsRelaySignal(std::string_view data) {
  if (data.empty()) return false;
  auto v = ParseJson(data);
  if (!v || !v->is_object()) return false;
  std::string kind;
  // A "kind" of the wrong type makes the answer false, not an error.
  if (!ReadString(v->as_object(), "kind", kind).ok()) return false;
  return kind == "relay";
}

std::string ClosedMessage(std::string_view code) {
  ControlMessage m;
  m.T = std::string(kKindClosed);
  m.Code = std::string(code);
  return m.Encode();
}

}  // namespace tolvek::protocol
