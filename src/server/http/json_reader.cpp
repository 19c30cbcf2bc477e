/*
 * A strict JSON reader. A JsonCursor walks a position through one text, and callers pull one value
 * at a time: they peek its kind from the first character, then call the matching read method or
 * step through a container. Objects go through begin_object, then next_key and read_colon for each
 * member. Arrays go through begin_array and next_element. The begin methods count nesting depth
 * against kMaxDepth. Every failure throws base::Error with the line and column of the cursor's
 * position. The free functions on top turn values into typed fields and word their type errors by
 * what was found and what was expected.
 */
#include "server/http/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/error.h"
#include "io/utf8.h"

namespace tessarine::server {
namespace {

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit; read_hex4 turns that into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  out += io::encode_utf8(std::u32string_view(&c, 1));
}

// A double as a type-error message shows it: always with a decimal point or an
// exponent, so that 64.0 does not read like the integer 64.
std::string float_shown(double value) {
  // fmt's "{}" gives the shortest text that reads back as the same double, so 64.0 prints as "64"
  // and becomes "64.0" below.
  std::string text = fmt::format("{}", value);
  // The 'n' catches "inf" and "nan", and 'e' catches forms like "1e+300", so neither gets ".0"
  // appended.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The decimal exponent of the leading digit of a finite number's text
// ("123.4" → 3, "0.05" → -1, "5e3" → 4), saturated far beyond the double
// range. Tells an overflow from an underflow when the conversion refuses the
// number as out of range.
long long decimal_magnitude(std::string_view token) {
  // The token comes from read_number, so it is non-empty and its exponent, if any, has at least
  // one digit; the loops below trust that.
  std::size_t i = (token.front() == '-') ? 1 : 0;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool nonzero_seen = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++integer_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (nonzero_seen) continue;
      if (token[i] == '0') {
        ++leading_fraction_zeros;
      } else {
        nonzero_seen = true;
      }
    }
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Once the exponent passes 10^9 it stops growing, so a thousand-digit exponent cannot
      // overflow long long and the sign still tells overflow from underflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Leading zeros are skipped either way: for "0.05", integer_digits stays 0, one leading fraction
  // zero gives base -1, and the result is -1.
  const long long base = integer_digits > 0 ? integer_digits : -leading_fraction_zeros;
  return base + exponent;
}

}  // namespace

void JsonCursor::skip_whitespace() {
  while (!at_end() && is_json_whitespace(text_[pos_])) ++pos_;
}

void JsonCursor::fail(std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw base::Error(fmt::format("{} at line {} column {}", message, line, pos_ - line_start));
}

// Steps over the offending character first, so the reported column lies just past it.
void JsonCursor::fail_at_next(std::string_view message) {
  if (!at_end()) ++pos_;
  fail(message);
}

// Reports at the end of the text, after the last line's final column.
void JsonCursor::fail_at_end(std::string_view message) {
  pos_ = text_.size();
  fail(message);
}

void JsonCursor::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

// Only skips whitespace and classifies by the first character; the read method then checks the
// rest, so "nul" peeks as Null and fails in read_null.
JsonCursor::Kind JsonCursor::peek_kind() {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing a value");
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      fail_at_next("expected value");
  }
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
char32_t JsonCursor::read_hex4() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail_at_end("EOF while parsing a string");
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) fail_at_next("invalid escape");
    ++pos_;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Raw bytes of 0x20 and above, non-ASCII ones included, are copied unchecked in runs; UTF-8
