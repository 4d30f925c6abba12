#include "protocol/path.h"

#include "protocol/path_internal.h"

#include "base/text.h"
#include "protocol/records.h"

namespace tolvek::protocol {

const Error ErrUnsafePath = Error::New("protocol: unsafe file path");

namespace {

// The ASCII characters that are unsafe in a name: controls and the eight
// that Windows file names forbid.
constexpr bool unsafeASCII(char32_t c) {
  return c <= 0x1F || c == 0x7F || c == U'\\' || c == U'<' || c == U'>' || c == U':' ||
         c == U'"' || c == U'|' || c == U'?' || c == U'*';
}

}  // namespace

char32_t internal::CleanRune(char32_t c) {
  if (c < 0x80) return unsafeASCII(c) ? U'_' : c;
  switch (c) {
    // Bidirectional controls, which can make a name read differently from
    // what it is.
    case 0x061C: case 0x200E: case 0x200F:
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
    case 0x2066: case 0x2067: case 0x2068: case 0x2069:
      return U'_';
    default:
      return c;
  }
}

namespace {

// Upper case as far as it matters for device names: the ASCII letters, and
// the two characters outside ASCII whose upper case is an ASCII letter
// (dotless i and long s).
char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
  if (c == 0x0131) return U'I';
  if (c == 0x017F) return U'S';
  return c;
}

bool deviceDigit(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == 0x00B9 || c == 0x00B2 || c == 0x00B3;
}

}  // namespace

bool ReservedName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Every device name starts with one of these ASCII letters and takes at
  // most 8 bytes (CONIN$ with a two-byte dotless i).
  if (base.empty() || base.size() > 8) return false;
  switch (base[0]) {
    case 'C': case 'c': case 'P': case 'p': case 'A': case 'a':
    case 'N': case 'n': case 'L': case 'l':
      break;
    default:
      return false;
  }
  char32_t cps[8];
  size_t n = 0;
  for (size_t i = 0; i < base.size();) {
    Rune r = DecodeRune(base, i);
    cps[n++] = upper(r.cp);
    i += r.len;
  }
  auto is = [&](std::u32string_view name) { return std::u32string_view(cps, n) == name; };
  if (is(U"CON") || is(U"PRN") || is(U"AUX") || is(U"NUL") || is(U"CONIN$") ||
      is(U"CONOUT$")) {
    return true;
  }
  if (n == 4 && deviceDigit(cps[3])) {
    std::u32string_view head(cps, 3);
    return head == U"COM" || head == U"LPT";
  }
  return false;
}

namespace {

// ASCII bytes that CleanRune leaves alone, except the separator.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (char32_t c = 0; c < 128; c++) safe[c] = c != U'/' && !unsafeASCII(c);
  }
};
constexpr SafeTable kSafe;

}  // namespace

Error CleanPathTo(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name.size() > kMaxNameSize) return ErrUnsafePath;
  const size_t size = name.size();
  size_t i = 0;
  while (true) {
    const size_t rawStart = i;
    const size_t start = out.size();
    while (i < size && name[i] != '/') {
      unsigned char b = static_cast<unsigned char>(name[i]);
      if (b < 0x80) {
        size_t run = i;
        while (run < size && static_cast<unsigned char>(name[run]) < 0x80 &&
               kSafe.safe[static_cast<unsigned char>(name[run])]) {
          run++;
        }
        if (run > i) {
          out.append(name.data() + i, run - i);
          i = run;
        } else {  // an unsafe ASCII character
          out.push_back('_');
          i++;
        }
        continue;
      }
      Rune r = DecodeRune(name, i);
      if (!r.valid) return ErrUnsafePath;
      if (internal::CleanRune(r.cp) == r.cp) {
        out.append(name.data() + i, r.len);
      } else {
        out.push_back('_');
      }
      i += r.len;
    }
    // The element as received: no empty element, no "." or "..".
    std::string_view raw = name.substr(rawStart, i - rawStart);
    if (raw.empty() || raw == "." || raw == "..") return ErrUnsafePath;

    while (out.size() > start && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.size() == start) out.push_back('_');
    if (ReservedName(std::string_view(out).substr(start))) out.insert(start, 1, '_');
    if (out.size() - start > kMaxElementSize) return ErrUnsafePath;

    if (i == size) return Error();
    out.push_back('/');
    i++;  // past the separator
  }
}

Result<std::string> CleanPath(std::string_view name) {
  std::string out;
  Error err = CleanPathTo(name, out);
  if (!err.ok()) return err;
  return out;
}

}  // namespace tolvek::protocol
