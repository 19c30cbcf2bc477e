#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarine::base {
namespace {

// The page fingerprint hashes the page bytes followed by one 0xFF byte; these
// are the values of an independent implementation (Rust's SipHasher13 with
// zero keys, which appends that byte when it hashes a text).
TEST(SipHash13, ZeroKeyVectors) {
  EXPECT_EQ(siphash13({}, std::string("\xff", 1)), 0x30406ea523c53defULL);
  EXPECT_EQ(siphash13({}, std::string("abc\xff", 4)), 0xef09e0f4895a251dULL);
}

// Messages of 0 to 16 bytes cross the block boundary; each length must give
// its own value and a key must change it.
TEST(SipHash13, LengthAndKeyChangeTheValue) {
  const std::string text = "0123456789abcdef";
  std::uint64_t previous = siphash13({}, std::string_view());
  for (std::size_t n = 1; n <= text.size(); ++n) {
    const std::uint64_t value = siphash13({}, std::string_view(text).substr(0, n));
    EXPECT_NE(value, previous) << n;
    EXPECT_NE(value, siphash13({1, 2}, std::string_view(text).substr(0, n))) << n;
    previous = value;
  }
}

}  // namespace
}  // namespace tessarine::base
