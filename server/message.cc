/*
 * Turns a Message into one JSON object and back. Decoding parses the text for validation and for
 * the typed members, then RawMember scans the same text again to cut out "data" exactly as it was
 * sent, which a parsed value could not give back. The skip functions do that scan by index and
 * rely on the earlier parse having found the text valid. Encoding writes "data" back unchanged.
 */
#include "server/message.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace tolvek::server {

std::string EncodeMessage(const Message& m) {
  JsonWriter w;
  w.BeginObject();
  // Written even when empty, unlike the members after it. The order of the calls from here on is
  // the order in the output.
  w.Key("t").String(m.t);
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  str("role", m.role);
  str("session", m.session);
  str("token", m.token);
  str("auth", m.auth);
  str("peer", m.peer);
  str("secret", m.secret);
  str("to", m.to);
  str("from", m.from);
  str("code", m.code);
  // Tests whether a value is set, not whether it is true, so an explicit false is still written.
  if (m.approved) w.Key("approved").Bool(*m.approved);
  if (m.senderOnline) w.Key("senderOnline").Bool(*m.senderOnline);
  if (m.expiresAt != 0) w.Key("expiresAt").Int(m.expiresAt);
  // Inserted without quoting or escaping, so it must itself be one valid JSON value.
  if (!m.data.empty()) w.Key("data").Raw(m.data);
  w.EndObject();
  return w.Take();
}

std::string ClosedMessage(std::string_view code) {
  Message m;
  m.t = "closed";
  m.code = std::string(code);
  return EncodeMessage(m);
}

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// s[i] is '"'; returns the index after the closing quote.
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

// Returns the index after the value starting at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets alike, since valid JSON nests them properly. For
    // {"b":[{}]} it goes 1, 2, 3, 2, 1, 0 and the value ends at the last brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole, so a brace or bracket inside one does not change the depth.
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
  // Numbers, true, false and null have no closing mark; they end at a delimiter, at space or at
  // the end of the text.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    i++;
  }
  return i;
}

bool keyMatches(std::string_view literal, std::string_view name) {
  std::string key;
  if (literal.find('\\') == std::string_view::npos) {
    key = std::string(literal.substr(1, literal.size() - 2));
  } else {
    boost::system::error_code ec;
    auto v = boost::json::parse(literal, ec);
    if (ec || !v.is_string()) return false;
    key = std::string(v.as_string().c_str(), v.as_string().size());
  }
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

// The result is a view into `text` and lives no longer than it does.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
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
    // Skips a nested object or array as a whole, so members inside it are never taken for
    // top-level ones.
    size_t valueEnd = skipValue(text, i);
    // No early exit: a later match replaces an earlier one.
    if (keyMatches(key, name)) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return found;
}

// The parse must come first, as RawMember needs valid JSON. The first member of a wrong type ends
// the decoding with its error. "expiresAt" is not read, so it stays 0.
Result<Message> DecodeMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("json: message is not an object");
  const auto& obj = parsed->as_object();
  Message m;
  struct Field {
    const char* name;
    std::string* out;
  } fields[] = {{"t", &m.t},         {"role", &m.role},     {"session", &m.session},
                {"token", &m.token}, {"auth", &m.auth},     {"peer", &m.peer},
                {"secret", &m.secret}, {"to", &m.to},       {"from", &m.from},
                {"code", &m.code}};
  for (const auto& f : fields) {
    if (Error err = ReadString(obj, f.name, *f.out); !err.ok()) return err;
  }
  if (Error err = ReadOptionalBool(obj, "approved", m.approved); !err.ok()) return err;
  if (Error err = ReadOptionalBool(obj, "senderOnline", m.senderOnline); !err.ok()) return err;
  // A null counts as absent and leaves m.data empty, so EncodeMessage would leave the member out.
  if (const auto* v = FindMember(obj, "data"); v && !v->is_null()) {
    if (auto raw = RawMember(text, "data")) m.data = std::string(*raw);
  }
  return m;
}

}  // namespace tolvek::server
