// Helpers for the protocol tests: hex, and the third-party vector files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/bytes.h"

namespace tolvek::protocol::testing {

inline Bytes Hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  std::string clean;
  for (char c : hex) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  EXPECT_EQ(clean.size() % 2, 0u) << hex;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    int hi = nibble(clean[i]), lo = nibble(clean[i + 1]);
    EXPECT_TRUE(hi >= 0 && lo >= 0) << hex;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

inline std::string ToHex(ByteView b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// A test-vector file of testdata/wycheproof, parsed; a null value (and a
// test failure) when it cannot be read.
inline boost::json::value LoadVectors(const std::string& file) {
  std::string path = std::string(TOLVEK_TESTDATA) + "/wycheproof/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec) {
    ADD_FAILURE() << path << ": " << ec.message();
    return nullptr;
  }
  return v;
}

// The string member `name` of a vector, "" when absent.
inline std::string Str(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline int64_t Int(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_int64() ? v->get_int64() : -1;
}

}  // namespace tolvek::protocol::testing
