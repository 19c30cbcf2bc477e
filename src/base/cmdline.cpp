/*
 * Parses a program's argument words against a declared Command, and renders its help, version and
 * usage-error texts. A Parser walks the words once. It validates and stores each option value as
 * it meets it, and collects bare words. After the walk it assigns those words to the positional
 * specs in order, reports missing required arguments, then fills in defaults. Help and version
 * stop the walk at once and return their text, so later errors on the line are never reported.
 * ParsedArgs keeps every stored text per id, and its typed getters reread them with the same
 * strict readers, failing only through ensure.
 */
#include "base/cmdline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/assert.h"
#include "base/parse.h"

namespace tessarine::base::cmdline {
namespace {

std::string option_display(const OptionSpec& option) {
  // Errors name the long flag when there is one, else the short: an Unsigned option with long flag
  // "level" and value name N shows as "--level <N>".
  std::string out = option.long_flag.empty() ? fmt::format("-{}", option.short_flag)
                                             : fmt::format("--{}", option.long_flag);
  if (option.kind != ValueKind::Flag) out += fmt::format(" <{}>", option.value_name);
  return out;
}

// A Many positional named FILE shows as "<FILE>...".
std::string positional_display(const PositionalSpec& positional) {
  std::string out = fmt::format("<{}>", positional.value_name);
  if (positional.repeat == Repeat::Many) out += "...";
  return out;
}

// Choice names joined by ", " in declaration order, e.g. "fast, slow"; empty when there are no
// choices.
std::string choice_names(const OptionSpec& option) {
  std::string out;
  for (const ChoiceValue& choice : option.choices) {
    if (!out.empty()) out += ", ";
    out += choice.name;
  }
  return out;
}

// Text of the "[default: …] [possible values: …]" tail of a short-help entry.
std::string short_tail(const OptionSpec& option) {
  std::string out;
  if (option.default_value) out += fmt::format("[default: {}]", *option.default_value);
  // Choice options list their values even without a default; a blank separates the two brackets
  // only when both appear.
  if (option.kind == ValueKind::Choice) {
    if (!out.empty()) out += ' ';
    out += fmt::format("[possible values: {}]", choice_names(option));
  }
  return out;
}

std::string option_left_column(const OptionSpec& option) {
  // Two spaces stand in for a missing short flag so long flags line up: "-o, --out" with a short
  // flag, "    --out" without.
  std::string left = option.short_flag != 0 ? fmt::format("-{}", option.short_flag) : "  ";
  if (!option.long_flag.empty()) {
    left += option.short_flag != 0 ? ", " : "  ";
    left += fmt::format("--{}", option.long_flag);
  }
  if (option.kind != ValueKind::Flag) left += fmt::format(" <{}>", option.value_name);
  return left;
}

// Adds the blank only when both sides are non-empty, so an option with no help and no tail gets an
// empty right column.
std::string join_help(std::string_view text, std::string_view tail) {
  if (text.empty()) return std::string(tail);
  if (tail.empty()) return std::string(text);
  return fmt::format("{} {}", text, tail);
}

// option stays null for the built-in help and version rows; the long form checks it to print their
// fixed text instead of building paragraphs.
struct HelpRow {
  std::string left;
  std::string right;  // short form
  const OptionSpec* option = nullptr;
  const PositionalSpec* positional = nullptr;
};

// Declared options come first, in declaration order, then the built-in help and version rows; the
// help row's text points to the other form.
std::vector<HelpRow> help_rows(const Command& command, bool long_form) {
  std::vector<HelpRow> rows;
  for (const OptionSpec& option : command.options) {
    rows.push_back(
        {option_left_column(option), join_help(option.help, short_tail(option)), &option, nullptr});
  }
  rows.push_back(
      {"-h, --help",
       long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')",
       nullptr, nullptr});
  rows.push_back({"-V, --version", "Print version", nullptr, nullptr});
  return rows;
}

// Short form pads each left column to the widest entry; long form gives each entry its own line,
// indents its help by ten spaces and puts blank lines between entries.
std::string render_help(const Command& command, bool long_form) {
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += usage_line(command) + "\n";

  if (!command.positionals.empty()) {
    out += "\nArguments:\n";
    std::size_t width = 0;
    for (const PositionalSpec& p : command.positionals) {
      width = std::max(width, positional_display(p).size());
    }
    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
      const PositionalSpec& p = command.positionals[i];
      if (long_form) {
        if (i > 0) out += "\n";
        out += fmt::format("  {}\n", positional_display(p));
        if (!p.help.empty()) out += fmt::format("          {}\n", p.help);
      } else {
        // With displays "<IN>" and "<FILES>..." the width is 10, so "<IN>" gets six spaces of
        // padding before the two-space gap.
        out += fmt::format("  {:<{}}  {}\n", positional_display(p), width, p.help);
      }
    }
  }

