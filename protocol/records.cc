#include "protocol/records.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>

#include <boost/json/basic_parser_impl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/json.h"
#include "base/text.h"
#include "protocol/path.h"
#include "protocol/records_internal.h"

namespace tolvek::protocol {

const Error ErrMalformedRecord = Error::New("protocol: malformed record");

void PutPosition(uint8_t* buf, uint8_t type, uint32_t index, uint64_t value) {
  buf[0] = type;
  for (int i = 0; i < 4; i++) buf[1 + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) buf[5 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

Result<PositionBody> Position(ByteView body) {
  if (body.size() < kPositionBodySize) return ErrMalformedRecord;
  PositionBody p;
  for (int i = 0; i < 4; i++) p.index = (p.index << 8) | body[i];
  for (int i = 0; i < 8; i++) p.value = (p.value << 8) | body[4 + i];
  if (p.value > kMaxPositionValue) return ErrMalformedRecord;
  p.rest = body.subspan(kPositionBodySize);
  return p;
}

namespace {

EVP_MD* fetchSHA256() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) ERR_clear_error();
  return md;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Digest SHA256(ByteView data) {
  static EVP_MD* const md = fetchSHA256();
  Digest d{};
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), d.data(), &len, md, nullptr) != 1 ||
      len != d.size()) {
    std::fprintf(stderr, "protocol: internal error: SHA-256 is not available\n");
    std::abort();
  }
  return d;
}

int64_t Manifest::TotalSize() const {
  // Sizes of a parsed manifest sum to at most 2^63 - 1; any other manifest is
  // summed with wrap-around instead of undefined overflow.
  uint64_t sum = 0;
  for (const auto& f : Files) sum += static_cast<uint64_t>(f.Size);
  return static_cast<int64_t>(sum);
}

