/*
 * Implements the strict number readers. A float text is first checked against the decimal grammar
 * here and only then converted by strtod_l under the C locale. Every unsigned reader goes through
 * read_digits, which walks the digits left to right and stops at the first fault. The throwing
 * readers wrap these and turn each fault into one of the fixed English messages.
 */
#include "base/parse.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/ascii.h"
#include "base/error.h"

namespace tessarine::base {
namespace {

constexpr const char* kInvalidFloat = "invalid float literal";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the leading digits of `text`.
std::size_t digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

// True when `text` (without its sign) is digits [ "." digits ] [ exponent ] with
// at least one mantissa digit.
bool is_decimal_body(std::string_view text) {
  const std::size_t whole = digit_run(text);
  text.remove_prefix(whole);
  std::size_t fraction = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    fraction = digit_run(text);
    text.remove_prefix(fraction);
  }
  // "." has no mantissa digit and fails here; "1.5e-3" passes: whole 1, fraction 1, then 'e', '-'
  // and one exponent digit that ends the text.
  if (whole + fraction == 0) return false;
  if (text.empty()) return true;
  if (text.front() != 'e' && text.front() != 'E') return false;
  text.remove_prefix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t exponent = digit_run(text);
  return exponent > 0 && exponent == text.size();
}

// The "C" locale, so that the decimal point is "." whatever the process locale.
locale_t c_locale() {
  // Made once on first use, so every call shares one locale object.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

template <class T>
T parse_unsigned(std::string_view text) {
  if (text.empty()) throw Error(kEmptyInteger);
  // The "+" is stripped here because read_digits accepts digits only; a lone "+" then reports an
  // invalid digit, not the empty-string message.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) throw Error(kInvalidDigit);
  }
  const DigitsReading reading = read_digits(text, std::numeric_limits<T>::max());
  if (reading.fault == DigitsFault::InvalidDigit) throw Error(kInvalidDigit);
  if (reading.fault == DigitsFault::TooLarge) throw Error(kTooLarge);
  // Cannot narrow wrongly, since read_digits was capped at T's maximum.
  return static_cast<T>(reading.value);
}

}  // namespace

double parse_float(std::string_view text) {
  // Checked here because try_parse_float gives none for "" as well, and only the empty case gets
  // its own message.
  if (text.empty()) throw Error(kEmptyFloat);
  const std::optional<double> value = try_parse_float(text);
  if (!value) throw Error(kInvalidFloat);
  return *value;
}

std::optional<double> try_parse_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off first, so "-inf" and "-nan" are matched by their words and strtod_l only
  // ever sees an unsigned body.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (!is_decimal_body(body)) return std::nullopt;

  // The grammar is checked; strtod_l rounds correctly and, unlike from_chars,
  // still yields ±HUGE_VAL on overflow and the subnormal or zero on underflow.
  const std::string copy(body);
  char* end = nullptr;
  const double magnitude = strtod_l(copy.c_str(), &end, c_locale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

std::uint32_t parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

std::uint64_t parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

DigitsReading read_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return {0, DigitsFault::Empty};
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return {0, DigitsFault::InvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // digit > max keeps max - digit from wrapping when max is below 9. For max 4294967295 and
    // "4294967296", value 429496729 exceeds (4294967295 - 6) / 10 = 429496728, so the result is
    // TooLarge, while a final 5 still fits.
    if (digit > max || value > (max - digit) / 10) return {0, DigitsFault::TooLarge};
    value = value * 10 + digit;
  }
  return {value, std::nullopt};
}

std::optional<std::uint64_t> try_parse_digits(std::string_view text, std::uint64_t max) {
  const DigitsReading reading = read_digits(text, max);
  if (reading.fault) return std::nullopt;
  return reading.value;
}

}  // namespace tessarine::base
