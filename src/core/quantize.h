// PCM quantiser: one channel of 64-bit floats to signed integers.
//
// Input samples are 64-bit floats with full scale ±1.0; they are multiplied by
// the linear `gain` and by 2^(bits−1), optionally get triangular (TPDF)
// dither of ±1 LSB peak from a seeded Xoshiro256++ generator (two draws per
// sample, u1 − u2), optionally have the quantisation error shaped by the
// error-feedback form of an `Ntf` (order 1..8), are rounded half away from
// zero and limited to [−2^(bits−1), 2^(bits−1) − 1]. Limited samples are
// counted in `clipped`; a NaN sample gives the lowest value and counts as
// clipped. The error fed back is limited to ±2 LSB, and a non-finite error is
// fed back as 0, so one bad sample cannot derail the loop.
//
// Deterministic: the same input, seed and settings give the same integers on
// every run and platform (IEEE double, no contraction). Thread safety: pure
// function; the `Ntf` is only read, so one call per channel may run at once.
// Failure: `bits` outside 8..32 or an `Ntf` order outside 1..8 throw
// base::InternalError before the first sample (also for empty input).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/random.h"
#include "core/ntf.h"

namespace tessarine::core {

enum class Dither { Off, Triangular };

struct QuantizedChannel {
  std::vector<std::int32_t> samples;  // one per input sample, in input order
  std::uint64_t clipped = 0;          // samples limited to the integer range
};

// Seed of channel 0 of a conversion; channel i uses kDitherSeed + i.
inline constexpr std::uint64_t kDitherSeed = 0x5EED;

namespace detail {
// The largest double below one half (0.49999999999999994).
inline constexpr double kBelowHalf = 0x1.fffffffffffffp-2;

// w rounded to the nearest integer, halves away from zero: std::round's value,
// signed zeros included, without its library call (around which the compiler
// saved and reloaded every register of the loop, sample by sample). Moving w
// by the largest double below one half towards its sign and truncating rounds
// exactly: a half lands on the next integer (the sum rounds up to it),
// anything below a half stays below it, and from 2^52 on, where every double
// is an integer, the move rounds away again. Infinities and NaN pass.
// `round_half_away_by_trunc` truncates with std::trunc (one instruction where
// the processor has SSE4.1, the quantiser's build for such processors);
// `round_half_away` through a 64-bit integer, which needs no more than SSE2.
inline double round_half_away_by_trunc(double w) {
  return std::trunc(w + std::copysign(kBelowHalf, w));
}

inline double round_half_away(double w) {
  constexpr double kAllIntegral = 0x1.0p52;
  if (!(std::fabs(w) < kAllIntegral)) return w;  // integral, infinite or NaN
  const auto truncated = static_cast<std::int64_t>(w + std::copysign(kBelowHalf, w));
  return std::copysign(static_cast<double>(truncated), w);
}

// What the noise-shaping loop carries from one sample to the next.
struct QuantizerLoop {
  std::array<double, kMaxLoopOrder> e{};  // limited errors e_{n-1} .. e_{n-8}
  std::array<double, kMaxLoopOrder> y{};  // feedback values y_{n-1} .. y_{n-8}
  double partial = 0.0;                   // the terms k = 2..8 for the next sample
};
}  // namespace detail

// The quantiser of one channel, run piece by piece: `run` continues where the
// previous call ended. `ntf` is copied into feedback coefficients at
// construction and not kept. Not thread-safe; one object per channel.
class ChannelQuantizer {
 public:
  // `bits` 8..32; `ntf` null for no noise shaping.
  ChannelQuantizer(std::uint32_t bits, Dither dither, const Ntf* ntf, std::uint64_t seed,
                   double gain);

  // Quantises the next `in.size()` samples into `out` (same size). `out` may
  // lie in `in`'s own storage when it begins no later than `in` does (the
  // integers of a channel written over its own samples, half their size):
  // each integer then goes into bytes whose samples were read already, and
  // the loop stores them as such. Any other overlap is an internal error.
  void run(std::span<const double> in, std::span<std::int32_t> out);

  // Samples limited so far.
  std::uint64_t clipped() const { return clipped_; }

 private:
  FeedbackCoefficients fc_;
  double gain_;
  double scale_;
  double lo_;
  double hi_;
  bool dithered_;
  bool shaped_;
  base::Xoshiro256pp rng_;
  detail::QuantizerLoop loop_;
  std::uint64_t clipped_ = 0;
};

// The whole channel in one piece. `bits` 8..32; `ntf` null for no noise
// shaping (borrowed for the call).
QuantizedChannel quantize_channel(std::span<const double> samples, std::uint32_t bits,
                                  Dither dither, const Ntf* ntf, std::uint64_t seed, double gain);

}  // namespace tessarine::core
