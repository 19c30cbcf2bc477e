/*
 * Checks the text readers of base/parse. It covers parse_float and try_parse_float on decimal
 * numbers and on infinity and NaN words, parse_u32 and parse_u64 on unsigned digits, and the
 * lower-level read_digits and try_parse_digits with an explicit upper limit. Each throwing reader
 * is judged by the short text of the Error it raises, which error_of captures. Each
 * optional-returning reader must agree with its throwing one and give nullopt wherever that one
 * throws. Several cases pin down which fault wins when a text has more than one: the first met in
 * reading order.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"

namespace tessarine::base {
namespace {

// Runs the callable and returns the short_text() of the Error it throws, or "(no error)" when it
// returns normally, so one string comparison covers both outcomes; an exception of any other type
// is not caught and fails the test through gtest.
std::string error_of(auto&& read) {
  try {
    read();
  } catch (const Error& e) {
    return e.short_text();
  }
  return "(no error)";
}

// The expected value is compared with exact double equality, so each text must round to the very
// double its literal gives, e.g. "0.1" to the same nearest double as 0.1.
struct FloatCase {
  const char* text;
  double value;
};

TEST(ParseFloat, ReadsDecimalNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exponent overflow alone is not an error: "1e99999999999999999999" has an exponent beyond any
  // integer type yet gives infinity, and with a zero mantissa it still gives 0.0.
  const FloatCase cases[] = {
      {"0", 0.0},
      {"-3", -3.0},
      {"+1.5", 1.5},
      {"1e1", 10.0},
      {"1E+2", 100.0},
      {"25e-1", 2.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.e3", 1000.0},
      {"007.250", 7.25},
      {"0.1", 0.1},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e99999999999999999999", inf},
      {"0e99999999999999999999", 0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"iNfInItY", inf},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Above the rounding boundary of the largest double: overflow, not an error.
      {"1.7976931348623159e308", inf},
  };
  for (const FloatCase& c : cases) {
    // Exact equality also holds for infinities (inf == inf), so the overflow cases can sit in this
    // table; NaN cannot, which is why it has its own test.
    EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  }
}

TEST(ParseFloat, TinyValuesUnderflowWithoutError) {
  // Underflow gives zero or a subnormal, never an error.
  EXPECT_EQ(parse_float("1e-400"), 0.0);
  // EXPECT_EQ(-0.0, 0.0) passes either way, so signbit is what shows that a negative underflow
  // keeps its sign.
  EXPECT_TRUE(std::signbit(parse_float("-1e-400")));
  EXPECT_EQ(parse_float("-1e-400"), 0.0);
  const double subnormal = parse_float("4.9406564584124654e-324");
  EXPECT_EQ(subnormal, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse_float("1e-310"), 1e-310);
  // The value is not flushed to zero: 1e-310 lies below the smallest normal double and must stay
  // subnormal.
  EXPECT_EQ(std::fpclassify(parse_float("1e-310")), FP_SUBNORMAL);
}

TEST(ParseFloat, NotANumberWordsInAnyCase) {
  // Checked with isnan, since a NaN never compares equal, not even to itself.
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nAn"}) {
    EXPECT_TRUE(std::isnan(parse_float(text))) << text;
  }
}

TEST(ParseFloat, RefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Only the empty text has a message of its own; every other refusal, including surrounding
  // spaces, hex, unit suffixes, digit separators and "nan(1)", gives "invalid float literal".
  const Case cases[] = {
      {"", "cannot parse float from empty string"},
      {".", "invalid float literal"},
      {"e5", "invalid float literal"},
      {"1e", "invalid float literal"},
      {"1e+", "invalid float literal"},
      {"+", "invalid float literal"},
      {"-", "invalid float literal"},
      {"+-1", "invalid float literal"},
      {" 1", "invalid float literal"},
      {"1 ", "invalid float literal"},
      {"auto", "invalid float literal"},
      {"Auto", "invalid float literal"},
      {"1,5", "invalid float literal"},
      {"0x10", "invalid float literal"},
      {"1.2.3", "invalid float literal"},
      {"infinit", "invalid float literal"},
      {"infinityy", "invalid float literal"},
      {"nan(1)", "invalid float literal"},
      {"1e5.0", "invalid float literal"},
      {"1_000", "invalid float literal"},
      {".e1", "invalid float literal"},
      {"3dB", "invalid float literal"},
  };
  for (const Case& c : cases) {
    // Each case is checked twice: the message of the throwing reader and nullopt from the reader
    // without error.
    EXPECT_EQ(error_of([&] { parse_float(c.text); }), c.message) << '"' << c.text << '"';
    EXPECT_EQ(try_parse_float(c.text), std::nullopt) << '"' << c.text << '"';
  }
}

TEST(ParseFloat, TheReaderWithoutErrorAgrees) {
  for (const char* text : {"1.5", "-2.5e-3", "+.5", "1.", "1e400", "-INF", "Infinity", "0"}) {
    // Compares optional<double> with double; this holds only when the optional is engaged and its
    // value is equal.
    EXPECT_EQ(try_parse_float(text), parse_float(text)) << text;
  }
  // NaN is handled apart because the equality above would fail even on an exact match.
  ASSERT_TRUE(try_parse_float("nan").has_value());
  EXPECT_TRUE(std::isnan(*try_parse_float("nan")));
}

TEST(ParseUnsigned, ReadsDigitsWithOptionalPlus) {
  // Leading zeros and a single leading plus are accepted; 4294967295 is the largest u32 and must
  // still fit after any number of leading zeros.
  EXPECT_EQ(parse_u32("0"), 0u);
  EXPECT_EQ(parse_u32("+352800"), 352800u);
  EXPECT_EQ(parse_u32("000042"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("00000000004294967295"), 4294967295u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("+16384"), 16384ull);
}

TEST(ParseUnsigned, MessagesInReadingOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A minus sign is refused even on zero ("-0"), and it counts as an invalid digit, not as a sign.
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"-5", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"16FS", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999", "number too large to fit in target type"},
      // The overflow is met before the letter, so it decides the message.
      {"99999999999x", "number too large to fit in target type"},
      {"4294967295x", "invalid digit found in string"},
      {"x99999999999", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { parse_u32(c.text); }), c.message) << '"' << c.text << '"';
  }
  EXPECT_EQ(error_of([] { parse_u64("18446744073709551616"); }),
            "number too large to fit in target type");
  // The same text that overflows parse_u32 fits parse_u64, so the limit comes from the target
  // type.
  EXPECT_EQ(error_of([] { parse_u64("4294967296"); }), "(no error)");
}

TEST(ReadDigits, DigitsOnlyUpToTheLimitFirstFaultDecides) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::optional<DigitsFault> fault;
  };
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // The limit is passed in and no sign is read. With limit 10, "99x" has passed 10 by its second
  // digit, before the x, so it is TooLarge; in "1x99" the x comes first, so it is InvalidDigit.
  const Case cases[] = {
      {"007", 10, 7, std::nullopt},
      {"10", 10, 10, std::nullopt},
      {"11", 10, std::nullopt, DigitsFault::TooLarge},
      {"7", 5, std::nullopt, DigitsFault::TooLarge},  // one digit above a limit below 9
      {"5", 5, 5, std::nullopt},
      {"18446744073709551615", kAll, kAll, std::nullopt},
      {"18446744073709551616", kAll, std::nullopt, DigitsFault::TooLarge},
      {"", kAll, std::nullopt, DigitsFault::Empty},
      {"+1", kAll, std::nullopt, DigitsFault::InvalidDigit},  // no sign at this level
      {"1x99", 10, std::nullopt, DigitsFault::InvalidDigit},
      {"99x", 10, std::nullopt, DigitsFault::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" up to " + std::to_string(c.max));
    const DigitsReading reading = read_digits(c.text, c.max);
    EXPECT_EQ(reading.fault, c.fault);
    // The value is checked only where one is expected, since the cases fix no value for a reading
    // that has a fault.
    if (c.value) {
      EXPECT_EQ(reading.value, *c.value);
    }
    // try_parse_digits gives the value, or nullopt for any of the three faults.
    EXPECT_EQ(try_parse_digits(c.text, c.max), c.value);
  }
}

}  // namespace
}  // namespace tessarine::base