  out += "\nOptions:\n";
  const std::vector<HelpRow> rows = help_rows(command, long_form);
  // The short form ends here; each row's right column already holds the help plus its default and
  // possible-values tail.
  if (!long_form) {
    std::size_t width = 0;
    for (const HelpRow& row : rows) width = std::max(width, row.left.size());
    for (const HelpRow& row : rows) {
      out += fmt::format("  {:<{}}  {}\n", row.left, width, row.right);
    }
    return out;
  }

  for (std::size_t r = 0; r < rows.size(); ++r) {
    const HelpRow& row = rows[r];
    out += fmt::format("  {}\n", row.left);
    const OptionSpec* option = row.option;
    if (option == nullptr) {
      out += fmt::format("          {}\n", row.right);
    } else {
      std::vector<std::string> paragraphs;
      // Unlike the short tail, the first paragraph holds only the help and default; possible
      // values become a paragraph of their own.
      const std::string first = join_help(
          option->help,
          option->default_value ? fmt::format("[default: {}]", *option->default_value) : "");
      if (!first.empty()) paragraphs.push_back(first);
      if (option->kind == ValueKind::Choice) {
        std::size_t width = 0;
        // The width counts the colon added to each name: for "fast" and "slow" it is 5, so their
        // help texts start in one column.
        for (const ChoiceValue& c : option->choices) width = std::max(width, c.name.size() + 1);
        std::string values = "Possible values:";
        for (const ChoiceValue& c : option->choices) {
          // A value without help is listed bare, with no colon.
          if (c.help.empty()) {
            values += fmt::format("\n          - {}", c.name);
          } else {
            values += fmt::format("\n          - {:<{}} {}", c.name + ":", width, c.help);
          }
        }
        paragraphs.push_back(values);
      }
      for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        if (p > 0) out += "\n";
        out += fmt::format("          {}\n", paragraphs[p]);
      }
    }
    // A blank line separates rows; the last row is followed by none.
    if (r + 1 < rows.size()) out += "\n";
  }
  return out;
}

// The usage-error text: message, usage line, help hint.
std::string usage_error(const Command& command, std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                     usage_line(command));
}

// Checks `value` against the option's kind; returns an error text or nothing.
std::optional<std::string> validate(const OptionSpec& option, std::string_view value) {
  switch (option.kind) {
    case ValueKind::Flag:
    case ValueKind::Text:
    case ValueKind::Path:
      return std::nullopt;
    case ValueKind::Unsigned:
      // The option's own max bounds the value: with at_most(9), "10" is rejected and the message
      // names 9.
      if (read_unsigned(value, option.max)) return std::nullopt;
      return fmt::format(
          "invalid value '{}' for '{}': expected a decimal whole number from 0 to {}", value,
          option_display(option), option.max);
    case ValueKind::Float:
      if (read_float(value)) return std::nullopt;
      return fmt::format("invalid value '{}' for '{}': expected a decimal number", value,
                         option_display(option));
    case ValueKind::Choice:
      for (const ChoiceValue& choice : option.choices) {
        // Exact, case-sensitive comparison: "Fast" does not match "fast".
        if (choice.name == value) return std::nullopt;
      }
      return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                         option_display(option), choice_names(option));
  }
  return std::nullopt;
}