// validity is left to check_utf8.
std::string JsonCursor::read_string() {
  skip_whitespace();
  if (at_end() || text_[pos_] != '"') fail_at_next("expected value");
  ++pos_;
  std::string out;
  while (true) {
    const std::size_t run_start = pos_;
    while (!at_end() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    out.append(text_.substr(run_start, pos_ - run_start));
    // A control character ends the run without being consumed; the next step reads it and, since
    // it is neither a quote nor a backslash, fails.
    if (at_end()) fail_at_end("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (at_end()) fail_at_end("EOF while parsing a string");
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t code = read_hex4();
        // A low surrogate may only follow a high one, never stand first.
        if (code >= 0xDC00 && code <= 0xDFFF) fail("lone surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in hex escape");
          pos_ += 2;
          const char32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Follows the JSON number grammar before converting. The grammar is an optional minus, then 0 or
// digits with no leading zero, then an optional fraction, then an optional signed exponent. "-"
// alone, "1." and "1e" all fail in digits().
JsonCursor::Number JsonCursor::read_number() {
  skip_whitespace();
  const std::size_t start = pos_;
  const bool negative = !at_end() && text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    if (at_end()) fail_at_end("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_at_next("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  if (at_end()) fail_at_end("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by more digits: "01" fails with the column just past the
    // 1.
    if (!at_end() && is_digit(text_[pos_])) fail_at_next("invalid number");
  } else {
    digits();
  }
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    digits();
    is_float = true;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    digits();
    is_float = true;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  Number number;
  // Plain integers are tried as 64-bit values first: non-negative ones as unsigned, negative ones
  // as negative_value. Too large a value, such as 18446744073709551616 (2^64), falls through to
  // the double below.
  if (!is_float) {
    if (!negative) {
      const auto [end, ec] = std::from_chars(first, last, number.unsigned_value);
      if (ec == std::errc() && end == last) return number;
    } else {
      const auto [end, ec] = std::from_chars(first, last, number.negative_value);
      if (ec == std::errc() && end == last) {
        number.form = Number::Form::Negative;
        return number;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits are doubles.
  number.form = Number::Form::Float;
  const auto [end, ec] = std::from_chars(first, last, number.float_value);
  // from_chars refuses both overflow and underflow the same way, so the magnitude decides between
  // them. "1e400" has magnitude 401 and fails, while "1e-400" has -399 and becomes a zero with the
  // token's sign.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(token) > 0) fail("number out of range");
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != last) {
    fail("invalid number");
  }
  return number;
}

// Picks the word by its first character, then checks each letter: "tru" at the end of the text is
// an EOF error and "trux" is "invalid literal".
bool JsonCursor::read_bool() {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing a value");
  for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
    if (text_[pos_] != word.front()) continue;
    for (const char expected : word) {
      if (at_end()) fail_at_end("EOF while parsing a value");
      if (text_[pos_] != expected) fail_at_next("invalid literal");
      ++pos_;
    }
    return word == "true";
  }
  fail_at_next("expected value");
}

void JsonCursor::read_null() {
  skip_whitespace();
  for (const char expected : std::string_view("null")) {
    if (at_end()) fail_at_end("EOF while parsing a value");
    if (text_[pos_] != expected) fail_at_next("invalid literal");
    ++pos_;
  }
}

// Reads and discards one value of any kind, checking it as strictly as the typed reads do; nesting
// goes through begin_array and begin_object, so the depth limit bounds this recursion.
void JsonCursor::skip_value() {
  switch (peek_kind()) {
    case Kind::Null:
      read_null();
      return;
    case Kind::Bool:
      read_bool();
      return;
    case Kind::Number:
      read_number();
      return;
    case Kind::String:
      read_string();
      return;
    case Kind::Array:
      begin_array();
      for (std::size_t n = 0; next_element(n); ++n) skip_value();
      return;
    case Kind::Object:
      begin_object();
      for (std::size_t n = 0; next_key(n); ++n) {
        read_colon();
        skip_value();
      }
      return;
  }
}

void JsonCursor::begin_object() {
  skip_whitespace();
  if (at_end() || text_[pos_] != '{') fail_at_next("expected value");
  ++pos_;
  enter();
}

// members_read says whether a comma must come first. On '}', this consumes it, leaves the depth
// level and returns nothing. Otherwise it returns the key, and the caller must then call
// read_colon and read the value.
std::optional<std::string> JsonCursor::next_key(std::size_t members_read) {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    leave();
    return std::nullopt;
  }
  if (members_read > 0) {
    if (text_[pos_] != ',') fail_at_next("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing an object");
    // A comma directly before '}' is refused, not read as the end.
    if (text_[pos_] == '}') fail_at_next("trailing comma");
  }
  if (text_[pos_] != '"') fail_at_next("key must be a string");
  return read_string();
}

void JsonCursor::read_colon() {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing an object");
  if (text_[pos_] != ':') fail_at_next("expected `:`");
  ++pos_;
}

void JsonCursor::begin_array() {
  skip_whitespace();
  if (at_end() || text_[pos_] != '[') fail_at_next("expected value");
  ++pos_;
  enter();
}

// Same protocol as next_key, but nothing is read: true means an element starts here and the caller
// must read or skip it.
bool JsonCursor::next_element(std::size_t elements_read) {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (elements_read > 0) {
    if (text_[pos_] != ',') fail_at_next("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing a list");
    if (text_[pos_] == ']') fail_at_next("trailing comma");
  }
  return true;
}

// Whitespace alone may follow the top-level value.
void JsonCursor::expect_end() {
  skip_whitespace();
  if (!at_end()) fail_at_next("trailing characters");
}

// Consumes a scalar to quote it in the message; for an array or object it only steps past the
// opening bracket, so the column lands just after it. Always throws.
void JsonCursor::invalid_type(std::string_view expected) {
  std::string what;
  switch (peek_kind()) {
    case Kind::Null:
      read_null();
      what = "null";
      break;
    case Kind::Bool:
      what = fmt::format("boolean `{}`", read_bool());
      break;
    case Kind::Number: {
      const Number number = read_number();
      switch (number.form) {
        case Number::Form::Unsigned:
          what = fmt::format("integer `{}`", number.unsigned_value);
          break;
        case Number::Form::Negative:
          what = fmt::format("integer `{}`", number.negative_value);
          break;
        case Number::Form::Float:
          what = fmt::format("floating point `{}`", float_shown(number.float_value));
          break;
      }
      break;
    }
    case Kind::String:
      what = fmt::format("string \"{}\"", read_string());
      break;
    case Kind::Array:
      ++pos_;
      what = "sequence";
      break;
    case Kind::Object:
      ++pos_;
      what = "map";
      break;
  }
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

std::string read_text(JsonCursor& in) {
  if (in.peek_kind() != JsonCursor::Kind::String) in.invalid_type("a string");
  return in.read_string();
}

namespace {

// An unsigned integer field of at most `max`.
std::uint64_t read_unsigned(JsonCursor& in, std::uint64_t max, std::string_view expected) {
  // Negative integers fail as invalid values and fractions as invalid types. For u32, 4294967296
  // gives "invalid value: integer `4294967296`, expected u32", and 1.5 gives "invalid type:
  // floating point `1.5`, expected u32".
  if (in.peek_kind() != JsonCursor::Kind::Number) in.invalid_type(expected);
  const JsonCursor::Number number = in.read_number();
  switch (number.form) {
    case JsonCursor::Number::Form::Unsigned:
      if (number.unsigned_value > max) {
        in.fail(fmt::format("invalid value: integer `{}`, expected {}", number.unsigned_value,
                            expected));
      }
      return number.unsigned_value;
    case JsonCursor::Number::Form::Negative:
      in.fail(
          fmt::format("invalid value: integer `{}`, expected {}", number.negative_value, expected));
    case JsonCursor::Number::Form::Float:
      break;
  }
  in.fail(fmt::format("invalid type: floating point `{}`, expected {}",
                      float_shown(number.float_value), expected));
}

}  // namespace

std::uint32_t read_u32(JsonCursor& in) {
  return static_cast<std::uint32_t>(
      read_unsigned(in, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(JsonCursor& in) {
  return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Any JSON number is accepted; integers are converted, so those above 2^53 may round to the
// nearest double.
double read_f64(JsonCursor& in) {
  if (in.peek_kind() != JsonCursor::Kind::Number) in.invalid_type("f64");
  const JsonCursor::Number number = in.read_number();
  switch (number.form) {
    case JsonCursor::Number::Form::Unsigned:
      return static_cast<double>(number.unsigned_value);
    case JsonCursor::Number::Form::Negative:
      return static_cast<double>(number.negative_value);
    case JsonCursor::Number::Form::Float:
      break;
  }
  return number.float_value;
}

bool read_flag(JsonCursor& in) {
  if (in.peek_kind() != JsonCursor::Kind::Bool) in.invalid_type("a boolean");
  return in.read_bool();
}

std::vector<std::string> read_text_list(JsonCursor& in) {
  if (in.peek_kind() != JsonCursor::Kind::Array) in.invalid_type("a sequence");
  in.begin_array();
  std::vector<std::string> texts;
  for (std::size_t n = 0; in.next_element(n); ++n) texts.push_back(read_text(in));
  return texts;
}

// Accepts a variant as a bare string "name" or as a one-member object {"name": null}, and returns
// its index in `names`.
std::size_t read_variant(JsonCursor& in, std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    std::string listed;
    for (const std::string_view known : names) {
      // Names are back-quoted and joined with commas: for a and b, this gives "`a`, `b`".
      listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", known);
    }
    in.fail(fmt::format("unknown variant `{}`, expected one of {}", name, listed));
  };
  switch (in.peek_kind()) {
    case JsonCursor::Kind::String:
      return find(in.read_string());
    case JsonCursor::Kind::Object: {
      in.begin_object();
      const std::optional<std::string> key = in.next_key(0);
      // An empty object {} has no key to name a variant.
      if (!key) in.fail("invalid type: map, expected variant identifier");
      const std::size_t index = find(*key);
      in.read_colon();
      if (in.peek_kind() != JsonCursor::Kind::Null) in.invalid_type("unit variant");
      in.read_null();
      // A second member gives "invalid length 2"; a closing brace ends the object and leaves its
      // depth level.
      if (in.next_key(1)) in.fail("invalid length 2, expected map with a single key");
      return index;
    }
    default:
      in.invalid_type("variant identifier");
  }
}

// Object form: keys are matched to fields by name, unknown keys are skipped with their values, and
// a repeated known key fails. A required field that never appeared fails after the closing brace.
// Array form, when allowed, fills fields by position.
void read_record_fields(JsonCursor& in, std::string_view expected,
                        std::span<const FieldInfo> fields, ArrayForm array_form,
                        const std::function<void(std::size_t)>& read_field) {
  const JsonCursor::Kind kind = in.peek_kind();
  if (kind == JsonCursor::Kind::Object) {
    in.begin_object();
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t n = 0;; ++n) {
      const std::optional<std::string> key = in.next_key(n);
      if (!key) break;
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != *key) ++index;
      if (index == fields.size()) {
        in.read_colon();
        in.skip_value();
        continue;
      }
      // Checked before the colon and value are read, so the error points at the repeated key.
      if (seen[index]) in.fail(fmt::format("duplicate field `{}`", *key));
      in.read_colon();
      read_field(index);
      seen[index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == FieldPresence::Required) {
        in.fail(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return;
  }
  if (kind == JsonCursor::Kind::Array && array_form == ArrayForm::Accepted) {
    in.begin_array();
    std::size_t count = 0;
    for (; in.next_element(count); ++count) {
      // Extra elements are still read through, so the length error below reports the full count.
      if (count < fields.size()) {
        read_field(count);
      } else {
        in.skip_value();
      }
    }
    // With three fields, the last optional: [1,2] passes; [1,2,3,4] fails with "invalid length 4,
    // … with 3 elements"; [1] fails because the second field is required.
    bool complete = count <= fields.size();
    for (std::size_t i = count; i < fields.size(); ++i) {
      if (fields[i].presence == FieldPresence::Required) complete = false;
    }
    if (!complete) {
      in.fail(fmt::format("invalid length {}, expected {} with {} element{}", count, expected,
                          fields.size(), fields.size() == 1 ? "" : "s"));
    }
    return;
  }
  in.invalid_type(expected);
}

// Checks a whole text at once, apart from read_string, which copies bytes without checking them.
void check_utf8(std::string_view text) {
  if (!io::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
}

}  // namespace tessarine::server
