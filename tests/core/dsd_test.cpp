/*
 * Checks the DSD stage two path: the polyphase interpolator design, the error-feedback modulator
 * one sample and one block at a time, the block driver's delay, progress, pause and cancel
 * handling, and the whole-channel driver. reference_sample and reference_channel restate the
 * modulator and the channel as plain loops. Most tests require exact agreement with them: the
 * bits, the reset count and the saved state. A gapless carry lets a channel take over a stored
 * modulator state at factor·lead and save its state at factor·(lead + count), and the tests fix
 * both positions.
 */
#include "core/dsd.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "base/assert.h"
#include "core/ntf.h"
#include "support/assertion_text.h"

namespace tessarine::core {
namespace {

using test::assertion_text;

// ---- A plain reference, written straight from the modulator's definition -------

// One sample of the error-feedback loop, 1-based histories, nothing skipped.
bool reference_sample(ModulatorState& s, double x) {
  // Index k of these lambdas is the k-th most recent value, so c(1) is s.c[0]. e and y return
  // references because the histories are shifted and rewritten in place below.
  const auto c = [&](int k) { return s.c[static_cast<std::size_t>(k - 1)]; };
  const auto a = [&](int k) { return s.a[static_cast<std::size_t>(k - 1)]; };
  const auto e = [&](int k) -> double& { return s.e[static_cast<std::size_t>(k - 1)]; };
  const auto y = [&](int k) -> double& { return s.y[static_cast<std::size_t>(k - 1)]; };

  // The feedback is split: s.partial already holds the sum over k = 2..8 from the previous call.
  // Only the k = 1 term, which depends on the newest error and output, is added here.
  double out = s.partial + (c(1) * e(1) - a(1) * y(1));
  s.last_output = out;
  double v = x + out;
  // A non-finite or overloaded loop input (|v| above 32) clears every history and the partial sum
  // and counts one reset. The raw input is then quantized instead. A NaN x still gives −1, because
  // NaN >= 0.0 is false.
  if (!std::isfinite(v) || std::fabs(v) > 32.0) {
    s.resets += 1;
    out = 0.0;
    s.last_output = 0.0;
    for (int k = 1; k <= 8; ++k) e(k) = y(k) = 0.0;
    s.partial = 0.0;
    v = x;
  }
  // Ties go to +1, and −0.0 >= 0.0 is true, so a negative zero also gives +1.
  const double q = v >= 0.0 ? 1.0 : -1.0;
  const double err = q - v;
  // Shifting from the oldest end down means no value is overwritten before it is copied.
  for (int k = 8; k >= 2; --k) {
    e(k) = e(k - 1);
    y(k) = y(k - 1);
  }
  e(1) = err;
  y(1) = out;
  // Precomputes the k = 2..8 part for the next sample from the just-shifted histories. This is
  // exactly the part that does not depend on the next error and output.
  double partial = 0.0;
  for (int k = 2; k <= 8; ++k) partial += c(k) * e(k) - a(k) * y(k);
  s.partial = partial;
  return q == 1.0;
}

// The whole channel: the interpolated stream formed tap by tap from the input
// (oldest sample first, taps outside the input left out), then the modulator
// over every stream position with delay, takeover and save.
ChannelDsd reference_channel(const DsdStage2& stage2, std::span<const double> input,
                             std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                             const GaplessCarry* carry) {
  // d is the interpolator's delay in stream positions: with 16 taps per branch and l = 2, d = (32
  // − 1) / 2 = 15.
  const std::uint64_t l = stage2.bank.phases;
  const std::uint64_t n = stage2.bank.branches[0].size();
  const std::uint64_t d = (n * l - 1) / 2;
  const std::uint64_t n_in = input.size();
  // The input is padded by ⌈d / l⌉ + 1 extra steps so that the delayed stream still covers all
  // l·n_in output positions. With l = 2 and d = 15 that is n_in + 9 steps.
  const std::uint64_t steps = n_in + (d + l - 1) / l + 1;

  std::vector<double> stream;
  for (std::uint64_t i = 0; i < steps; ++i) {
    for (std::uint64_t p = 0; p < l; ++p) {
      double acc = 0.0;
      bool first = true;
      // Taps run from the highest index down, so the oldest input comes first. Starting the sum
      // from the first term rather than 0.0 keeps a sum of only −0.0 terms at −0.0, because 0.0 +
      // −0.0 is +0.0.
      for (std::uint64_t m = n; m-- > 0;) {
        // Skips taps that would reach before input[0] or past its end, so the start and the padded
        // tail see no terms at all rather than added zeros.
        if (m > i || i - m >= n_in) continue;
        const double term = stage2.bank.branches[p][m] * input[i - m];
        acc = first ? term : acc + term;
        first = false;
      }
      stream.push_back(acc);
    }
  }

  // Takeover needs stored states; a carry without them modulates from 0 like no carry, though it
  // can still request a save.
  const bool takes_over = carry != nullptr && carry->states.has_value();
  // With a takeover, positions before start are not modulated and their bits stay 0. For example,
  // factor 8 and lead 8 give start 64, which covers the first 8 bytes.
  const std::uint64_t start = takes_over ? stage2.factor * lead : 0;
  std::optional<std::uint64_t> save;
  // The saved state is the one held just before sample factor·(lead + count) is modulated, e.g.
  // 8·(8 + 1000) = 8064.
  if (carry != nullptr && carry->save_end) save = stage2.factor * (lead + count);
  // t runs at least up to end, since l·steps − d − 1 ≥ l·n_in + l − 1, so a save at exactly end is
  // still found.
  const std::uint64_t end = l * n_in;
  // Half the stage gain scales every stream value fed to the loop.
  const double g = stage2.gain * 0.5;

  ModulatorState state = new_modulator_state(stage2.ntf);
  bool pending = takes_over;
  ChannelDsd out;
  out.bits = base::LargeArray<std::uint8_t>((l * n_in + 7) / 8);
  for (std::uint64_t pos = 0; pos < stream.size(); ++pos) {
    if (pos < d) continue;
    const std::uint64_t t = pos - d;
    // The carried state replaces the fresh one once, at the first position that will be modulated;
    // pending stops a second copy.
    if (t == start && pending) {
      state = (*carry->states)[channel];
      pending = false;
    }
    // This is checked before modulating position t, so the saved state is the one that would
    // produce sample t.
    if (save && t == *save) out.end_state = state;
    if (t >= start && t < end && reference_sample(state, g * stream[pos])) {
      // Bits are packed least significant first: sample t sets bit t % 8 of byte t / 8.
      out.bits[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
    }
  }
  // Resets already stored in the carried state are subtracted so that only the channel's own
  // resets count. If no takeover happened, the final count can be below the carried one. The
  // result is then clamped to 0 instead of wrapping.
  const std::uint64_t held = takes_over ? (*carry->states)[channel].resets : 0;
  out.resets = state.resets >= held ? state.resets - held : 0;
  return out;
}

// ---- Helpers ----------------------------------------------------------------------

Ntf first_order() { return Ntf{{0.0}, {1.0, -1.0}, {1.0, 0.0}}; }

// The NTF band edge is given relative to the DSD rate 705600·factor; factor 4 gives 20000 /
// 2822400, the value the modulator test uses directly.
DsdStage2 make_stage2(std::uint64_t factor, std::uint64_t order, double gain = 1.0) {
  DsdStage2 stage2;
  const double dsd_rate = 705600.0 * static_cast<double>(factor);
  stage2.ntf = design_ntf(order, 20000.0 / dsd_rate, 1.45);
  stage2.bank = design_interpolator(factor, kInterpolatorTaps, kInterpolatorBeta);
  stage2.factor = factor;
  stage2.gain = gain;
  stage2.dsd_rate = static_cast<std::uint32_t>(dsd_rate);
  return stage2;
}

// A tone with a little deterministic noise, near full scale.
std::vector<double> test_signal(std::size_t n, double amplitude = 0.9) {
  std::vector<double> x(n);
  // A fixed seed makes every call return the same samples, so a shorter call with the same
  // amplitude is a prefix of a longer one.
  std::uint64_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits of the 64-bit state scaled by 2^-53 give a value in [0, 1), shifted to
    // [−0.5, 0.5). The noise therefore adds at most ±0.005.
    const double noise = static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5;
    x[i] = amplitude * std::sin(0.031 * static_cast<double>(i)) + 0.01 * noise;
  }
  return x;
}

// Every field is compared exactly, coefficients included, with no tolerance, since the paths must
// agree bit for bit.
bool same_state(const ModulatorState& a, const ModulatorState& b) {
  return a.c == b.c && a.a == b.a && a.e == b.e && a.y == b.y && a.partial == b.partial &&
         a.last_output == b.last_output && a.resets == b.resets;
}

void expect_same(const ChannelDsd& got, const ChannelDsd& want, const std::string& what) {
  EXPECT_EQ(got.bits, want.bits) << what;
  EXPECT_EQ(got.resets, want.resets) << what;
  // ASSERT stops the check when presence differs, before the optional is dereferenced below.
  ASSERT_EQ(got.end_state.has_value(), want.end_state.has_value()) << what;
  if (got.end_state) {
    EXPECT_TRUE(same_state(*got.end_state, *want.end_state)) << what;
  }
}

// ---- Interpolation filter -------------------------------------------------------

TEST(Interpolator, BesselAndTapsOfTheTwoPhaseBank) {
  EXPECT_NEAR(bessel_i0(16.0), 893446.228, 1e-3);
  EXPECT_EQ(bessel_i0(0.0), 1.0);

  // Two phases of 16 taps each. Every branch must sum to 1 so that each output phase passes DC
  // unchanged, and branch 1 must be branch 0 reversed.
  const PolyphaseBank bank = design_interpolator(2, 16, 16.0);
  ASSERT_EQ(bank.phases, 2u);
  ASSERT_EQ(bank.branches.size(), 2u);
  for (const auto& branch : bank.branches) {
    ASSERT_EQ(branch.size(), 16u);
    double sum = 0.0;
    for (double tap : branch) sum += tap;
    EXPECT_NEAR(sum, 1.0, 1e-14);
  }
  for (std::size_t m = 0; m < 16; ++m) {
    EXPECT_NEAR(bank.branches[1][m], bank.branches[0][15 - m], 1e-15) << m;
  }
  const auto& b0 = bank.branches[0];
  // The largest tap of branch 0 sits at index 8, beside the middle of its 16 taps.
  EXPECT_EQ(std::max_element(b0.begin(), b0.end()) - b0.begin(), 8);
  EXPECT_NEAR(b0[8], 0.893087, 1e-6);
  EXPECT_NEAR(b0[7], 0.27906, 1e-5);
  EXPECT_NEAR(b0[9], -0.147013, 1e-6);
}

TEST(Interpolator, EveryBranchOfEveryFactorPassesDc) {
  for (std::uint64_t l : {2u, 4u, 8u, 16u, 32u, 64u}) {
    const PolyphaseBank bank = design_interpolator(l, 16, 16.0);
    for (std::uint64_t p = 0; p < l; ++p) {
      double sum = 0.0;
      for (double tap : bank.branches[p]) sum += tap;
      EXPECT_NEAR(sum, 1.0, 1e-14) << l << " " << p;
      for (std::size_t m = 0; m < 16; ++m) {
        // This extends the two-phase mirror: for every factor, branch l − 1 − p is branch p
        // reversed.
        EXPECT_NEAR(bank.branches[l - 1 - p][m], bank.branches[p][15 - m], 1e-15);
      }
    }
  }
}

TEST(Interpolator, OneTapPrototypeIsTheIdentity) {
  // Centre 0: the window's ratio s / c is 0 / 0 and counts as the centre.
  const PolyphaseBank bank = design_interpolator(1, 1, 16.0);
  ASSERT_EQ(bank.branches.size(), 1u);
  EXPECT_EQ(bank.branches[0], std::vector<double>{1.0});
}

// ---- Modulator ---------------------------------------------------------------------

TEST(Modulator, FirstOrderTracksAConstant) {
  // For this NTF the first feedback coefficient is −1 and the first output coefficient 0.
  ModulatorState state = new_modulator_state(first_order());
  EXPECT_EQ(state.c[0], -1.0);
  EXPECT_EQ(state.a[0], 0.0);
  std::vector<double> block(64, 0.25);
  std::int64_t sum = 0;
  const int blocks = 1000;
  for (int b = 0; b < blocks; ++b) {
    const std::uint64_t word = run_modulator(state, block);
    // Bit k of the word is sample k, and ones minus zeros is the ±1 sum: 40 ones give 40 − 24 =
    // 16, i.e. 0.25 of 64.
    const int ones = std::popcount(word);
    sum += ones - (64 - ones);
  }
  // Over 64 000 samples the mean of the ±1 output must match the constant input to within 1e-3.
  EXPECT_NEAR(static_cast<double>(sum) / (64.0 * blocks), 0.25, 1e-3);
  EXPECT_EQ(state.resets, 0u);
}

TEST(Modulator, ResetsOnOverloadAndNan) {
  struct Case {
    double x;
    bool bit;
  };
  // Each case overloads on the very first sample, since 40 exceeds 32 and NaN and −∞ are not
  // finite. The reset path then quantizes the raw input: 40 gives +1, while NaN and −∞ give −1.
  for (const Case& c : {Case{40.0, true}, Case{std::numeric_limits<double>::quiet_NaN(), false},
                        Case{-std::numeric_limits<double>::infinity(), false}}) {
    ModulatorState a = new_modulator_state(first_order());
    ModulatorState b = a;
    EXPECT_EQ(modulate_sample(a, c.x), c.bit) << c.x;
    EXPECT_EQ(a.resets, 1u);
    EXPECT_EQ(a.last_output, 0.0);
    const double x[1] = {c.x};
    // run_modulator must take the same reset path and return the bit in bit 0 of its word.
    EXPECT_EQ(run_modulator(b, x), c.bit ? 1u : 0u);
    EXPECT_EQ(b.resets, 1u);
  }
}

TEST(Modulator, NegativeZeroGivesPlusOne) {
  ModulatorState state = new_modulator_state(first_order());
  state.partial = -0.0;  // y = −0 + (−1·0 − 0·0) = −0, v = −0 + −0 = −0
  ModulatorState copy = state;
  EXPECT_TRUE(modulate_sample(state, -0.0));
  const double x[1] = {-0.0};
  EXPECT_EQ(run_modulator(copy, x), 1u);
}

TEST(Modulator, RunModulatorMatchesTheReferenceForEveryOrder) {
  const std::vector<double> x = test_signal(64 * 40, 0.45);
  for (std::uint64_t order = 1; order <= 8; ++order) {
    const Ntf ntf = design_ntf(order, 20000.0 / 2822400.0, 1.45);
    ModulatorState fast = new_modulator_state(ntf);
    ModulatorState slow = fast;
    ModulatorState ref = fast;
    // Uneven block lengths, including empty ones, plus an overload spike.
    std::vector<double> in = x;
    // A 50.0 spike pushes the loop input past the limit, so the reset path is compared as well.
    in[700] = 50.0;
    std::size_t at = 0;
    // len steps by 7 modulo 65, and 7 is coprime to 65, so every 65 blocks use each length 0..64
    // once; the first block is empty.
    for (std::size_t len = 0; at < in.size(); len = (len + 7) % 65) {
      // The last block is cut to what is left of the input.
      const std::size_t n = std::min(len, in.size() - at);
      const std::span<const double> block(in.data() + at, n);
      const std::uint64_t word = run_modulator(fast, block);
      std::uint64_t slow_word = 0;
      std::uint64_t ref_word = 0;
      for (std::size_t k = 0; k < n; ++k) {
        slow_word |= static_cast<std::uint64_t>(modulate_sample(slow, block[k])) << k;
        ref_word |= static_cast<std::uint64_t>(reference_sample(ref, block[k])) << k;
      }
      // ASSERT reports the first diverging block and stops the loop there.
      ASSERT_EQ(word, ref_word) << "order " << order << " at " << at;
      ASSERT_EQ(slow_word, ref_word) << "order " << order << " at " << at;
      ASSERT_TRUE(same_state(fast, ref)) << "order " << order << " at " << at;
      ASSERT_TRUE(same_state(slow, ref)) << "order " << order << " at " << at;
      at += n;
    }
    // The spike must have caused at least one reset for every order.
    EXPECT_GE(ref.resets, 1u) << order;
  }
}

// Builds a first-order run at level 0.5 whose first 100 positions lie inside the delay. It writes
// into bits and reports through progress's flags.
ModulatorRun make_run(std::vector<std::uint8_t>& bits, base::Progress& progress) {
  ModulatorRun run;
  run.state = new_modulator_state(first_order());
  run.level = 0.5;
  run.delay = 100;
  run.end = bits.size() * 8;
  run.bits = bits;
  run.done = &progress.done;
  run.pause = &progress.pause;
  run.cancel = &progress.cancel;
  run.held_runs = &progress.held;
  return run;
}

TEST(ModulateBlock, BlockInsideTheDelayOnlyAdvancesThePosition) {
  std::vector<std::uint8_t> bits(64, 0);
  base::Progress progress;
  ModulatorRun run = make_run(bits, progress);
  const ModulatorState before = run.state;
  const std::vector<double> block(64, 0.3);
  // Delay 100 exceeds the 64 positions of the block, so only the position moves.
  EXPECT_TRUE(modulate_block(run, block));
  EXPECT_EQ(run.position, 64u);
  EXPECT_TRUE(same_state(run.state, before));
  EXPECT_EQ(bits, std::vector<std::uint8_t>(64, 0));
}

TEST(ModulateBlock, ProgressCrossing) {
  std::vector<std::uint8_t> bits(1, 0);
  base::Progress progress;
  ModulatorRun run = make_run(bits, progress);
  run.delay = std::numeric_limits<std::uint64_t>::max();  // nothing modulated
  const std::vector<double> block(64, 0.0);
  EXPECT_TRUE(modulate_block(run, block));
  // Positions 0..63 cross no multiple of 2^20, so done stays 0 and the flags are not consulted.
  EXPECT_EQ(progress.done.load(), 0u);
  // 1048570 + 64 = 1048634 passes 2^20 = 1048576, so done grows by one step and the set cancel
  // makes the call return false. The position still moves by the whole block.
  run.position = 1048570;
  progress.cancel = true;
  EXPECT_FALSE(modulate_block(run, block));
  EXPECT_EQ(run.position, 1048634u);
  EXPECT_EQ(progress.done.load(), 1048576u);
  // No crossing: true whatever the flags say, and `done` stays.
  progress.pause = true;
  EXPECT_TRUE(modulate_block(run, block));
  EXPECT_EQ(progress.done.load(), 1048576u);
}

TEST(ModulateBlock, PauseHoldsUntilClearedAndCancelEndsIt) {
  std::vector<std::uint8_t> bits(1, 0);
  base::Progress progress;
  ModulatorRun run = make_run(bits, progress);
  run.delay = std::numeric_limits<std::uint64_t>::max();
  const std::vector<double> block(64, 0.0);

  // The run counts itself in `held` while it waits; the other thread lets it go
  // once it sees it counted (or after 10 s, so that a fault never hangs the test).
  const auto once_held = [&] {
    // Polls at most 1000 times at 10 ms and then returns whatever held is, so a run that never
    // counts itself shows up as a mismatch rather than a hang.
    for (int i = 0; i < 1000 && progress.held.load() != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return progress.held.load();
  };
  progress.pause = true;
  std::atomic<bool> released{false};
  std::atomic<std::uint32_t> seen{0};
  std::thread resumer([&] {
    seen = once_held();
    released = true;
    progress.pause = false;
  });
  // Ten positions before the first step boundary, so this block crosses it and must wait on pause.
  run.position = kProgressStep - 10;
  EXPECT_TRUE(modulate_block(run, block));
  // This is true only if modulate_block returned after the resumer cleared pause.
  EXPECT_TRUE(released.load());
  resumer.join();
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_EQ(progress.held.load(), 0u);

  progress.pause = true;
  std::thread canceller([&] {
    seen = once_held();
    // released is set to false before cancel, so finding it false after the return shows the
    // canceller ran before the run stopped.
    released = false;
    progress.cancel = true;
  });
  run.position = 2 * kProgressStep - 10;
  EXPECT_FALSE(modulate_block(run, block));
  EXPECT_FALSE(released.load());
  canceller.join();
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_EQ(progress.held.load(), 0u);

  // Both set: false at once.
  run.position = 3 * kProgressStep - 10;
  // Pause and cancel are both still set at this crossing, and no thread clears pause, so the call
  // must return false without waiting.
  EXPECT_FALSE(modulate_block(run, block));
}

TEST(ModulateBlock, TakeoverKeepsTheCarriedResetCount) {
  std::vector<std::uint8_t> bits(64, 0);
  base::Progress progress;
  ModulatorRun run = make_run(bits, progress);
  // With delay 0 and start 64, the first block lies wholly before the takeover and the second
  // begins exactly at it.
  run.delay = 0;
  run.start = 64;
  ModulatorState carried = new_modulator_state(first_order());
  carried.resets = 3;
  run.held = carried;
  run.takeover_pending = true;
  const std::vector<double> block(64, 100.0);  // overloads every sample
  EXPECT_TRUE(modulate_block(run, block));
  EXPECT_EQ(run.state.resets, 0u);  // nothing before start is modulated
  EXPECT_EQ(bits[0], 0);
  EXPECT_TRUE(modulate_block(run, block));
  EXPECT_FALSE(run.takeover_pending);
  // The carried 3 resets come along with the taken-over state, and each of the 64 overloading
  // samples adds one.
  EXPECT_EQ(run.state.resets, 3u + 64u);
}

// ---- Channel driver ----------------------------------------------------------------

TEST(ModulateChannel, Assertions) {
  base::Progress progress;
  const std::vector<double> input(10, 0.0);
  // Factors 1, 3 and 128 are each rejected with a message naming the factor.
  for (std::uint64_t l : {1u, 3u, 128u}) {
    DsdStage2 stage2 = make_stage2(2, 3);
    stage2.bank = design_interpolator(l, 16, 16.0);
    stage2.factor = l;
    EXPECT_EQ(assertion_text([&] { modulate_channel(stage2, input, 0, 10, 0, nullptr, progress); }),
              fmt::format("interpolation factor {} not supported", l));
  }
  DsdStage2 stage2 = make_stage2(2, 3);
  stage2.ntf = design_ntf(9, 0.01, 1.45);
  stage2.bank = PolyphaseBank{};  // order is checked first
  EXPECT_EQ(assertion_text([&] { modulate_channel(stage2, input, 0, 10, 0, nullptr, progress); }),
            "modulator order 9 outside 1..=8");
  stage2 = make_stage2(2, 3);
  stage2.bank = PolyphaseBank{};
  // With a valid order, an empty bank fails on access to its branches.
  EXPECT_THAT(assertion_text([&] { modulate_channel(stage2, input, 0, 10, 0, nullptr, progress); }),
              testing::HasSubstr("index out of range"));
}

TEST(ModulateChannel, LengthsDelayAndExtensionForFactorFour) {
  // Order 1 on silence alternates +1, −1 from the first output sample on, so
  // every modulated sample shows in the bytes: exactly samples 0 .. 399.
  DsdStage2 stage2 = make_stage2(4, 1);
  stage2.ntf = first_order();
  base::Progress progress;
  const std::vector<double> input(100, 0.0);
  const ChannelDsd out = modulate_channel(stage2, input, 0, 100, 0, nullptr, progress);
  // 100 inputs at factor 4 give 400 bits in 50 bytes. 0x55 sets bits 0, 2, 4 and 6, i.e. +1 on
  // every even sample.
  EXPECT_TRUE(std::ranges::equal(out.bits, std::vector<std::uint8_t>(50, 0x55)));
  EXPECT_EQ(out.resets, 0u);
  EXPECT_FALSE(out.end_state.has_value());
  // The stream stays far below 2^20 positions, so no progress step is counted.
  EXPECT_EQ(progress.done.load(), 0u);
}

// Every factor and order, through both block paths, against the reference,
// with a carried state, a takeover and a save inside the channel.
TEST(ModulateChannel, FastAndPerSamplePathsMatchTheReference) {
  const std::vector<double> input = test_signal(700);
  for (std::uint64_t l : {2u, 4u, 8u, 16u, 32u, 64u}) {
    for (std::uint64_t order = 1; order <= 8; ++order) {
      const DsdStage2 stage2 = make_stage2(l, order);
      const std::string what = fmt::format("L {} order {}", l, order);

      base::Progress progress;
      const ChannelDsd want = reference_channel(stage2, input, 0, 700, 0, nullptr);
      expect_same(modulate_channel(stage2, input, 0, 700, 0, nullptr, progress), want, what);
      expect_same(
          modulate_channel(stage2, input, 0, 700, 0, nullptr, progress, BlockPath::PerSampleOnly),
          want, what + " per sample");

      // A second channel of an album track: lead 13, own samples 600.
      ModulatorState carried = new_modulator_state(stage2.ntf);
      const std::vector<double> warm = test_signal(50, 0.4);
      // Warming the state gives non-zero histories, so a takeover that ignored the carried state
      // would show in the bits.
      for (double x : warm) modulate_sample(carried, x);
      // A non-zero carried count checks that it is subtracted from the channel's resets.
      carried.resets = 5;
      // Channel 1 takes the second state, and the first, a default state, must go unused. The
      // final true requests the end state.
      GaplessCarry carry{"key", std::vector<ModulatorState>{ModulatorState{}, carried}, 1, true};
      // Start is l·13 and the save is at l·613, both inside the l·700 outputs.
      const ChannelDsd want_carry = reference_channel(stage2, input, 1, 600, 13, &carry);
      ASSERT_TRUE(want_carry.end_state.has_value());
      expect_same(modulate_channel(stage2, input, 1, 600, 13, &carry, progress), want_carry,
                  what + " carry");
      expect_same(
          modulate_channel(stage2, input, 1, 600, 13, &carry, progress, BlockPath::PerSampleOnly),
          want_carry, what + " carry per sample");
    }
  }
}

TEST(ModulateChannel, CarriedStateOfAnotherOrderIsRunInFull) {
  const DsdStage2 stage2 = make_stage2(4, 3);
  // An order-8 state is carried into an order-3 stage. After takeover the loop runs with the
  // state's own coefficients, as reference_sample does.
  ModulatorState carried = new_modulator_state(design_ntf(8, 20000.0 / 2822400.0, 1.45));
  for (double x : test_signal(80, 0.3)) modulate_sample(carried, x);
  GaplessCarry carry{"k", std::vector<ModulatorState>{carried}, 0, true};
  const std::vector<double> input = test_signal(900);
  base::Progress progress;
  expect_same(modulate_channel(stage2, input, 0, 800, 40, &carry, progress),
              reference_channel(stage2, input, 0, 800, 40, &carry), "order 8 carried into 3");
}

TEST(ModulateChannel, TakeoverAndSavePositions) {
  // L = 8, lead 8, count 1000: samples 0 .. 63 stay 0, the carried state
  // enters at 64, the end state is the one before sample 8 064.
  const DsdStage2 stage2 = make_stage2(8, 5);
  const std::vector<double> input = test_signal(1100, 0.5);
  ModulatorState carried = new_modulator_state(stage2.ntf);
  for (double x : test_signal(100, 0.3)) modulate_sample(carried, x);
  GaplessCarry carry{"k", std::vector<ModulatorState>{carried}, 0, true};
  base::Progress progress;
  const ChannelDsd out = modulate_channel(stage2, input, 0, 1000, 8, &carry, progress);
  // Samples 0..63 are bytes 0..7, untouched before the takeover at 8·8 = 64.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out.bits[i], 0) << i;
  EXPECT_NE(out.bits[8], 0);
  ASSERT_TRUE(out.end_state.has_value());

  // The reference saves the state before modulating sample 8 064.
  const ChannelDsd want = reference_channel(stage2, input, 0, 1000, 8, &carry);
  expect_same(out, want, "takeover and save");

  // Without save_end there is no end state; without states no takeover.
  GaplessCarry no_save{"k", std::vector<ModulatorState>{carried}, 0, false};
  EXPECT_FALSE(modulate_channel(stage2, input, 0, 1000, 8, &no_save, progress).end_state);
  GaplessCarry no_states{"k", std::nullopt, 0, false};
  // A carry without states modulates from sample 0, like no carry at all.
  const ChannelDsd fresh = modulate_channel(stage2, input, 0, 1000, 8, &no_states, progress);
  EXPECT_EQ(fresh.bits, modulate_channel(stage2, input, 0, 1000, 8, nullptr, progress).bits);
  EXPECT_NE(fresh.bits[0], 0);
}

TEST(ModulateChannel, ResetsCountOnlyAfterTheTakeover) {
  // Gain 200 overloads the loop again and again.
  const DsdStage2 stage2 = make_stage2(8, 3, 200.0);
  const std::vector<double> input = test_signal(200, 0.9);
  ModulatorState carried = new_modulator_state(stage2.ntf);
  GaplessCarry carry{"k", std::vector<ModulatorState>{carried}, 0, false};
  base::Progress progress;
  // Start is 8·50 = 400. save_end is false, so only the reset count matters here.
  const ChannelDsd from_zero = modulate_channel(stage2, input, 0, 150, 50, &carry, progress);
  (*carry.states)[0].resets = 7;
  const ChannelDsd from_seven = modulate_channel(stage2, input, 0, 150, 50, &carry, progress);
  EXPECT_GT(from_zero.resets, 100u);
  // The carried count is subtracted after takeover, so raising it from 0 to 7 changes nothing.
  EXPECT_EQ(from_seven.resets, from_zero.resets);
  EXPECT_EQ(from_seven.resets, reference_channel(stage2, input, 0, 150, 50, &carry).resets);
  // A carried count above the final one (no takeover happened) gives 0.
  (*carry.states)[0].resets = 1000000;
  const std::vector<double> short_input(3, 0.9);
  // Three inputs reach only about 32 positions, far before start 400. No takeover happens and the
  // state's 0 resets stay below the carried 1000000, which clamps the result to 0.
  EXPECT_EQ(modulate_channel(stage2, short_input, 0, 3, 50, &carry, progress).resets, 0u);
  // Without a carry every reset of the channel counts.
  const ChannelDsd alone = modulate_channel(stage2, input, 0, 200, 0, nullptr, progress);
  // Without a carry, resets before position 400 count too.
  EXPECT_GT(alone.resets, from_zero.resets);
  EXPECT_EQ(alone.resets, reference_channel(stage2, input, 0, 200, 0, nullptr).resets);
}

TEST(ModulateChannel, DiskInputGivesTheSameChannel) {
  const std::vector<double> input = test_signal(3000);
  const DsdStage2 stage2 = make_stage2(8, 7);
  base::Progress progress;
  const ChannelDsd want = modulate_channel(stage2, input, 0, 3000, 0, nullptr, progress);
  // Writes the same input as four phase files, phase by phase, each in increasing time.
  DiskIntermediate disk = write_intermediate(std::filesystem::temp_directory_path(), 4, 0,
                                             input.size(), nullptr, [&](SampleSink sink) {
                                               for (std::uint64_t p = 0; p < 4; ++p) {
                                                 for (std::uint64_t i = p; i < input.size(); i += 4)
                                                   sink(i, input[i]);
                                               }
                                             });
  const ChannelDsd got = modulate_channel(stage2, disk, 3000, 0, 3000, 0, nullptr, progress);
  // The disk overload reads the intermediate sequentially, each sample once.
  EXPECT_EQ(disk.pos(), 3000u);  // every sample read once
  EXPECT_FALSE(disk.read_error().has_value());
  expect_same(got, want, "disk");
}

// The stream has S = L·(n_in + ⌈D/L⌉ + 1) positions and `done` grows by 2^20
// for every multiple of 2^20 it passes: one input sample more or less at
// S = 2^20 decides whether the step is counted.
TEST(ModulateChannel, DoneCountsTheWholeExtendedStream) {
  struct Case {
    std::uint64_t factor, inputs, done;
  };
  // Each pair straddles S = 2^20. For L = 2, 2·(524279 + 9) = 1048576 reaches it and counts, while
  // 2·(524278 + 9) = 1048574 does not.
  const Case cases[] = {
      {2, 524279, kProgressStep},  // D = 15: S = 2·(n_in + 8 + 1)
      {2, 524278, 0},
      {4, 262135, kProgressStep},  // D = 31: S = 4·(n_in + 8 + 1)
      {4, 262134, 0},
      {64, 16375, kProgressStep},  // D = 511: S = 64·(n_in + 8 + 1)
      {64, 16374, 0},
  };
  for (const Case& c : cases) {
    const DsdStage2 stage2 = make_stage2(c.factor, 3);
    const std::vector<double> input(c.inputs, 0.1);
    base::Progress progress;
    modulate_channel(stage2, input, 0, c.inputs, 0, nullptr, progress);
    EXPECT_EQ(progress.done.load(), c.done) << "L " << c.factor << " n_in " << c.inputs;
  }
}

TEST(ModulateChannel, DoneCountsWholeStepsAndCancelStops) {
  // L = 2: D = 15, S = 2·(n_in + 9) stream positions.
  const DsdStage2 stage2 = make_stage2(2, 4);
  const std::vector<double> input = test_signal(600000, 0.5);
  base::Progress progress;
  const ChannelDsd full = modulate_channel(stage2, input, 0, input.size(), 0, nullptr, progress);
  EXPECT_EQ(progress.done.load(), kProgressStep);  // S = 1 200 018

  base::Progress cancelled;
  // Cancel is set from the start but is only consulted at a step crossing, so the run proceeds up
  // to the first one.
  cancelled.cancel = true;
  const ChannelDsd part = modulate_channel(stage2, input, 0, input.size(), 0, nullptr, cancelled);
  EXPECT_EQ(cancelled.done.load(), kProgressStep);
  ASSERT_EQ(part.bits.size(), full.bits.size());
  // Stopped at the first crossing: output up to 2^20 − D, nothing after it.
  const std::size_t stop_byte = (kProgressStep - 15) / 8;
  // Bytes stop_byte − 1 and stop_byte are left unchecked; only bytes clear of the stop are
  // compared.
  EXPECT_TRUE(std::equal(part.bits.begin(), part.bits.begin() + stop_byte - 1, full.bits.begin()));
  EXPECT_TRUE(std::all_of(part.bits.begin() + stop_byte + 1, part.bits.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tessarine::core