// One use per parse. It borrows the Command and the argument words, which must outlive run(), and
// owns the parsed values, the bare words and the "--" state.
class Parser {
 public:
  Parser(const Command& command, std::span<const std::string> args)
      : command_(command), args_(args) {}

  ParseOutcome run() {
    // The option readers take i by reference and advance it past a value they take from the next
    // word.
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      // After "--" every word, even "-h" or "--x", is positional.
      if (only_positionals_) {
        positionals_.push_back(word);
        continue;
      }
      if (word == "--") {
        only_positionals_ = true;
        continue;
      }
      // Checked before any lookup, so help and version beat a declared option with the same flag
      // and skip the positional, required and default steps.
      if (word == "-h" || word == "--help") {
        return done(ParseOutcome::Kind::Help,
                    word == "-h" ? short_help(command_) : long_help(command_));
      }
      if (word == "-V" || word == "--version") {
        return done(ParseOutcome::Kind::Version,
                    fmt::format("{} {}\n", command_.name, command_.version));
      }
      // A lone "-" fails both size checks and is kept as a positional.
      if (word.size() >= 2 && word.starts_with("--")) {
        if (auto error = long_option(word, i)) return fail(*error);
      } else if (word.size() >= 2 && word[0] == '-') {
        if (auto error = short_option(word, i)) return fail(*error);
      } else {
        positionals_.push_back(word);
      }
    }
    // Positionals must be assigned before the required check sees them; defaults come after it, so
    // a default never satisfies a required argument.
    if (auto error = assign_positionals()) return fail(*error);
    if (auto error = check_required()) return fail(*error);
    if (auto error = apply_defaults()) return fail(*error);
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::Parsed;
    outcome.args = std::move(parsed_);
    return outcome;
  }

 private:
  ParseOutcome done(ParseOutcome::Kind kind, std::string text) {
    ParseOutcome outcome;
    outcome.kind = kind;
    outcome.output = std::move(text);
    return outcome;
  }

  // Wraps the message in the full usage-error text; print_unless_parsed returns the status 2 set
  // here.
  ParseOutcome fail(std::string_view message) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::UsageError;
    outcome.output = usage_error(command_, message);
    outcome.exit_status = 2;
    return outcome;
  }

  const OptionSpec* find_long(std::string_view name) const {
    for (const OptionSpec& option : command_.options) {
      // The empty check stops "--=x", whose name is empty, from matching an option that has no
      // long flag; the first declared match wins.
      if (!option.long_flag.empty() && option.long_flag == name) return &option;
    }
    return nullptr;
  }

  const OptionSpec* find_short(char flag) const {
    for (const OptionSpec& option : command_.options) {
      if (option.short_flag != 0 && option.short_flag == flag) return &option;
    }
    return nullptr;
  }

  // Takes the value of `option` from the next word when allowed; advances i.
  std::optional<std::string> next_value(const OptionSpec& option, std::size_t& i,
                                        std::string& value) {
    if (i + 1 < args_.size()) {
      const std::string& next = args_[i + 1];
      // A following word counts as an option only when it has at least two bytes and starts with
      // "-", so "-" alone is taken as a value; without allow_hyphen_value, "-g -3" fails here.
      const bool looks_like_option = next.size() >= 2 && next[0] == '-';
      if (!looks_like_option || option.allow_hyphen_value) {
        value = next;
        ++i;
        return std::nullopt;
      }
    }
    // Also reached when the option is the last word, as in a trailing "--out".
    return fmt::format("a value is required for '{}' but none was supplied",
                       option_display(option));
  }

  std::optional<std::string> store(const OptionSpec& option, std::string value) {
    // A Once option given twice fails even with equal values; Many options append each occurrence.
    if (option.repeat == Repeat::Once && parsed_.has(option.id)) {
      return fmt::format("the argument '{}' cannot be used multiple times", option_display(option));
    }
    // Each occurrence is validated before it is kept, so a bad value leaves parsed_ unchanged.
    if (auto error = validate(option, value)) return error;
    parsed_.add(option.id, std::move(value));
    return std::nullopt;
  }

  std::optional<std::string> long_option(const std::string& word, std::size_t& i) {
    const std::string_view body = std::string_view(word).substr(2);
    // Splits at the first "=", so "--name=a=b" gives the value "a=b"; with no "=", eq is npos and
    // name is the whole body.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* option = find_long(name);
    if (option == nullptr) return fmt::format("unexpected argument '{}' found", word);
    if (option->kind == ValueKind::Flag) {
      // A flag refuses any attached value, even an empty one as in "--verbose=".
      if (eq != std::string_view::npos) {
        return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                           body.substr(eq + 1), option_display(*option));
      }
      // Flags are stored as the text "true"; flag() checks only presence.
      return store(*option, "true");
    }
    std::string value;
    if (eq != std::string_view::npos) {
      // An attached value is taken as it is, even when empty or starting with "-", whatever
      // allow_hyphen_value says.
      value = std::string(body.substr(eq + 1));
    } else if (auto error = next_value(*option, i, value)) {
      return error;
    }
    return store(*option, std::move(value));
  }

  std::optional<std::string> short_option(const std::string& word, std::size_t& i) {
    // Only the second byte names the option, so flags cannot be bundled: with flag v, "-vq" is
    // rejected instead of being read as -v -q.
    const OptionSpec* option = find_short(word[1]);
    if (option == nullptr) return fmt::format("unexpected argument '{}' found", word);
    if (option->kind == ValueKind::Flag) {
      if (word.size() > 2) return fmt::format("unexpected argument '{}' found", word);
      return store(*option, "true");
    }
    std::string value;
    if (word.size() > 2) {
      // One "=" is dropped: "-o=x" and "-ox" both give "x", and "-o==x" gives "=x".
      value = word.substr(word[2] == '=' ? 3 : 2);
    } else if (auto error = next_value(*option, i, value)) {
      return error;
    }
    return store(*option, std::move(value));
  }

  // Hands the bare words to the specs in order. A Many spec takes all that remain, so later specs
  // get none. Running out of words leaves the remaining specs absent for check_required.
  std::optional<std::string> assign_positionals() {
    std::size_t next = 0;
    for (const PositionalSpec& positional : command_.positionals) {
      if (next >= positionals_.size()) break;
      if (positional.repeat == Repeat::Many) {
        while (next < positionals_.size()) parsed_.add(positional.id, positionals_[next++]);
      } else {
        parsed_.add(positional.id, positionals_[next++]);
      }
    }
    // Leftover words mean the specs are used up; the first leftover is reported, e.g. a third word
    // for two Once specs.
    if (next < positionals_.size()) {
      return fmt::format("unexpected argument '{}' found", positionals_[next]);
    }
    return std::nullopt;
  }

  // Collects every missing option, then every missing positional, so one message lists them all.
  std::optional<std::string> check_required() const {
    std::vector<std::string> missing;
    for (const OptionSpec& option : command_.options) {
      if (option.presence == Presence::Required && !parsed_.has(option.id)) {
        missing.push_back(option_display(option));
      }
    }
    for (const PositionalSpec& positional : command_.positionals) {
      if (positional.presence == Presence::Required && !parsed_.has(positional.id)) {
        missing.push_back(positional_display(positional));
      }
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const std::string& m : missing) message += "\n  " + m;
    return message;
  }

  std::optional<std::string> apply_defaults() {
    for (const OptionSpec& option : command_.options) {
      // Skipped once the option was given at all; a Many option given once gets no default added.
      if (parsed_.has(option.id) || !option.default_value) continue;
      // A default that does not parse is a fault of the declaration.
      ensure(!validate(option, *option.default_value).has_value(),
             "command-line default does not parse as its kind");
      // Stored like a given value, so the typed getters read it the same way.
      parsed_.add(option.id, *option.default_value);
    }
    return std::nullopt;
  }

  const Command& command_;
  std::span<const std::string> args_;
  ParsedArgs parsed_;
  // Bare words in arrival order, assigned to specs only after all words are read.
  std::vector<std::string> positionals_;
  // Set by the first "--"; a later "--" is then an ordinary positional.
  bool only_positionals_ = false;
};

}  // namespace

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  return try_parse_digits(text, max);
}

