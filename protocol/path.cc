#include "protocol/path.h"

#include "base/text.h"
#include "protocol/records.h"

namespace tolvek::protocol {

const Error ErrUnsafePath = Error::New("protocol: unsafe file path");

char32_t cleanRune(char32_t c) {
  if (c <= 0x1F || c == 0x7F) return U'_';
  switch (c) {
    case U'\\': case U'<': case U'>': case U':':
    case U'"': case U'|': case U'?': case U'*':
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

bool reservedName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // The longest device name is seven characters; anything longer is none.
  char32_t cps[8];
  size_t n = 0;
  for (size_t i = 0; i < base.size();) {
    if (n == 8) return false;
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

Result<std::string> CleanPath(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize || !ValidUTF8(name)) return ErrUnsafePath;
  std::string out;
  out.reserve(name.size() + 8);
  std::string elem;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view raw =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (raw.empty() || raw == "." || raw == "..") return ErrUnsafePath;

    elem.clear();
    for (size_t i = 0; i < raw.size();) {
      unsigned char b = static_cast<unsigned char>(raw[i]);
      if (b < 0x80) {
        // ASCII maps to itself or '_'; no decoding needed.
        elem.push_back(static_cast<char>(cleanRune(b)));
        i++;
        continue;
      }
      Rune r = DecodeRune(raw, i);
      char32_t c = cleanRune(r.cp);
      if (c == r.cp) {
        elem.append(raw.substr(i, r.len));
      } else {
        elem.push_back(static_cast<char>(c));
      }
      i += r.len;
    }
    while (!elem.empty() && (elem.back() == '.' || elem.back() == ' ')) elem.pop_back();
    if (elem.empty()) elem.push_back('_');
    if (reservedName(elem)) elem.insert(elem.begin(), '_');
    if (elem.size() > kMaxElementSize) return ErrUnsafePath;

    if (!out.empty()) out.push_back('/');
    out += elem;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace tolvek::protocol
