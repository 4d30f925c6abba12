// The option parser of the programs: tolvek-cli's commands and
// tolvek-server read their command lines with it.
//
// Syntax: options come first; parsing stops at the first argument that does
// not begin with "-" or is "-" alone, and "--" ends the options and is
// dropped. An option is "-name" or "--name"; a value follows after "=" or as
// the next argument, except for switches, which take a value only after "="
// (1 t T TRUE true True / 0 f F FALSE false False). Integers are decimal, or
// with the prefixes 0x, 0o, 0b or a leading 0 for octal; durations are like
// 300ms, 1.5h or 2h45m, with an optional sign. A later value wins. "-h" and
// "-help" (with one or two dashes) are the help request, unless the set
// defines an option of that name.
//
// Failures carry the parser's own message ("flag provided but not defined:
// -x", ...); the parser never prints and never ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvek {

// The help request: "-h", "-help", "--h" or "--help" on a command line
// whose set defines no option of that name. Tested by identity.
extern const Error ErrHelp;

// Parses an integer the way option values are read. Failures are
// "parse error" or "value out of range".
Result<int64_t> ParseOptionInt(std::string_view s);
// Parses a duration such as "1h30m", "1.5s" or "-1h"; "0" alone is zero.
// Every failure, also an overflow, is "parse error".
Result<std::chrono::nanoseconds> ParseOptionDuration(std::string_view s);
// The duration as the option listing shows a default: "1h30m0s", "1.5s",
// "250ms", "0s".
std::string FormatOptionDuration(std::chrono::nanoseconds d);

// The options of one command. Each option is bound to a variable of the
// caller, which receives the default at definition and every parsed value;
// the variables must outlive Parse (not the set: the listing reads only the
// set itself).
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  void Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses the arguments: success, ErrHelp, or an error with the parser's
  // message. After success Args() holds the operands.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The option listing, alphabetical by name, one entry per option.
  std::string Listing() const;

 private:
  enum class Type { kString, kInt, kBool, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Type type;
    std::string defValue;  // the default as text
    bool zeroDefault;      // the default is the type's empty value
    void* target;
  };
  void define(Flag f);
  Flag* find(std::string_view name);
  // One option from the front of rest_: true when one was consumed; false
  // with err set on failure, or with err empty when the options ended.
  bool parseOne(Error& err);
  static Error set(Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;  // in definition order
  std::vector<std::string> rest_;
  std::vector<std::string> args_;
};

}  // namespace tolvek
