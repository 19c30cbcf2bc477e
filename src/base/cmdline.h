// A small table-driven command-line parser shared by both programs.
//
// A program declares its command once (`Command`: name, version, about text,
// options in help order, positional arguments) and gets back the validated
// value texts per argument id. Values are checked for their kind at parse
// time; typed getters on `ParsedArgs` then read them without failing.
//
// Grammar:
//   --long VALUE, --long=VALUE, -s VALUE, -sVALUE   options with a value
//   --long, -s                                      flags (no value)
//   --                                              everything after is positional
//   anything else                                   positional
// A separate word that begins with "-" (and is not "-" alone) is read as an
// option, not as the value of the option before it, unless that option is
// declared `allow_hyphen_value` (so `-g -3` gives the level "-3").
// -h/--help, -V/--version are built in: the short help lists value names, the
// long help also the help text of each value.
//
// Numbers are strict decimal texts: unsigned integers are digits only (no sign,
// no blanks, no hex, no leading "+"), at most `max`; floats are an optional
// sign, digits with an optional point and exponent, or the words inf,
// infinity, nan in any letter case — nothing else (no hex, no blanks).
//
// Help, version and usage errors are no arguments: `print_unless_parsed`
// prints help and version on standard output (status 0) and usage errors,
// with the usage line and a help hint, on standard error (status 2), and
// hands the status back; the program's `main` ends with it. `parse` is the
// pure form for tests. The parser's own texts are English. Thread safety:
// pure functions over their arguments; the printer writes to its streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::base::cmdline {

enum class ValueKind {
  Flag,      // takes no value; present or not
  Text,      // any text
  Path,      // any text, a file-system path
  Unsigned,  // strict decimal unsigned integer up to `max`
  Float,     // strict decimal 64-bit float
  Choice,    // one of `choices`, compared exactly (case-sensitive)
};

// One possible value of a Choice option; `help` appears only in the long help.
struct ChoiceValue {
  std::string name;
  std::string help;
};

enum class Presence { Optional, Required };
enum class Repeat { Once, Many };

struct OptionSpec {
  std::string id;          // key in ParsedArgs
  char short_flag = 0;     // 0: none
  std::string long_flag;   // without "--"; empty: none
  std::string value_name;  // shown as <VALUE_NAME>; empty for flags
  ValueKind kind = ValueKind::Text;
  std::optional<std::string> default_value;  // parsed like a given value
  Presence presence = Presence::Optional;
  Repeat repeat = Repeat::Once;  // Many: every occurrence is kept
  std::string help;
  std::vector<ChoiceValue> choices;                               // for Choice, in help order
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();  // for Unsigned
  bool allow_hyphen_value = false;  // the next word is the value even if it starts with "-"

  // Fluent setters for declaration tables.
  OptionSpec& defaults_to(std::string value) {
    default_value = std::move(value);
    return *this;
  }
  OptionSpec& required() {
    presence = Presence::Required;
    return *this;
  }
  OptionSpec& repeatable() {
    repeat = Repeat::Many;
    return *this;
  }
  OptionSpec& described(std::string text) {
    help = std::move(text);
    return *this;
  }
  OptionSpec& one_of(std::vector<ChoiceValue> values) {
    choices = std::move(values);
    return *this;
  }
  OptionSpec& at_most(std::uint64_t limit) {
    max = limit;
    return *this;
  }
  OptionSpec& hyphen_values() {
    allow_hyphen_value = true;
    return *this;
  }
};

// An option declaration; refine it with the fluent setters above.
inline OptionSpec make_option(std::string id, char short_flag, std::string long_flag,
                              std::string value_name, ValueKind kind) {
  OptionSpec option;
  option.id = std::move(id);
  option.short_flag = short_flag;
  option.long_flag = std::move(long_flag);
  option.value_name = std::move(value_name);
  option.kind = kind;
  return option;
}

struct PositionalSpec {
  std::string id;
  std::string value_name;
  Presence presence = Presence::Required;
  Repeat repeat = Repeat::Once;  // Many: takes all remaining positionals (at least one if Required)
  std::string help;
};

struct Command {
  std::string name;
  std::string version;
  std::string about;
  std::vector<PositionalSpec> positionals;  // in order
  std::vector<OptionSpec> options;          // in help order
};

// The validated value texts of one parse; defaults are filled in.
class ParsedArgs {
 public:
  bool has(std::string_view id) const;
  // The value (the last one for Many); InternalError when absent.
  const std::string& text(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  const std::vector<std::string>& texts(std::string_view id) const;  // empty when absent
  std::uint64_t unsigned_value(std::string_view id) const;
  double float_value(std::string_view id) const;
  bool flag(std::string_view id) const;

  void add(const std::string& id, std::string value);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct ParseOutcome {
  enum class Kind { Parsed, Help, Version, UsageError };
  Kind kind = Kind::Parsed;
  ParsedArgs args;      // only for Parsed
  std::string output;   // help or version text for stdout, or the full usage-error text for stderr
  int exit_status = 0;  // 0 for Parsed/Help/Version, 2 for UsageError
};

// `args` without the program name.
ParseOutcome parse(const Command& command, std::span<const std::string> args);

// The words of a program's command line after its name (argv[1] …).
std::vector<std::string> arguments_of(int argc, const char* const* argv);

// Nothing for a successful parse. Otherwise prints the outcome's text (help
// or version to `out`, a usage error to `err`, each flushed) and returns the
// exit status the program ends with: 0 or 2.
std::optional<int> print_unless_parsed(const ParseOutcome& outcome, std::FILE* out = stdout,
                                       std::FILE* err = stderr);

// The help texts (exposed for tests).
std::string usage_line(const Command& command);
std::string short_help(const Command& command);
std::string long_help(const Command& command);

// Strict number readers used by the parser (exposed for tests and reuse).
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);
std::optional<double> read_float(std::string_view text);

}  // namespace tessarine::base::cmdline
