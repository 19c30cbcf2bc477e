/*
 * Tests quantize_channel and ChannelQuantizer, which scale double samples by a gain, optionally
 * add triangular dither and noise-shaping feedback from an Ntf, round half away from zero and
 * clamp to a signed range of 8 to 32 bits, counting the clipped samples. The tests pin the
 * rounding helpers to std::round, the range ends and edge values, and the handling of NaN and
 * infinities. They check that seeded dither is reproducible and that piecewise runs, even over
 * their own input, equal one whole call. Results are also compared bit for bit with reference
 * outputs from a data file, and error_power measures the shaped noise with an FFTW periodogram.
 */
#include "core/quantize.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/assert.h"
#include "core/ntf.h"
#include "support/assertion_text.h"

namespace tessarine::core {
namespace {

using test::assertion_text;

// One LSB at 24 bits with full scale 1.0. An input of 1.0 maps to 2^23, one past the top code,
// before clamping.
constexpr double kLsb24 = 1.0 / 8388608.0;  // 2^-23

// Plain 24-bit quantisation: no dither, no shaping, gain 1.
QuantizedChannel plain24(const std::vector<double>& in) {
  return quantize_channel(in, 24, Dither::Off, nullptr, kDitherSeed, 1.0);
}

// The quantiser's own rounding against std::round, bit for bit (signed zeros
// included): the halves and their neighbours at every scale, the edges where
// doubles stop having a fraction, the specials, and random values of every
// magnitude the quantiser meets.
TEST(Quantize, OwnRoundingIsStdRoundBitForBit) {
  // Fixed cases: signed zeros, both sides of 0.5, the smallest subnormal, the smallest normal, the
  // largest double, both infinities and NaN.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                0x1.fffffffffffffp-2,  // the largest double below 0.5
                                -0x1.fffffffffffffp-2,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // For each power of two k up to 2^54, these are values at k, k ± 1 and 3k, each ± 0.5, plus the
  // neighbouring doubles of those halves. Beyond 2^52, adding 0.5 already rounds, so these probe
  // values that have no fraction left.
  for (int exponent = 0; exponent <= 54; ++exponent) {
    const double k = std::ldexp(1.0, exponent);
    for (double base : {k, k - 1.0, k + 1.0, 3.0 * k}) {
      for (double half : {base + 0.5, base - 0.5}) {
        // The half itself and its neighbouring doubles toward zero and toward a large positive
        // value.
        for (double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300)}) {
          values.push_back(v);
          values.push_back(-v);
        }
      }
    }
  }
  // A 64-bit linear congruential generator drives 2 000 000 random values. The top 53 bits give a
  // unit in [0, 1), which is scaled by 2^-4 up to 2^35, with the sign alternating.
  std::uint64_t state = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 2'000'000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double unit = static_cast<double>(state >> 11) * 0x1.0p-53;
    const double magnitude = std::ldexp(unit, static_cast<int>(i % 40) - 4);
    values.push_back(i % 2 == 0 ? magnitude : -magnitude);
  }
  // Both rounding routines must give the same bit pattern as std::round, so −0.4 must give −0.0
  // and not +0.0. NaN only has to stay NaN, because its payload may differ.
  for (double v : values) {
    const double expected = std::round(v);
    for (const double got : {detail::round_half_away(v), detail::round_half_away_by_trunc(v)}) {
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << v;
        continue;
      }
      // ASSERT stops at the first mismatch rather than flooding the log over millions of values;
      // hexfloat prints the exact input.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
          << std::hexfloat << v;
    }
  }
}

