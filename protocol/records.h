// The manifest (the offer) and the peer protocol's record vocabulary.
//
// Record on the wire: one transport message holds one sealed record whose
// plaintext is a type byte followed by the body. Position body (recRequest,
// recData, recEnd, recProgress):
//
//   offset 0  size 4  index  uint32 big-endian, file position in the manifest
//   offset 4  size 8  value  uint64 big-endian, offset or byte count < 2^63
//   offset 12 rest           recData: the file bytes; ignored otherwise
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvek::protocol {

// "protocol: malformed record": every manifest or record that breaks the rules.
extern const Error ErrMalformedRecord;

// Record types (the first plaintext byte).
constexpr uint8_t recManifest = 1;
constexpr uint8_t recRequest = 2;
constexpr uint8_t recData = 3;
constexpr uint8_t recEnd = 4;
constexpr uint8_t recProgress = 5;
constexpr uint8_t recDone = 6;
constexpr uint8_t recCancel = 7;
constexpr uint8_t recPing = 8;

constexpr size_t kPositionBodySize = 12;
constexpr size_t kPositionRecordSize = 13;  // type byte + position body
constexpr uint64_t kMaxPositionValue = (uint64_t{1} << 63) - 1;

// Writes type, index and value (13 bytes) at buf.
void PutPosition(uint8_t* buf, uint8_t type, uint32_t index, uint64_t value);

struct PositionBody {
  uint32_t index = 0;
  uint64_t value = 0;
  ByteView rest;  // the bytes behind the first 12
};
// ErrMalformedRecord for a body shorter than 12 bytes or a value of 2^63 or more.
Result<PositionBody> Position(ByteView body);

// Manifest limits.
constexpr size_t kMaxManifestSize = 16777216;
constexpr size_t kMaxFiles = 100000;
constexpr size_t kMaxIDSize = 64;
constexpr size_t kMaxNameSize = 4096;
constexpr size_t kMaxElementSize = 255;

struct FileEntry {
  std::string Name;      // "name": relative path, "/" separated
  int64_t Size = 0;      // "size"
  std::string Type;      // "type", left out when empty
  int64_t Modified = 0;  // "mtime", milliseconds since 1970, left out when 0
};

struct Manifest {
  int64_t Version = 0;  // "v": written as 1 whatever it holds
  std::string ID;       // "id"
  std::vector<FileEntry> Files;  // "files"

  // Compact JSON with members in the order v, id, files; the same manifest
  // always gives the same bytes.
  Result<std::string> Encode() const;
  // The sum of all sizes.
  int64_t TotalSize() const;
};

using Digest = std::array<uint8_t, 32>;

struct ParsedManifest {
  Manifest manifest;  // every Name replaced by its cleaned form
  Digest digest{};    // SHA-256 of exactly the bytes given
};

// Checks every limit; any failure is ErrMalformedRecord.
Result<ParsedManifest> ParseManifest(ByteView data);

// SHA-256 of data.
Digest SHA256(ByteView data);

}  // namespace tolvek::protocol
