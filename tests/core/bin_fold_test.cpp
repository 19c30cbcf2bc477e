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

// The hook sees every slot exactly once, and always before the pass has
// written into it (of either buffer): single blocks, several blocks, odd M, a
// pair without a second phase.
TEST(BinFold, HookRunsOnceBeforeEverySlotIsWritten) {
  struct Case {
    std::uint64_t kept, m, upsampled, p, q;
  };
  const Case cases[] = {
      {91876, 3125, 200000, 30, 31},
      {100001, 40000, 2560000, 40, 41},
      {100001, 40001, 2520063, 62, 62},
      {250000, 65536, 4194304, 50, 51},
  };
  constexpr double kUntouched = 99.0;
  for (const Case& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.m) + ", p " + std::to_string(c.p));
    std::vector<fftw_complex> bins(c.kept);
    for (std::uint64_t k = 0; k < c.kept; ++k) {
      bins[k][0] = 1.0 / static_cast<double>(k + 1);
      bins[k][1] = -0.5;
    }
    std::vector<fftw_complex> first(c.m), second(c.m);
    for (auto* buffer : {&first, &second}) {
      for (auto& w : *buffer) w[0] = w[1] = kUntouched;
    }
    struct State {
      const std::vector<fftw_complex>* buffers[2];
      std::vector<int> seen;
      bool clean = true;
    } state{{&first, &second}, std::vector<int>(c.m, 0)};
    const FoldHook hook{&state, [](void* context, std::uint64_t from, std::uint64_t to) {
                          auto* s = static_cast<State*>(context);
                          for (std::uint64_t m = from; m < to; ++m) {
                            ++s->seen[m];
                            for (const auto* buffer : s->buffers) {
                              if ((*buffer)[m][0] != kUntouched || (*buffer)[m][1] != kUntouched) {
                                s->clean = false;
                              }
                            }
                          }
                        }};
    const std::uint64_t p2 = (c.p + 2) % 64;
    const FoldTarget targets[] = {{c.p, c.q, first}, {p2, p2 + 1, second}};
    fold_bins(bins, targets, c.upsampled, FoldVector::Best, hook);
    EXPECT_TRUE(state.clean);
    for (std::uint64_t m = 0; m < c.m; ++m) ASSERT_EQ(state.seen[m], 1) << m;
  }
}

}  // namespace
}  // namespace tessarine::core
