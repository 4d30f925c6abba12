// ParseManifest on arbitrary bytes. A manifest that parses keeps every limit,
// its names clean to themselves (unless the device prefixes pushed one past
// the name limit), and it re-encodes to bytes that parse to the same entries.
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "fuzz/fuzz_check.h"
#include "protocol/path.h"
#include "protocol/records.h"

using namespace tolvek;
using namespace tolvek::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = ParseManifest(ByteView(data, size));
  if (!p) return 0;
  const Manifest& m = p->manifest;
  FUZZ_CHECK(size <= kMaxManifestSize);
  FUZZ_CHECK(p->digest == SHA256(ByteView(data, size)));
  FUZZ_CHECK(m.Version == 1);
  FUZZ_CHECK(!m.ID.empty() && m.ID.size() <= kMaxIDSize);
  FUZZ_CHECK(!m.Files.empty() && m.Files.size() <= kMaxFiles);

  bool tooLong = false;
  uint64_t sum = 0;
  std::unordered_set<std::string_view> names;
  for (const FileEntry& f : m.Files) {
    FUZZ_CHECK(f.Size >= 0);
    sum += static_cast<uint64_t>(f.Size);
    FUZZ_CHECK(sum <= static_cast<uint64_t>(INT64_MAX));
    FUZZ_CHECK(names.insert(f.Name).second);
    auto again = CleanPath(f.Name);
    if (f.Name.size() > kMaxNameSize) {
      FUZZ_CHECK(!again);
      tooLong = true;
    } else {
      FUZZ_CHECK(again && *again == f.Name);
    }
  }
  FUZZ_CHECK(m.TotalSize() == static_cast<int64_t>(sum));

  auto encoded = m.Encode();
  FUZZ_CHECK(encoded);
  // Escaping can make the encoding longer than the input, past the limit.
  if (encoded->size() > kMaxManifestSize) return 0;
  auto q = ParseManifest(AsBytes(*encoded));
  if (tooLong) {
    FUZZ_CHECK(!q);
    return 0;
  }
  FUZZ_CHECK(q);
  FUZZ_CHECK(q->digest == SHA256(AsBytes(*encoded)));
  const Manifest& n = q->manifest;
  FUZZ_CHECK(n.ID == m.ID);
  FUZZ_CHECK(n.Files.size() == m.Files.size());
  for (size_t i = 0; i < m.Files.size(); i++) {
    FUZZ_CHECK(n.Files[i].Name == m.Files[i].Name);
    FUZZ_CHECK(n.Files[i].Size == m.Files[i].Size);
    FUZZ_CHECK(n.Files[i].Type == m.Files[i].Type);
    FUZZ_CHECK(n.Files[i].Modified == m.Files[i].Modified);
  }
  // The encoding of a parsed manifest is a fixed point.
  auto twice = n.Encode();
  FUZZ_CHECK(twice && *twice == *encoded);
  return 0;
}