// The integers written over the samples themselves (the engine quantises a
// channel into its own stage-1 array, in pieces) are those of a separate
// output; an output ahead of its input is refused.
TEST(Quantize, IntegersOverTheirOwnSamples) {
  const Ntf ntf = design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  // 100 003 samples, so the last 777-sample piece is short.
  std::vector<double> signal(100'003);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    // The two tones sum to at most 1.0; with gain 1.1 the peaks pass full scale, which the clipped
    // > 0 check relies on.
    signal[i] = 0.9 * std::sin(0.001 * static_cast<double>(i)) + 0.1 * std::sin(0.3 * i);
  }
  const QuantizedChannel expected =
      quantize_channel(signal, 24, Dither::Triangular, &ntf, kDitherSeed, 1.1);
  // in and out alias the same bytes. out[i] sits at byte 4i, inside double i/2, so each write
  // lands at or behind the sample being read.
  std::vector<double> storage = signal;
  const std::span<const double> in(storage);
  const std::span<std::int32_t> out(reinterpret_cast<std::int32_t*>(storage.data()),
                                    storage.size());
  ChannelQuantizer quantizer(24, Dither::Triangular, &ntf, kDitherSeed, 1.1);
  // Pieces of 777 samples must carry the dither state, shaping history and clip count from one
  // call to the next.
  for (std::size_t first = 0; first < signal.size(); first += 777) {
    const std::size_t n = std::min<std::size_t>(777, signal.size() - first);
    quantizer.run(in.subspan(first, n), out.subspan(first, n));
  }
  // The int32 view over storage must equal the separately computed samples. The clip counts must
  // agree too, and the signal must actually have clipped for that count to mean something.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.samples.begin()));
  EXPECT_EQ(quantizer.clipped(), expected.clipped);
  EXPECT_GT(expected.clipped, 0u);

  // out starts one double (two int32) ahead of in, so writing ahead[0] would overwrite in[1]
  // before it is read; the quantiser refuses this.
  const std::span<std::int32_t> ahead(reinterpret_cast<std::int32_t*>(storage.data() + 1), 10);
  EXPECT_EQ(assertion_text([&] { quantizer.run(in.first(10), ahead); }),
            "quantiser output overlaps its input ahead of it");
}

TEST(Quantize, BitsOutsideRangeIsInternalError) {
  const std::vector<double> none;
  // 7 and 33 fail the range check with its text, while 8 and 32, the accepted ends, give
  // assertion_text's 'no assertion'.
  for (std::uint32_t bits : {7u, 33u}) {
    EXPECT_EQ(assertion_text([&] { quantize_channel(none, bits, Dither::Off, nullptr, 0, 1.0); }),
              "assertion failed: (8..=32).contains(&bits)")
        << bits;
  }
  for (std::uint32_t bits : {8u, 32u}) {
    EXPECT_EQ(assertion_text([&] { quantize_channel(none, bits, Dither::Off, nullptr, 0, 1.0); }),
              "no assertion")
        << bits;
  }
}

TEST(Quantize, RangeLimitsPerBitDepth) {
  struct Case {
    std::uint32_t bits;
    std::int32_t lo, hi;
  };
  for (const Case& c : {Case{8, -128, 127}, Case{24, -8388608, 8388607},
                        Case{32, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()}}) {
    // −4 and 4 clip to the ends of the range and are counted. −1.0 lands exactly on the lowest
    // code and is not counted, so two of the three samples clip.
    const std::vector<double> in = {-4.0, -1.0, 4.0};
    const auto out = quantize_channel(in, c.bits, Dither::Off, nullptr, 0, 1.0);
    EXPECT_EQ(out.samples, (std::vector<std::int32_t>{c.lo, c.lo, c.hi})) << c.bits;
    EXPECT_EQ(out.clipped, 2u) << c.bits;
  }
}

TEST(Quantize, EdgeValuesAt24Bits) {
  struct Case {
    double in;
    std::int32_t out;
    std::uint64_t clipped;
  };
  // At 24 bits, 1.0 becomes 2^23, one past the top, and is clamped and counted, while −1.0 is
  // exactly −2^23. Half an LSB rounds away from zero to ±1, 1.5 LSB to 2 and −2.5 LSB to −3, but
  // 0.49 LSB gives 0. 0.25 is 2^21.
  const Case cases[] = {
      {1.0, 8388607, 1},     {-1.0, -8388608, 0},  {0.5 * kLsb24, 1, 0},   {-0.5 * kLsb24, -1, 0},
      {0.49 * kLsb24, 0, 0}, {1.5 * kLsb24, 2, 0}, {-2.5 * kLsb24, -3, 0}, {0.25, 2097152, 0},
  };
  for (const Case& c : cases) {
    const auto out = plain24({c.in});
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0], c.out) << c.in;
    EXPECT_EQ(out.clipped, c.clipped) << c.in;
  }
}

TEST(Quantize, GainScalesBeforeRounding) {
  // At 16 bits, 0.5 × gain 0.5 = 0.25 of full scale 2^15, which gives 8192. The gain is therefore
  // applied before scaling and rounding.
  const auto out = quantize_channel(std::vector<double>{0.5}, 16, Dither::Off, nullptr, 0, 0.5);
  EXPECT_EQ(out.samples, std::vector<std::int32_t>{8192});
}

