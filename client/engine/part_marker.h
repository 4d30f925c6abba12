// The marker that a ".part" file carries while it may be continued by a
// later run: where its data comes from and how much of it is on the disk.
// Stored beside the file's data (an extended attribute on POSIX systems, an
// alternate data stream on Windows); the same bytes on both.
//
// Layout (44 bytes): "tvk1", the 32-byte tag of markerTag, and the count of
// bytes on the disk, big-endian in 8 bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/records.h"

namespace tolvek::client::detail {

constexpr char kMarkerMagic[4] = {'t', 'v', 'k', '1'};
constexpr size_t kMarkerSize = sizeof kMarkerMagic + 32 + 8;

inline void putU64(uint8_t* p, uint64_t v) {
  for (int k = 7; k >= 0; k--) {
    p[k] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 0; k < 8; k++) v = (v << 8) | p[k];
  return v;
}

// What a ".part" file's marker says about where it comes from: the share
// and the manifest entry (name, size, modification time).
inline protocol::Digest markerTag(const std::string& origin, const protocol::FileEntry& f) {
  Bytes b;
  auto add = [&](std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  add("tolvek partial file");
  add(origin);
  add(f.Name);
  uint8_t n[16];
  putU64(n, static_cast<uint64_t>(f.Size));
  putU64(n + 8, static_cast<uint64_t>(f.Modified));
  b.insert(b.end(), n, n + sizeof n);
  return protocol::SHA256(b);
}

inline void encodeMarker(uint8_t (&v)[kMarkerSize], const protocol::Digest& tag, int64_t count) {
  std::memcpy(v, kMarkerMagic, sizeof kMarkerMagic);
  std::memcpy(v + sizeof kMarkerMagic, tag.data(), tag.size());
  putU64(v + sizeof kMarkerMagic + 32, static_cast<uint64_t>(count));
}

// The count of a marker of n bytes at v, or -1 when it is not a marker or
// one for another offer.
inline int64_t decodeMarker(const uint8_t* v, size_t n, const protocol::Digest& tag) {
  if (n != kMarkerSize) return -1;
  if (std::memcmp(v, kMarkerMagic, sizeof kMarkerMagic) != 0) return -1;
  if (std::memcmp(v + sizeof kMarkerMagic, tag.data(), tag.size()) != 0) return -1;
  uint64_t count = getU64(v + sizeof kMarkerMagic + 32);
  if (count > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(count);
}

}  // namespace tolvek::client::detail
