/*
 * Checks the generators of base/random against fixed outputs. SplitMix64 is checked from a seed,
 * and Xoshiro256pp is checked when seeded through SplitMix64. A seed must fill the four-word state
 * with the first four SplitMix64 outputs, and a state handed over directly must give the same
 * sequence as the seed. next_unit must stay in [0, 1) on a 2^-53 grid.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessarine::base {
namespace {

// Expected values from the reference C implementations of the algorithms.
TEST(Random, SplitMix64FromZero) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(g.next(), 0x6e789e6aa1b965f4ULL);
}

TEST(Random, Xoshiro256ppSeededThroughSplitMix64) {
  Xoshiro256pp g(0x5EED);
  EXPECT_EQ(g.next(), 0x8eb2871b24ae0c00ULL);
  EXPECT_EQ(g.next(), 0xfdd2c14d7560f757ULL);
}

TEST(Random, SeedFillsStateWithFirstFourSplitMixOutputs) {
  SplitMix64 seeder(12345);
  const Xoshiro256pp::State want = {seeder.next(), seeder.next(), seeder.next(), seeder.next()};
  EXPECT_EQ(Xoshiro256pp(12345).state(), want);
  Xoshiro256pp a(12345);
  Xoshiro256pp b(want);
  // A hundred equal draws show that the state constructor and the seed constructor start the same
  // generator.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
}

TEST(Random, UnitValuesHave53BitsInHalfOpenInterval) {
  Xoshiro256pp g(0x5EED);
  // Two draws in order: the first triangular dither values of seed 0x5EED.
  const double u1 = g.next_unit();
  const double u2 = g.next_unit();
  EXPECT_EQ(u1 - u2, -0.43408550003432433);
  const double u3 = g.next_unit();
  const double u4 = g.next_unit();
  EXPECT_EQ(u3 - u4, -0.3464647693493035);
  for (int i = 0; i < 10000; ++i) {
    const double u = g.next_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    // Scaling by 2^53, flooring and scaling back leaves the value unchanged only if it is a whole
    // multiple of 2^-53, i.e. has at most 53 significant bits.
    ASSERT_EQ(u, std::ldexp(std::floor(std::ldexp(u, 53)), -53));
  }
}

}  // namespace
}  // namespace tessarine::base
