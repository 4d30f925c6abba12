/*
 * Turns command-line arguments into values written straight into the caller's variables. Each
 * definition call stores the default in its target and records a Flag with a pointer to it, so
 * targets must stay alive through Parse and options must be defined before it. Parse calls
 * parseOne, which takes options off the front of rest_ and hands their text to set(), until it
 * meets a plain argument, "--" or an error. Numbers and durations are read as unsigned magnitudes
 * and get their sign last, and Listing() builds the help text from the same flags.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace tolvek {

// Parse returns this very value, so a caller can tell a request for help from a real failure with
// Is().
const Error ErrHelp = Error::New("flag: help requested");

namespace {

const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Underscores may only separate digits (or follow a base prefix), as in
// integer literals of the languages that allow them.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1", "1__0" and "1_" do not.
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerASCII(c) >= 'a' && LowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned magnitude with base detection. *range is set on overflow.
bool parseMagnitude(std::string_view s, uint64_t* out, bool* range) {
  *range = false;
  if (s.empty()) return false;
  std::string_view whole = s;
  int base = 10;
  if (s[0] == '0') {
    // The size test sends a bare "0x" to the last branch, where 'x' counts as digit 33 and is
    // refused in base 8.
    if (s.size() >= 3 && LowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: "010" is 8 and "08" fails. For "0" no digits are left
      // and the loop below gives 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    char l = LowerASCII(c);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (l >= 'a' && l <= 'z') {
      d = l - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, so n cannot wrap. In base 16 with digit 15, n may be at most 2^60
    // - 1. Digits after the overflow are not looked at, so the result is a range error even if one
    // of them is bad.
    if (n > (max - uint64_t(d)) / uint64_t(base)) {
      *range = true;
      return false;
    }
    n = n * uint64_t(base) + uint64_t(d);
  }
  // The loop skipped the underscores, so their places are checked now, on the text that still has
  // its prefix.
  if (underscores && !underscoreOK(whole)) return false;
  *out = n;
  return true;
}

struct Unit {
  const char* name;
  uint64_t ns;
};
// Names are compared whole, so the order of entries does not matter. The two micro signs look
// alike but differ in their bytes.
const Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at the front of s; false on overflow.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Keeps v * 10 + 9 within 64 bits; the second test then refuses values above 2^63. 2^63 itself
    // is let through because it is the magnitude of the lowest int64_t.
    if (v > (uint64_t(1) << 63) / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > (uint64_t(1) << 63)) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Digits of a fraction at the front of s: the value and its scale (10 to the
// number of digits kept). Digits beyond what fits are read and dropped.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Later digits are consumed without touching v or sc, so v / sc stays right and only precision
    // is lost.
    if (overflow) continue;
    if (v > (uint64_t(1) << 63) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > (uint64_t(1) << 63)) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

// Puts the fraction of v / 10^prec in front of out (trailing zeros, and a
// point with nothing after it, left out); returns v / 10^prec.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come out last first, and print turns on at the first nonzero one. For v = 1500 and
    // prec = 3 the digits are 0, 0, 5, so ".5" goes in front and 1 is returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void fmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<int64_t> ParseOptionInt(std::string_view s) {
  if (s.empty()) return Error::New(kParseError);
  bool neg = false;
  std::string_view m = s;
  // Only one sign is removed, so "+-5" reaches parseMagnitude with its '-' and fails as a parse
  // error.
  if (m[0] == '+') {
    m.remove_prefix(1);
  } else if (m[0] == '-') {
    neg = true;
    m.remove_prefix(1);
  }
  uint64_t u = 0;
  bool range = false;
  if (!parseMagnitude(m, &u, &range)) {
    if (range) return Error::New(kRangeError);
    return Error::New(kParseError);
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, while the same number
  // without the sign is out of range.
  const uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && u >= cutoff) return Error::New(kRangeError);
  if (neg && u > cutoff) return Error::New(kRangeError);
  // The cutoff does not fit in int64_t, so the minimum is returned directly instead of being
  // negated.
  if (neg) return u == cutoff ? std::numeric_limits<int64_t>::min() : -int64_t(u);
  return int64_t(u);
}

// Adds up pairs of number and unit, in any order and with repeats allowed. "1.5h" reads v = 1, f =
// 5 and scale = 10, giving 1 hour plus 5 tenths of an hour, or 5400 s, the same as "1h30m".
Result<std::chrono::nanoseconds> ParseOptionDuration(std::string_view s) {
  const Error bad = Error::New(kParseError);
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value that needs no unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad;
  const uint64_t limit = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return bad;
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, &v)) return bad;
    // pre and post record whether digits stood before and after the point: "1.s" and ".5s" are
    // fine, ".s" is not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return bad;
    // A unit runs up to the next digit or point. A space becomes part of it, so "1h 30m" fails on
    // the unit "h ".
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) i++;
    if (i == 0) return bad;  // missing unit
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& c : kUnits) {
      if (u == c.name) unit = &c;
    }
    if (!unit) return bad;
    // Dividing the limit first keeps the multiplication below from overflowing.
    if (v > limit / unit->ns) return bad;
    v *= unit->ns;
    if (f > 0) {
      // The cast drops what is left below a nanosecond, so "0.5ns" gives 0.
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > limit) return bad;
    }
    d += v;
    if (d > limit) return bad;
  }
  if (neg) return std::chrono::nanoseconds(d == limit ? std::numeric_limits<int64_t>::min() : -int64_t(d));
  // Without a minus sign the largest value is 2^63 - 1.
  if (d > limit - 1) return bad;
  return std::chrono::nanoseconds(int64_t(d));
}

std::string FormatOptionDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Unsigned subtraction gives the right magnitude even for the minimum, where -d would overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  std::string out;
  if (u < 1000000000ull) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ull) {
      // prec is the power of ten that makes one unit, so 1500 ns is shown as 1.5 of the unit.
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    // The text grows from right to left. For 5400 s the seconds give "0s", the remaining 90
    // minutes give "30m0s", and the last step gives "1h30m0s"; smaller parts are kept even when
    // zero.
    out = "s";
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// find() returns the first match, so a second flag of the same name could never be set.
void FlagSet::define(Flag f) {
  // Defining a name twice is a programming error of the command.
  for (const Flag& g : flags_) {
    if (g.name == f.name) {
      std::fprintf(stderr, "internal error: option -%s defined twice\n", f.name.c_str());
      std::abort();
    }
  }
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // Read before def is moved away below. Listing() leaves out defaults marked as zero.
  bool zero = def.empty();
  define({std::move(name), std::move(usage), Type::kString, std::move(def), zero, p});
}

void FlagSet::Int(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), Type::kInt, std::to_string(def), def == 0, p});
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), Type::kBool, def ? "true" : "false", !def, p});
}

void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                       std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), Type::kDuration, FormatOptionDuration(def), def.count() == 0, p});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The type alone decides how target is cast, so it must match the pointer given to define(). Text
// that does not parse leaves the target as it was.
Error FlagSet::set(Flag& f, const std::string& value) {
  switch (f.type) {
    case Type::kString:
      *static_cast<std::string*>(f.target) = value;
      return Error();
    case Type::kInt: {
      auto v = ParseOptionInt(value);
      if (!v) return v.error();
      *static_cast<int64_t*>(f.target) = *v;
      return Error();
    }
    case Type::kBool: {
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* w : kTrue) {
        if (value == w) {
          *static_cast<bool*>(f.target) = true;
          return Error();
        }
      }
      for (const char* w : kFalse) {
        if (value == w) {
          *static_cast<bool*>(f.target) = false;
          return Error();
        }
      }
      return Error::New(kParseError);
    }
    case Type::kDuration: {
      auto v = ParseOptionDuration(value);
      if (!v) return v.error();
      *static_cast<std::chrono::nanoseconds*>(f.target) = *v;
      return Error();
    }
  }
  return Error::New(kParseError);
}

// True means one option was handled and there may be more. False means stop: err is empty at the
// normal end of the options and set on failure.
bool FlagSet::parseOne(Error& err) {
  err = Error();
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  // An empty argument or a lone "-" is a plain argument and ends the options, staying in rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Error::New("bad flag syntax: " + s);
    return false;
  }
  rest_.erase(rest_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first '=', so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value
  // that still counts as given.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  Flag* f = find(name);
  if (!f) {
    // Reached only when the name is not defined, so a command may define its own "help" or "h".
    if (name == "help" || name == "h") {
      err = ErrHelp;
    } else {
      err = Error::New("flag provided but not defined: -" + name);
    }
    return false;
  }

  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as a
  // plain argument. Turning it off takes "-v=false".
  if (f->type == Type::kBool) {
    if (!hasValue) value = "true";
    Error e = set(*f, value);
    if (!e.ok()) {
      err = Error::New("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.Message());
      return false;
    }
    return true;
  }
  // The next argument is taken as it is, even with a leading dash, so "-n -5" gives n the value
  // -5.
  if (!hasValue && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    hasValue = true;
  }
  if (!hasValue) {
    err = Error::New("flag needs an argument: -" + name);
    return false;
  }
  Error e = set(*f, value);
  if (!e.ok()) {
    err = Error::New("invalid value " + Quote(value) + " for flag -" + name + ": " + e.Message());
    return false;
  }
  return true;
}

// Not all or nothing: options stored before an error keep their new values, while args_ stays
// empty. A second call starts afresh with its arguments but does not restore the defaults.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  args_.clear();
  Error err;
  while (parseOne(err)) {
  }
  if (!err.ok()) return err;
  args_ = std::move(rest_);
  rest_.clear();
  return Error();
}

std::string FlagSet::Listing() const {
  // Pointers are sorted, so the flags themselves keep the order in which they were defined.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    switch (f->type) {
      case Type::kString:
        entry += " string";
        break;
      case Type::kInt:
        entry += " int";
        break;
      case Type::kDuration:
        entry += " duration";
        break;
      case Type::kBool:
        break;
    }
    // "  -" takes three characters, so only a boolean with a one-letter name, such as "  -v", has
    // its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      // Indents the further lines of a usage text to match the first.
      if (c == '\n') entry += "    \t";
    }
    if (!f->zeroDefault) {
      entry += " (default " + (f->type == Type::kString ? Quote(f->defValue) : f->defValue) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace tolvek
