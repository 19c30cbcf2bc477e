// Strict readers for numbers typed by users (levels, rates, option values) and
// read from system files.
//
// Each reader takes the whole text: no blanks around the number, nothing after
// it. A text that is not a number throws base::Error whose root message is one
// of the fixed English texts below; callers add their own (translated) outer
// message with add_context. Pure functions, safe on any thread; independent of
// the C locale.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tessarine::base {

// Decimal floating-point number: an optional "+" or "-", then either digits
// with an optional decimal point ("1.", ".5" and "1.5" are numbers; "." is not)
// and an optional exponent ("e" or "E", optional sign, at least one digit), or
// one of the words "inf", "infinity", "nan" in any letter case.
// The value is the correctly rounded double: magnitudes beyond the double range
// give ±infinity, tiny ones give a subnormal or ±0 (no error in either case).
// Errors: "cannot parse float from empty string" for "", otherwise
// "invalid float literal".
double parse_float(std::string_view text);

// The same reader without an error: none where `parse_float` throws.
std::optional<double> try_parse_float(std::string_view text);

// Unsigned decimal integers: an optional "+", then at least one digit and
// digits only ("-0" is not a number). The characters are read from left to
// right; the first one that is not a digit gives "invalid digit found in
// string", a value that no longer fits gives "number too large to fit in
// target type", whichever comes first. "" gives "cannot parse integer from
// empty string"; a lone "+" is an invalid digit.
std::uint32_t parse_u32(std::string_view text);
std::uint64_t parse_u64(std::string_view text);

// The one reader of unsigned decimal digits behind the readers above, the
// command line's and the tags' numbers. Digits only (no sign, no blanks;
// leading zeros are fine), read from left to right: the value, or the fault
// met first — a character that is no digit, or the value passing `max`. An
// empty text is its own fault.
enum class DigitsFault { Empty, InvalidDigit, TooLarge };
struct DigitsReading {
  std::uint64_t value = 0;  // valid without a fault
  std::optional<DigitsFault> fault;
};
DigitsReading read_digits(std::string_view text, std::uint64_t max);

// The value of read_digits, or none for any fault.
std::optional<std::uint64_t> try_parse_digits(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace tessarine::base