TEST(Quantize, NanIsLowestAndClippedInfinityIsLimited) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN goes to the lowest code and ±infinity to the range ends, and all three count as clipped;
  // zero stays 0.
  const auto out = plain24({nan, inf, -inf, 0.0});
  EXPECT_EQ(out.samples, (std::vector<std::int32_t>{-8388608, 8388607, -8388608, 0}));
  EXPECT_EQ(out.clipped, 3u);
}

TEST(Quantize, NonFiniteSamplesDoNotDerailShaping) {
  const Ntf ntf = design_ntf(7, 24000.0 / 352800.0, 10.0);
  std::vector<double> in(2000, 0.0);
  in[100] = std::numeric_limits<double>::quiet_NaN();
  in[200] = std::numeric_limits<double>::infinity();
  in[300] = 5.0;  // a finite overload: the ±2 limit keeps the loop bounded
  const auto out = quantize_channel(in, 24, Dither::Triangular, &ntf, kDitherSeed, 1.0);
  // Exactly the three bad samples clip. After each one, the shaping loop returns to small values
  // instead of staying at a rail.
  EXPECT_EQ(out.clipped, 3u);
  EXPECT_EQ(out.samples[100], -8388608);
  EXPECT_EQ(out.samples[200], 8388607);
  EXPECT_EQ(out.samples[300], 8388607);
  // Apart from the bad samples, silence stays within a few LSB of 0 (the
  // shaped dither has a gain of at most 10 on a ±2 LSB error).
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == 100 || i == 200 || i == 300) continue;
    // 40 is twice the 10 × 2 LSB figure above, which leaves a margin.
    EXPECT_LE(std::abs(out.samples[i]), 40) << i;
  }
}

TEST(Quantize, EmptyInputAfterChecks) {
  const std::vector<double> none;
  // Empty input gives an empty result with no clips, but the argument checks still run before it
  // returns, including the shaping order.
  const auto out = quantize_channel(none, 24, Dither::Triangular, nullptr, 1, 1.0);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_EQ(out.clipped, 0u);
  Ntf order9 = design_ntf(9, 0.005, 1.5);
  EXPECT_EQ(assertion_text([&] { quantize_channel(none, 24, Dither::Off, &order9, 1, 1.0); }),
            "modulator order 9 outside 1..=8");
  // The bit depth is checked first.
  EXPECT_EQ(assertion_text([&] { quantize_channel(none, 7, Dither::Off, &order9, 1, 1.0); }),
            "assertion failed: (8..=32).contains(&bits)");
}

// Two draws per sample, u1 − u2 in that order: seed 0x5EED gives the dither
// values −0.43408550003432433 then −0.3464647693493035. Inputs placed just
// above and below the rounding threshold pin both values to ~1e-7 LSB.
TEST(Quantize, TriangularDitherFromSeed) {
  struct Case {
    double v0, v1;
    std::vector<std::int32_t> want;
  };
  // A sample rounds to 1 when v + d exceeds 0.5. With d0 ≈ −0.43409 and d1 ≈ −0.34646, the first
  // case sits about 1e-7 above both thresholds and the second about 1e-7 below, e.g. 0.9340856 −
  // 0.4340855 = 0.5000001.
  const Case cases[] = {
      {0.9340856, 0.8464648, {1, 1}},
      {0.9340854, 0.8464646, {0, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> in = {c.v0 * kLsb24, c.v1 * kLsb24};
    const auto out = quantize_channel(in, 24, Dither::Triangular, nullptr, kDitherSeed, 1.0);
    EXPECT_EQ(out.samples, c.want) << c.v0;
  }
}

TEST(Quantize, DitherIsReproduciblePerSeedAndSmall) {
  // On silence each output is round(u1 − u2), which lies in (−1, 1), so it can only be −1, 0 or 1.
  // The same seed must repeat the output and seed + 1 must change it.
  const std::vector<double> silence(10000, 0.0);
  const auto a = quantize_channel(silence, 24, Dither::Triangular, nullptr, kDitherSeed, 1.0);
  const auto b = quantize_channel(silence, 24, Dither::Triangular, nullptr, kDitherSeed, 1.0);
  const auto other =
      quantize_channel(silence, 24, Dither::Triangular, nullptr, kDitherSeed + 1, 1.0);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.samples, other.samples);
  // A quarter of 10 000 samples is 2 500. For this binomial count σ ≈ 43, so the allowance of 200
  // is about 4.6 σ.
  int nonzero = 0;
  for (std::int32_t s : a.samples) {
    EXPECT_TRUE(s >= -1 && s <= 1) << s;
    nonzero += s != 0;
  }
  // P(|u1 − u2| ≥ 0.5) = 1/4.
  EXPECT_NEAR(nonzero, 2500, 200);
  EXPECT_EQ(a.clipped, 0u);
}

// Power of the quantisation error (output minus exact input, in LSB²) per
// band, from a Hann-windowed periodogram.
struct BandPower {
  // Summed over bins 1..n/2, so DC is excluded. in_band counts the bins whose frequency k·rate/n
  // is at most band_hz; total counts them all.
  double in_band;
  double total;
};

// The error is the output minus the input scaled by 2^23, so it is in 24-bit LSB whatever q's
// depth; the tests call it only on 24-bit output. Both results share one window and scale, so only
// ratios between runs are used.
BandPower error_power(const std::vector<double>& in, const QuantizedChannel& q, double rate_hz,
                      double band_hz) {
  const std::size_t n = in.size();
  std::vector<double> err(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
    err[i] = (q.samples[i] - in[i] * 8388608.0) * hann;
  }
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  // FFTW_ESTIMATE plans without overwriting err, so the windowed error need not be refilled after
  // planning. The plan is destroyed once it has run.
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), err.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  BandPower p{0.0, 0.0};
  for (std::size_t k = 1; k < spectrum.size(); ++k) {
    const double power = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    p.total += power;
    // Example: with n = 65 536 at 352 800 Hz each bin is about 5.38 Hz wide, so bins 1 to 3 715
    // fall within 20 kHz.
    if (double(k) * rate_hz / double(n) <= band_hz) p.in_band += power;
  }
  return p;
}

