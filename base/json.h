// JSON in the program's fixed form.
//
// JsonWriter writes compact JSON: members in the order they are written, no
// white space, and strings escaped so that the same value always gives the
// same bytes: \" \\ \b \f \n \r \t, other control characters as \u00XX,
// "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and each byte of invalid UTF-8 as \ufffd. Other characters are
// written as their UTF-8 bytes.
//
// The reading helpers bind members of a parsed Boost.JSON object leniently:
// names match without regard to ASCII letter case, the later of two matching
// members wins, null counts as absent, integers must be integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace tolvek {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // A member name inside an object; the value follows.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  // Already-encoded JSON, written verbatim.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  bool needComma_ = false;
};

// Appends s as a JSON string literal (with quotes) in the escaping above.
void AppendJsonString(std::string& out, std::string_view s);

// Reading helpers. Each finds the member of `obj` named `name` (any ASCII
// case, the last match wins). Absent or null members leave `out` unchanged
// and succeed; a value of the wrong type fails with a message naming the
// member.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);
Error ReadString(const boost::json::object& obj, std::string_view name, std::string& out);
Error ReadInt64(const boost::json::object& obj, std::string_view name, int64_t& out);
Error ReadBool(const boost::json::object& obj, std::string_view name, bool& out);
// Like ReadBool, but tells an absent (or null) member from false.
Error ReadOptionalBool(const boost::json::object& obj, std::string_view name,
                       std::optional<bool>& out);

// Parses exactly one JSON value (white space around it allowed). The error
// carries Boost.JSON's message.
Result<boost::json::value> ParseJson(std::string_view text);

}  // namespace tolvek
