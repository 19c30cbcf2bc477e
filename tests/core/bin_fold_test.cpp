#include "core/bin_fold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessarine::core {
namespace {

// The blocked bin pass must give the reference loop's values bit for bit, for
// short and long spectra against the fold length, odd and even M, pairs with
// and without a second phase, and phases whose rotations wrap modulo L.
TEST(BinFold, BlockedEqualsPlainLoopBitForBit) {
  struct Case {
    std::uint64_t kept, m, upsampled, p, q;
  };
  const Case cases[] = {
      {1, 7, 448, 0, 1},                 // bin 0 only
      {300, 7, 448, 2, 3},               // many periods of a tiny M
      {1000, 1, 64, 0, 0},               // M = 1
      {5000, 2, 128, 62, 63},            // M = 2
      {91876, 3125, 200000, 30, 31},     // 44.1 → 48 kHz shape
      {91876, 3125, 200000, 0, 1},       //   first pair
      {100001, 40000, 2560000, 40, 41},  // several blocks, even M
      {100001, 40001, 2520063, 62, 62},  // odd M, last phase of an odd K
      {70000, 100000, 6400000, 12, 13},  // fewer bins than slots
      {250000, 65536, 4194304, 50, 51},  // block edges on powers of two
  };
  std::mt19937_64 engine(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE("kept " + std::to_string(c.kept) + ", M " + std::to_string(c.m) + ", p " +
                 std::to_string(c.p));
    std::vector<fftw_complex> bins(c.kept);
    for (auto& b : bins) {
      b[0] = uniform(engine);
      b[1] = uniform(engine);
    }
    std::vector<fftw_complex> fast(c.m), plain(c.m);
    for (auto& w : fast) w[0] = w[1] = 99.0;  // both must overwrite everything
    fold_bins(bins, c.p, c.q, c.upsampled, fast);
    fold_bins_plain(bins, c.p, c.q, c.upsampled, plain);
    for (std::uint64_t i = 0; i < c.m; ++i) {
      ASSERT_EQ(fast[i][0], plain[i][0]) << i;
      ASSERT_EQ(fast[i][1], plain[i][1]) << i;
    }
    // The same pair folded together with the next one in a single pass, with
    // the widest vectors this processor offers and with the portable ones.
    std::vector<fftw_complex> next_plain(c.m);
    const std::uint64_t p2 = (c.p + 2) % 64;
    fold_bins_plain(bins, p2, p2 + 1, c.upsampled, next_plain);
    for (FoldVector vector : {FoldVector::Best, FoldVector::Portable}) {
      SCOPED_TRACE(vector == FoldVector::Best ? "best vectors" : "portable vectors");
      std::vector<fftw_complex> joint(c.m), next(c.m);
      const FoldTarget targets[] = {{c.p, c.q, joint}, {p2, p2 + 1, next}};
      fold_bins(bins, targets, c.upsampled, vector);
      for (std::uint64_t i = 0; i < c.m; ++i) {
        ASSERT_EQ(joint[i][0], plain[i][0]) << i;
        ASSERT_EQ(joint[i][1], plain[i][1]) << i;
        ASSERT_EQ(next[i][0], next_plain[i][0]) << i;
        ASSERT_EQ(next[i][1], next_plain[i][1]) << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessarine::core