TEST(Quantize, NoiseShapingLowersAudioBandNoise) {
  constexpr double kRate = 352800.0;
  constexpr std::size_t kLength = 1u << 16;
  std::vector<double> tone(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    tone[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / kRate);
  }
  const Ntf ntf = design_ntf(7, 24000.0 / kRate, 10.0);
  // The same tone and dither seed are quantised flat and shaped. Shaping must cut the noise below
  // 20 kHz by more than 40 dB while the total noise rises by more than 3 dB.
  const auto flat = quantize_channel(tone, 24, Dither::Triangular, nullptr, kDitherSeed, 1.0);
  const auto shaped = quantize_channel(tone, 24, Dither::Triangular, &ntf, kDitherSeed, 1.0);
  EXPECT_EQ(flat.clipped, 0u);
  EXPECT_EQ(shaped.clipped, 0u);

  const BandPower f = error_power(tone, flat, kRate, 20000.0);
  const BandPower s = error_power(tone, shaped, kRate, 20000.0);
  const double in_band_db = 10.0 * std::log10(s.in_band / f.in_band);
  const double total_db = 10.0 * std::log10(s.total / f.total);
  // The audio band gets far quieter; the noise moved above it.
  EXPECT_LT(in_band_db, -40.0);
  EXPECT_GT(total_db, 3.0);
  // The measured dB figures are recorded as test properties.
  RecordProperty("in_band_db", std::to_string(in_band_db));
  RecordProperty("total_db", std::to_string(total_db));
}

// The order-7 PCM design as computed by scipy (tests/data/ntf_reference.txt).
Ntf reference_pcm_ntf() {
  std::ifstream in(std::string(TESSARINE_TEST_DATA) + "/ntf_reference.txt");
  std::string line;
  Ntf ntf;
  while (std::getline(in, line)) {
    // Takes the first line that starts with 'case 7 ' and contains ' 10.0'. The next three lines
    // fill zero_angles, b and a in that order, without their leading name word. If no line
    // matches, the Ntf stays empty and the size checks in the test fail.
    if (line.rfind("case 7 ", 0) != 0 || line.find(" 10.0") == std::string::npos) continue;
    for (std::vector<double>* target : {&ntf.zero_angles, &ntf.b, &ntf.a}) {
      std::getline(in, line);
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      for (double v; fields >> v;) target->push_back(v);
    }
    break;
  }
  return ntf;
}

// FNV-1a over each sample's four bytes, least significant first, taken from its unsigned bit
// pattern, so the hash does not depend on host byte order.
std::uint64_t fnv1a64(const std::vector<std::int32_t>& values) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::int32_t v : values) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int byte = 0; byte < 4; ++byte) {
      h = (h ^ ((u >> (8 * byte)) & 0xffu)) * 0x100000001b3ULL;
    }
  }
  return h;
}

