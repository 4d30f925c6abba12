// Position on arbitrary bytes agrees with a plain decode of the layout, and
// PutPosition writes what Position reads back.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "protocol/records.h"

using namespace tolvek;
using namespace tolvek::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = Position(ByteView(data, size));
  if (size < 12) {
    FUZZ_CHECK(!p);
    return 0;
  }
  uint32_t index;
  uint64_t value;
  std::memcpy(&index, data, 4);
  std::memcpy(&value, data + 4, 8);
  // The fields are big-endian, and the plain loads above assume a little-endian host: bytes 00 00
  // 00 01 load as 0x01000000 and swap to 1.
  index = __builtin_bswap32(index);
  value = __builtin_bswap64(value);
  // With the top bit set, the value would be negative as an int64_t.
  if (value >> 63) {
    FUZZ_CHECK(!p);
    FUZZ_CHECK(p.error().Is(ErrMalformedRecord));
    return 0;
  }
  FUZZ_CHECK(p);
  FUZZ_CHECK(p->index == index);
  FUZZ_CHECK(p->value == value);
  // The rest must point into the input itself, not at a copy; exactly 12 bytes leave it empty.
  FUZZ_CHECK(p->rest.data() == data + 12 && p->rest.size() == size - 12);

  uint8_t buf[kPositionRecordSize];
  // The byte after the body, if present, doubles as the type to write.
  uint8_t type = size > 12 ? data[12] : recData;
  PutPosition(buf, type, index, value);
  FUZZ_CHECK(buf[0] == type);
  FUZZ_CHECK(std::memcmp(buf + 1, data, kPositionBodySize) == 0);
  return 0;
}
