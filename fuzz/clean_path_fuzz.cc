// CleanPath on arbitrary bytes. An accepted name comes out as safe elements
// and cleans to itself, unless the device prefixes pushed it past the name
// limit, in which case a second cleaning refuses it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "protocol/path.h"
#include "protocol/path_internal.h"
#include "protocol/records.h"

using namespace tolvek;
using namespace tolvek::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = CleanPath(in);
  if (!got) return 0;
  const std::string& out = *got;
  FUZZ_CHECK(!in.empty() && in.size() <= kMaxNameSize);
  FUZZ_CHECK(ValidUTF8(in));
  FUZZ_CHECK(ValidUTF8(out));
  FUZZ_CHECK(!out.empty() && out.front() != '/' && out.back() != '/');

  // Every element is ordinary.
  size_t start = 0;
  size_t elements = 0;
  while (true) {
    size_t slash = out.find('/', start);
    std::string_view e = std::string_view(out).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    elements++;
    FUZZ_CHECK(!e.empty() && e.size() <= kMaxElementSize);
    FUZZ_CHECK(e != "." && e != "..");
    FUZZ_CHECK(e.back() != '.' && e.back() != ' ');
    FUZZ_CHECK(!ReservedName(e));
    for (size_t i = 0; i < e.size();) {
      Rune r = DecodeRune(e, i);
      FUZZ_CHECK(r.valid && internal::CleanRune(r.cp) == r.cp);
      i += r.len;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Cleaning keeps the number of elements.
  size_t inElements = 1;
  for (char c : in) inElements += c == '/';
  FUZZ_CHECK(elements == inElements);

  auto again = CleanPath(out);
  if (out.size() > kMaxNameSize) {
    FUZZ_CHECK(!again);
  } else {
    FUZZ_CHECK(again && *again == out);
  }
  return 0;
}