Result<std::string> Manifest::Encode() const {
  size_t estimate = 32 + ID.size();
  for (const auto& f : Files) estimate += 48 + f.Name.size() + f.Type.size();
  std::string out;
  out.reserve(estimate);
  out += "{\"v\":1,\"id\":";
  AppendJsonString(out, ID);
  out += ",\"files\":[";
  bool first = true;
  for (const auto& f : Files) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    AppendJsonString(out, f.Name);
    out += ",\"size\":";
    appendInt(out, f.Size);
    if (!f.Type.empty()) {
      out += ",\"type\":";
      AppendJsonString(out, f.Type);
    }
    if (f.Modified != 0) {
      out += ",\"mtime\":";
      appendInt(out, f.Modified);
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

namespace {

namespace json = boost::json;

// Binds a manifest while Boost.JSON reads it, without building a document:
// memory stays proportional to the fields kept, whatever else the bytes hold.
// The binding is lenient in the program's usual way: member names match in
// any ASCII case, a repeated member's later value counts, null sets the zero
// value, unknown members are skipped whatever they hold. A value of the wrong
// type, or a number that is not an integer in int64 range, stops the parse.
class ManifestHandler {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  Manifest manifest;
  size_t fileCount = 0;  // entries of the last "files" array, kept or not

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skip_) return ++skip_, true;
    switch (where_) {
      case Where::kStart:
        where_ = Where::kTop;
        return true;
      case Where::kFiles:
        beginEntry();
        where_ = Where::kEntry;
        return true;
      case Where::kTop:
      case Where::kEntry:
        if (take() == Field::kOther) return skip_ = 1, true;
        return fail(ec);
      case Where::kDone:
        break;
    }
    return fail(ec);
  }

  bool on_object_end(size_t, json::error_code&) {
    if (skip_) return --skip_, true;
    where_ = where_ == Where::kEntry ? Where::kFiles : Where::kDone;
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_) return ++skip_, true;
    if (where_ != Where::kTop && where_ != Where::kEntry) return fail(ec);
    Field f = take();
    if (f == Field::kOther) return skip_ = 1, true;
    if (f != Field::kFiles) return fail(ec);
    manifest.Files.clear();
    fileCount = 0;
    where_ = Where::kFiles;
    return true;
  }

  bool on_array_end(size_t, json::error_code&) {
    if (skip_) return --skip_, true;
    where_ = Where::kTop;
    return true;
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (!skip_) keyAppend(s);
    return true;
  }

  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (skip_) return true;
    keyAppend(s);
    pending_ = where_ == Where::kTop ? topField() : entryField();
    keyLen_ = 0;
    return true;
  }

  bool on_string_part(json::string_view s, size_t n, json::error_code& ec) {
    return string(s, n, ec);
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    bool ok = string(s, n, ec);
    target_ = nullptr;
    return ok;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(int64_t v, json::string_view, json::error_code& ec) { return integer(v, ec); }

  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) {
    // Boost.JSON reports only values above INT64_MAX this way.
    return scalar(ec);
  }

  bool on_double(double, json::string_view text, json::error_code& ec) {
    // Minus zero is an integer written with a sign; every other number that
    // comes here has a fraction, an exponent or too many digits.
    if (text == "-0") return integer(0, ec);
    return scalar(ec);
  }

  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }

  bool on_null(json::error_code& ec) {
    if (skip_) return true;
    switch (where_) {
      case Where::kFiles:
        beginEntry();
        return true;
      case Where::kTop:
      case Where::kEntry:
        break;
      default:
        return fail(ec);
    }
    switch (take()) {
      case Field::kVersion: manifest.Version = 0; break;
      case Field::kID: manifest.ID.clear(); break;
      case Field::kFiles: manifest.Files.clear(), fileCount = 0; break;
      case Field::kName: entry_->Name.clear(); break;
      case Field::kSize: entry_->Size = 0; break;
      case Field::kType: entry_->Type.clear(); break;
      case Field::kModified: entry_->Modified = 0; break;
      case Field::kOther: break;
      case Field::kNone: return fail(ec);
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

 private:
  enum class Where { kStart, kTop, kFiles, kEntry, kDone };
  enum class Field { kNone, kOther, kVersion, kID, kFiles, kName, kSize, kType, kModified };

  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  Field take() {
    Field f = pending_;
    pending_ = Field::kNone;
    return f;
  }

  void beginEntry() {
    fileCount++;
    if (fileCount <= kMaxFiles) {
      manifest.Files.emplace_back();
      entry_ = &manifest.Files.back();
    } else {
      // Past the limit the entries are still read and type-checked, but not
      // kept: the manifest is refused unless a later "files" replaces them.
      scratch_ = FileEntry();
      entry_ = &scratch_;
    }
  }

  // Member names are matched on their first few bytes; a longer name is
  // none of the fields.
  void keyAppend(json::string_view s) {
    for (char c : s) {
      if (keyLen_ < sizeof key_) {
        key_[keyLen_] = LowerASCII(c);
      }
      keyLen_++;
    }
  }
  std::string_view key() const {
    return keyLen_ <= sizeof key_ ? std::string_view(key_, keyLen_) : std::string_view();
  }
  Field topField() const {
    std::string_view k = key();
    if (k == "v") return Field::kVersion;
    if (k == "id") return Field::kID;
    if (k == "files") return Field::kFiles;
    return Field::kOther;
  }
  Field entryField() const {
    std::string_view k = key();
    if (k == "name") return Field::kName;
    if (k == "size") return Field::kSize;
    if (k == "type") return Field::kType;
    if (k == "mtime") return Field::kModified;
    return Field::kOther;
  }

  bool string(json::string_view s, size_t n, json::error_code& ec) {
    if (skip_) return true;
    if (!target_) {
      // First piece of this string: find what it is for.
      if (where_ != Where::kTop && where_ != Where::kEntry) return fail(ec);
      switch (take()) {
        case Field::kID: target_ = &manifest.ID; break;
        case Field::kName: target_ = &entry_->Name; break;
        case Field::kType: target_ = &entry_->Type; break;
        case Field::kOther: target_ = &discard_; break;
        default: return fail(ec);
      }
      target_->clear();
    }
    // Only the kept fields grow; an ignored string is dropped piece by piece.
    if (target_ == &discard_) return true;
    if (n == s.size()) target_->clear();
    target_->append(s.data(), s.size());
    return true;
  }

  bool integer(int64_t v, json::error_code& ec) {
    if (skip_) return true;
    if (where_ != Where::kTop && where_ != Where::kEntry) return fail(ec);
    switch (take()) {
      case Field::kVersion: manifest.Version = v; return true;
      case Field::kSize: entry_->Size = v; return true;
      case Field::kModified: entry_->Modified = v; return true;
      case Field::kOther: return true;
      default: return fail(ec);
    }
  }

  // A value that fits no field: fine only for an ignored member.
  bool scalar(json::error_code& ec) {
    if (skip_) return true;
    if ((where_ == Where::kTop || where_ == Where::kEntry) && take() == Field::kOther) return true;
    return fail(ec);
  }

  Where where_ = Where::kStart;
  Field pending_ = Field::kNone;
  size_t skip_ = 0;  // nesting depth inside an ignored value
  char key_[8] = {};
  size_t keyLen_ = 0;
  FileEntry* entry_ = nullptr;
  FileEntry scratch_;
  std::string* target_ = nullptr;
  std::string discard_;
};

// Unknown members may nest deeply; the parser's own stack bounds the cost.
constexpr size_t kMaxDepth = 10000;

bool bind(ByteView data, Manifest& out) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  json::basic_parser<ManifestHandler> p(opt);
  // The smallest useful entry takes more than 20 bytes; the reserve never
  // exceeds the entry limit.
  p.handler().manifest.Files.reserve(std::min(kMaxFiles, data.size() / 20 + 1));
  json::error_code ec;
  const char* text = reinterpret_cast<const char*>(data.data());
  size_t n = p.write_some(false, text, data.size(), ec);
  if (ec || !p.done()) return false;
  // Only white space may follow the object.
  for (size_t i = n; i < data.size(); i++) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  ManifestHandler& h = p.handler();
  if (h.fileCount > kMaxFiles) return false;
  out = std::move(h.manifest);
  return true;
}

}  // namespace

