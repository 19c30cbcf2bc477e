#include "core/quantize.h"

#include <cmath>

#include "base/assert.h"
#include "base/random.h"

namespace tessarine::core {
namespace {

constexpr double kErrorLimit = 2.0;  // LSB; bounds the fed-back error

struct Range {
  double lo;
  double hi;
};

// Rounds half away from zero and limits to `range`. NaN compares false
// everywhere and so lands on `range.lo` and counts as limited, which std::clamp
// (undefined for NaN) would not guarantee.
inline double round_and_limit(double w, Range range, std::uint64_t& clipped) {
  const double q0 = std::round(w);
  if (q0 >= range.lo && q0 <= range.hi) return q0;
  ++clipped;
  return q0 > range.hi ? range.hi : range.lo;
}

// The error that enters the feedback history: limited to ±2, and 0 when it is
// not finite (an infinite or NaN sample).
inline double feedback_error(double e) {
  if (!std::isfinite(e)) return 0.0;
  if (e > kErrorLimit) return kErrorLimit;
  if (e < -kErrorLimit) return -kErrorLimit;
  return e;
}

// The per-sample loop, specialised at compile time so that the plain and
// dithered paths carry no shaping work and the shaping state lives in
// registers. The feedback value of each sample is `partial` (the terms
// k = 2..8, summed in order after the previous sample) plus the k = 1 term;
// the order of every operation is fixed, so all specialisations agree with
// the general formula bit for bit.
template <bool kDither, bool kShape>
std::uint64_t run(std::span<const double> in, std::span<std::int32_t> out, double gain,
                  double scale, Range range, base::Xoshiro256pp& rng,
                  const FeedbackCoefficients& fc) {
  std::uint64_t clipped = 0;
  const std::size_t n = in.size();

  // Histories, index 0 = most recent (e_{n-1}, y_{n-1}).
  double e[kMaxLoopOrder] = {};
  double y[kMaxLoopOrder] = {};
  double c[kMaxLoopOrder];
  double a[kMaxLoopOrder];
  for (std::size_t k = 0; k < kMaxLoopOrder; ++k) {
    c[k] = fc.c[k];
    a[k] = fc.a[k];
  }
  double partial = 0.0;

  for (std::size_t i = 0; i < n; ++i) {
    double feedback = 0.0;
    if constexpr (kShape) feedback = partial + (c[0] * e[0] - a[0] * y[0]);
    const double input = (gain * in[i]) * scale;
    const double v = kShape ? feedback + input : input;

    double w = v;
    if constexpr (kDither) {
      const double u1 = rng.next_unit();
      const double u2 = rng.next_unit();
      w = (u1 - u2) + v;
    }

    const double q = round_and_limit(w, range, clipped);
    out[i] = static_cast<std::int32_t>(q);

    if constexpr (kShape) {
      for (std::size_t k = kMaxLoopOrder - 1; k > 0; --k) {
        e[k] = e[k - 1];
        y[k] = y[k - 1];
      }
      e[0] = feedback_error(q - v);
      y[0] = feedback;
      double sum = 0.0;
      for (std::size_t k = 1; k < kMaxLoopOrder; ++k) sum += c[k] * e[k] - a[k] * y[k];
      partial = sum;
    }
  }
  return clipped;
}

}  // namespace

QuantizedChannel quantize_channel(std::span<const double> samples, std::uint32_t bits,
                                  Dither dither, const Ntf* ntf, std::uint64_t seed, double gain) {
  base::ensure(bits >= 8 && bits <= 32, "assertion failed: (8..=32).contains(&bits)");
  const FeedbackCoefficients fc = ntf ? feedback_coefficients(*ntf) : FeedbackCoefficients{};

  const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  const Range range{-scale, scale - 1.0};
  base::Xoshiro256pp rng(seed);

  QuantizedChannel result;
  result.samples.resize(samples.size());
  const std::span<std::int32_t> out(result.samples);
  const bool dithered = dither == Dither::Triangular;
  const bool shaped = ntf != nullptr;
  if (dithered && shaped) {
    result.clipped = run<true, true>(samples, out, gain, scale, range, rng, fc);
  } else if (dithered) {
    result.clipped = run<true, false>(samples, out, gain, scale, range, rng, fc);
  } else if (shaped) {
    result.clipped = run<false, true>(samples, out, gain, scale, range, rng, fc);
  } else {
    result.clipped = run<false, false>(samples, out, gain, scale, range, rng, fc);
  }
  return result;
}

}  // namespace tessarine::core