std::optional<double> read_float(std::string_view text) { return try_parse_float(text); }

bool ParsedArgs::has(std::string_view id) const { return values_.find(id) != values_.end(); }

// For Many options the last occurrence wins: "--tag a --tag b" gives "b". An absent id is an
// InternalError, not a usage error.
const std::string& ParsedArgs::text(std::string_view id) const {
  const auto it = values_.find(id);
  ensure(it != values_.end() && !it->second.empty(), "command-line argument has no value");
  return it->second.back();
}

std::optional<std::string> ParsedArgs::optional_text(std::string_view id) const {
  if (!has(id)) return std::nullopt;
  return text(id);
}

const std::vector<std::string>& ParsedArgs::texts(std::string_view id) const {
  // A static empty vector lets absent ids be returned by reference.
  static const std::vector<std::string> empty;
  const auto it = values_.find(id);
  return it == values_.end() ? empty : it->second;
}

std::uint64_t ParsedArgs::unsigned_value(std::string_view id) const {
  // Rereads with the full 64-bit range, because the option's max was already checked at parse
  // time. Fails through ensure when the id is absent or its text is not digits, as for a Text
  // option.
  const auto value = read_unsigned(text(id), std::numeric_limits<std::uint64_t>::max());
  ensure(value.has_value(), "command-line argument is not an unsigned number");
  return *value;
}