// Bit-exact agreement with a second implementation of the loop in plain
// Python floats (tests/data/make_quantize_reference.py), over an input that
// clips often and holds a NaN and an infinity.
TEST(Quantize, MatchesIndependentImplementationBitForBit) {
  // Uses the reference file's coefficients rather than design_ntf's, so only the quantiser loop
  // itself is being compared.
  const Ntf ntf = reference_pcm_ntf();
  ASSERT_EQ(ntf.b.size(), 8u);
  ASSERT_EQ(ntf.a.size(), 8u);
  std::vector<double> in(20000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    // i·40503 mod 65521 is spread over [0, 1), centred and scaled to ±1.1, so many samples clip.
    in[i] = (double(i * 40503 % 65521) / 65521.0 - 0.5) * 2.2;
  }
  in[777] = std::numeric_limits<double>::quiet_NaN();
  in[1500] = std::numeric_limits<double>::infinity();

  std::ifstream ref(std::string(TESSARINE_TEST_DATA) + "/quantize_reference.txt");
  ASSERT_TRUE(ref);
  std::string line;
  int cases = 0;
  while (std::getline(ref, line)) {
    std::istringstream f(line);
    std::uint32_t bits = 0;
    int dither = 0, shaped = 0;
    std::uint64_t seed = 0, count = 0, clipped = 0, hash = 0;
    double gain = 0.0;
    // Each line holds bits, a dither flag, a shaping flag, the seed, the gain, the expected
    // length, the clip count and a hash of all samples, followed by the first eight samples.
    f >> bits >> dither >> shaped >> seed >> gain >> count >> clipped >> hash;
    std::vector<std::int32_t> first;
    for (std::int32_t v; f >> v;) first.push_back(v);
    SCOPED_TRACE(line);
    const auto out = quantize_channel(in, bits, dither ? Dither::Triangular : Dither::Off,
                                      shaped ? &ntf : nullptr, seed, gain);
    ASSERT_EQ(out.samples.size(), count);
    // The first eight samples are compared directly, which gives a readable difference; the hash
    // covers the rest.
    EXPECT_EQ(std::vector<std::int32_t>(out.samples.begin(), out.samples.begin() + 8), first);
    EXPECT_EQ(out.clipped, clipped);
    EXPECT_EQ(fnv1a64(out.samples), hash);
    ++cases;
  }
  // Five configurations must have been read, so a truncated file fails.
  EXPECT_EQ(cases, 5);
}

// A channel quantised in pieces of any size gives the integers and the clip
// count of one whole call: generator, histories and count carry over. The
// signal is loud enough to clip now and then and to keep the shaping loop busy.
TEST(Quantize, PiecewiseRunMatchesWholeChannel) {
  std::vector<double> in(20'000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double t = static_cast<double>(i);
    // The amplitude reaches up to 1.32, about 1.19 after gain 0.9, so each case clips, as checked
    // below.
    in[i] = 1.02 * std::sin(t * 0.0123) + 0.3 * std::sin(t * 1.7);
  }
  in[777] = std::numeric_limits<double>::quiet_NaN();
  const Ntf ntf = design_ntf(7, 24000.0 / 352800.0, 10.0);
  struct Case {
    Dither dither;
    const Ntf* ntf;
    std::uint32_t bits;
  };
  // Covers plain, dither only, shaping only and both, at 24, 16, 24 and 32 bits.
  for (const Case& c : {Case{Dither::Off, nullptr, 24}, Case{Dither::Triangular, nullptr, 16},
                        Case{Dither::Off, &ntf, 24}, Case{Dither::Triangular, &ntf, 32}}) {
    const QuantizedChannel whole = quantize_channel(in, c.bits, c.dither, c.ntf, 99, 0.9);
    ASSERT_GT(whole.clipped, 0u);
    // Pieces of 1 and 7 cross many boundaries, and 4096 leaves a short last piece (20 000 = 4·4096
    // + 3 616). The full length is a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, in.size()}) {
      ChannelQuantizer quantizer(c.bits, c.dither, c.ntf, 99, 0.9);
      // Here the output is kept apart from the input, unlike in IntegersOverTheirOwnSamples.
      std::vector<std::int32_t> out(in.size());
      for (std::size_t first = 0; first < in.size(); first += piece) {
        const std::size_t n = std::min(piece, in.size() - first);
        quantizer.run(std::span(in).subspan(first, n), std::span(out).subspan(first, n));
      }
      EXPECT_EQ(out, whole.samples) << c.bits << " bit, pieces of " << piece;
      EXPECT_EQ(quantizer.clipped(), whole.clipped) << c.bits << " bit, pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tessarine::core