namespace internal {

// A table of entry indices sized for the entry count finds duplicates in
// linear time; should the names crowd into few slots (names chosen against
// the hash), the probing gives up after a budget and sorting decides
// instead, so the check is never quadratic.
bool HasDuplicateName(const std::vector<FileEntry>& files, size_t (*hashName)(std::string_view)) {
  const size_t n = files.size();
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> slots(cap, kEmpty);
  size_t budget = 16 * n + 64;
  for (size_t i = 0; i < n; i++) {
    std::string_view name = files[i].Name;
    size_t h = hashName(name) & (cap - 1);
    while (slots[h] != kEmpty) {
      if (files[slots[h]].Name == name) return true;
      if (budget-- == 0) goto sorted;
      h = (h + 1) & (cap - 1);
    }
    slots[h] = static_cast<uint32_t>(i);
  }
  return false;
sorted:
  std::vector<std::string_view> names;
  names.reserve(n);
  for (const auto& f : files) names.push_back(f.Name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

size_t HashName(std::string_view name) { return std::hash<std::string_view>()(name); }

}  // namespace internal

Result<ParsedManifest> ParseManifest(ByteView data) {
  if (data.size() > kMaxManifestSize) return ErrMalformedRecord;
  ParsedManifest pm;
  Manifest& m = pm.manifest;
  if (!bind(data, m)) return ErrMalformedRecord;
  if (m.Version != 1) return ErrMalformedRecord;
  if (m.ID.empty() || m.ID.size() > kMaxIDSize) return ErrMalformedRecord;
  if (m.Files.empty() || m.Files.size() > kMaxFiles) return ErrMalformedRecord;

  int64_t sum = 0;
  std::string clean;
  for (FileEntry& f : m.Files) {
    if (!CleanPathTo(f.Name, clean).ok()) return ErrMalformedRecord;
    if (f.Size < 0 || f.Size > INT64_MAX - sum) return ErrMalformedRecord;
    if (clean != f.Name) f.Name.swap(clean);
    sum += f.Size;
  }
  if (internal::HasDuplicateName(m.Files, internal::HashName)) return ErrMalformedRecord;
  pm.digest = SHA256(data);
  return pm;
}

}  // namespace tolvek::protocol