double ParsedArgs::float_value(std::string_view id) const {
  const auto value = read_float(text(id));
  ensure(value.has_value(), "command-line argument is not a number");
  return *value;
}

// Any stored value counts; the text itself is never read.
bool ParsedArgs::flag(std::string_view id) const { return has(id); }

void ParsedArgs::add(const std::string& id, std::string value) {
  // operator[] creates the list on first use; values keep their arrival order.
  values_[id].push_back(std::move(value));
}

// Shows only required options, then every positional, with optional ones bracketed, e.g. "Usage:
// tool [OPTIONS] --out <FILE> <IN> [<REST>...]".
std::string usage_line(const Command& command) {
  std::string out = fmt::format("Usage: {} [OPTIONS]", command.name);
  for (const OptionSpec& option : command.options) {
    if (option.presence == Presence::Required) out += " " + option_display(option);
  }
  for (const PositionalSpec& p : command.positionals) {
    out += p.presence == Presence::Required ? " " + positional_display(p)
                                            : " [" + positional_display(p) + "]";
  }
  return out;
}

std::string short_help(const Command& command) { return render_help(command, false); }

std::string long_help(const Command& command) { return render_help(command, true); }

ParseOutcome parse(const Command& command, std::span<const std::string> args) {
  return Parser(command, args).run();
}

std::vector<std::string> arguments_of(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, so an argc of 0 or 1 gives an empty list.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<int> print_unless_parsed(const ParseOutcome& outcome, std::FILE* out,
                                       std::FILE* err) {
  // Help and version go to out with status 0; usage errors go to err with the outcome's own
  // status.
  switch (outcome.kind) {
    case ParseOutcome::Kind::Parsed:
      return std::nullopt;
    case ParseOutcome::Kind::Help:
    case ParseOutcome::Kind::Version:
      std::fputs(outcome.output.c_str(), out);
      std::fflush(out);
      return 0;
    case ParseOutcome::Kind::UsageError:
      std::fputs(outcome.output.c_str(), err);
      std::fflush(err);
      return outcome.exit_status;
  }
  return 2;
}

}  // namespace tessarine::base::cmdline
