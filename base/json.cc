/*
 * Writes compact JSON into one growing string and reads typed members out of parsed Boost.JSON
 * objects. On the writing side needComma_ is the only state besides the text: it says whether the
 * next key or value must be preceded by a comma. Nesting is not tracked, so callers must pair the
 * Begin and End calls and put a Key before each member value. On the reading side the typed
 * readers share FindMember and assign their output only after the type check, so a failed read
 * leaves it unchanged.
 */
#include "base/json.h"

#include <boost/json.hpp>

#include "base/text.h"

namespace tolvek {

namespace {

// ASCII bytes that are written as they are; runs of them are copied at once.
constexpr bool plainByte(unsigned char c) {
  // DEL (0x7f) passes this test and is written as it is.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Filled at compile time, one entry per byte value. The index must be an unsigned char: a plain
// char may be signed, and bytes from 0x80 up would then index below the array.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; c++) plain[c] = plainByte(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Each pass handles a run of plain bytes, one ASCII byte that needs an escape, or one multi-byte
  // character, and moves i past it.
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

// Runs before every key and value. For {"a":1,"b":2} the key a finds the flag cleared by the
// brace, the 1 finds it cleared by Key, and the key b finds it set by the 1 and writes the comma.
void JsonWriter::comma() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  comma();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object is itself a finished value of whatever surrounds it. Setting the flag here
  // matters for an empty object, where BeginObject has left it cleared.
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  comma();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  comma();
  AppendJsonString(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  comma();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  comma();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  comma();
  out_ += v ? "true" : "false";
  return *this;
}

// The text is neither checked nor escaped and counts as one value for the commas, so it must be
// exactly one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  comma();
  out_.append(json);
  return *this;
}

namespace {

Error typeError(std::string_view name, const char* want) {
  // The precision passes the length along, because a string_view need not end in a zero byte.
  return Error::New(Sprintf("json: member \"%.*s\" is not %s", static_cast<int>(name.size()),
                            name.data(), want));
}

}  // namespace

// Walks the whole object instead of stopping at the first match, which is how the last one wins.
// The result points into obj, so it must not outlive it; it is null when nothing matches.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (EqualFold(key, name)) found = &kv.value();
  }
  return found;
}

Error ReadString(const boost::json::object& obj, std::string_view name, std::string& out) {
  const boost::json::value* v = FindMember(obj, name);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return typeError(name, "a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return Error();
}

Error ReadInt64(const boost::json::object& obj, std::string_view name, int64_t& out) {
  const boost::json::value* v = FindMember(obj, name);
  if (!v || v->is_null()) return Error();
  if (v->is_int64()) {
    out = v->get_int64();
    return Error();
  }
  // The parser uses the unsigned kind only for integers above the int64_t maximum, such as
  // 18446744073709551615, hence the different message.
  if (v->is_uint64()) {
    return typeError(name, "an integer in range");
  }
  return typeError(name, "an integer");
}

Error ReadBool(const boost::json::object& obj, std::string_view name, bool& out) {
  const boost::json::value* v = FindMember(obj, name);
  if (!v || v->is_null()) return Error();
  if (!v->is_bool()) return typeError(name, "a boolean");
  out = v->get_bool();
  return Error();
}

Error ReadOptionalBool(const boost::json::object& obj, std::string_view name,
                       std::optional<bool>& out) {
  const boost::json::value* v = FindMember(obj, name);
  // An absent member does not reset out, so pass an empty optional to be able to tell absence from
  // false.
  if (!v || v->is_null()) return Error();
  if (!v->is_bool()) return typeError(name, "a boolean");
  out = v->get_bool();
  return Error();
}

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing.
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Error::New("json: " + ec.message());
  return v;
}

}  // namespace tolvek
