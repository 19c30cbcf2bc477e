#include "core/quantize.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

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
template <bool kTrunc>
inline double round_and_limit(double w, Range range, std::uint64_t& clipped) {
  const double q0 =
      kTrunc ? detail::round_half_away_by_trunc(w) : detail::round_half_away(w);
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

using History = std::array<double, kMaxLoopOrder>;  // index 0 = most recent

// Both helpers are written out through index sequences rather than loops so
// that the compiler keeps the histories in registers (a shifting loop would
// become a memmove call per sample) and the summation order stays k = 2..8.
template <std::size_t... K>
inline void push(History& h, double value, std::index_sequence<K...>) {
  ((h[kMaxLoopOrder - 1 - K] = h[kMaxLoopOrder - 2 - K]), ...);
  h[0] = value;
}

// Σ_{k=2..8} (c_k·e_k − a_k·y_k), left to right, from 0.
template <std::size_t... K>
inline double older_terms(const History& c, const History& a, const History& e, const History& y,
                          std::index_sequence<K...>) {
  double sum = 0.0;
  ((sum += c[K + 1] * e[K + 1] - a[K + 1] * y[K + 1]), ...);
  return sum;
}

using Older = std::make_index_sequence<kMaxLoopOrder - 1>;

// The per-sample loop, specialised at compile time so that the plain and
// dithered paths carry no shaping work. The feedback value of each sample is
// `partial` (the terms k = 2..8, formed after the previous sample, off the
// critical path) plus the k = 1 term; the order of every operation is fixed,
// so all specialisations give the same bits as the general formula. The loop
// state is copied into locals for the run (so that it stays in registers) and
// stored back at its end, so consecutive runs continue one sequence.
template <bool kDither, bool kShape, bool kTrunc = false>
__attribute__((always_inline)) inline std::uint64_t run_loop(std::span<const double> in, std::span<std::int32_t> out, double gain,
                       double scale, Range range, base::Xoshiro256pp& rng,
                       const FeedbackCoefficients& fc, detail::QuantizerLoop& loop) {
  std::uint64_t clipped = 0;
  const std::size_t n = in.size();
  const History c = fc.c;
  const History a = fc.a;
  History e = loop.e;
  History y = loop.y;
  double partial = loop.partial;
  base::Xoshiro256pp generator = rng;  // in registers for the run

  // `out` may lie in `in`'s storage (see run): stored through a type that may
  // alias anything, so that the compiler keeps every store after the reads
  // of the same bytes.
  using SharedInt = std::int32_t __attribute__((may_alias));
  SharedInt* const destination = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    double feedback = 0.0;
    if constexpr (kShape) feedback = partial + (c[0] * e[0] - a[0] * y[0]);
    const double input = (gain * in[i]) * scale;
    const double v = kShape ? feedback + input : input;

    double w = v;
    if constexpr (kDither) {
      const double u1 = generator.next_unit();
      const double u2 = generator.next_unit();
      w = (u1 - u2) + v;
    }

    const double q = round_and_limit<kTrunc>(w, range, clipped);
    destination[i] = static_cast<std::int32_t>(q);

    if constexpr (kShape) {
      push(e, feedback_error(q - v), Older{});
      push(y, feedback, Older{});
      partial = older_terms(c, a, e, y, Older{});
    }
  }
  loop.e = e;
  loop.y = y;
  loop.partial = partial;
  rng = generator;
  return clipped;
}

// The loop as the processor at hand runs it best: built for SSE4.1 where the
// processor has it (the rounding's truncation is one instruction there), else
// for the baseline. Both round exactly as std::round, so the integers are
// the same.
template <bool kDither, bool kShape>
std::uint64_t run_baseline(std::span<const double> in, std::span<std::int32_t> out, double gain,
                           double scale, Range range, base::Xoshiro256pp& rng,
                           const FeedbackCoefficients& fc, detail::QuantizerLoop& loop) {
  return run_loop<kDither, kShape, false>(in, out, gain, scale, range, rng, fc, loop);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool kDither, bool kShape>
__attribute__((target("sse4.1"))) std::uint64_t run_sse41(
    std::span<const double> in, std::span<std::int32_t> out, double gain, double scale,
    Range range, base::Xoshiro256pp& rng, const FeedbackCoefficients& fc,
    detail::QuantizerLoop& loop) {
  return run_loop<kDither, kShape, true>(in, out, gain, scale, range, rng, fc, loop);
}

bool sse41_available() {
  static const bool available = __builtin_cpu_supports("sse4.1");
  return available;
}
#endif

template <bool kDither, bool kShape>
std::uint64_t run_best(std::span<const double> in, std::span<std::int32_t> out, double gain,
                       double scale, Range range, base::Xoshiro256pp& rng,
                       const FeedbackCoefficients& fc, detail::QuantizerLoop& loop) {
#if defined(__x86_64__) || defined(__i386__)
  if (sse41_available()) {
    return run_sse41<kDither, kShape>(in, out, gain, scale, range, rng, fc, loop);
  }
#endif
  return run_baseline<kDither, kShape>(in, out, gain, scale, range, rng, fc, loop);
}

// Checks the bit depth before anything else is set up (also for empty input).
FeedbackCoefficients checked_coefficients(std::uint32_t bits, const Ntf* ntf) {
  base::ensure(bits >= 8 && bits <= 32, "assertion failed: (8..=32).contains(&bits)");
  return ntf ? feedback_coefficients(*ntf) : FeedbackCoefficients{};
}

}  // namespace

ChannelQuantizer::ChannelQuantizer(std::uint32_t bits, Dither dither, const Ntf* ntf,
                                   std::uint64_t seed, double gain)
    : fc_(checked_coefficients(bits, ntf)),
      gain_(gain),
      scale_(std::ldexp(1.0, static_cast<int>(bits) - 1)),
      lo_(-scale_),
      hi_(scale_ - 1.0),
      dithered_(dither == Dither::Triangular),
      shaped_(ntf != nullptr),
      rng_(seed) {}

void ChannelQuantizer::run(std::span<const double> in, std::span<std::int32_t> out) {
  base::ensure(in.size() == out.size(), "quantiser output span differs in size from its input");
  const auto* in_begin = reinterpret_cast<const char*>(in.data());
  const auto* out_begin = reinterpret_cast<const char*>(out.data());
  const bool apart = out_begin + out.size_bytes() <= in_begin || in_begin + in.size_bytes() <= out_begin;
  base::ensure(apart || out_begin <= in_begin, "quantiser output overlaps its input ahead of it");
  const Range range{lo_, hi_};
  if (dithered_ && shaped_) {
    clipped_ += run_best<true, true>(in, out, gain_, scale_, range, rng_, fc_, loop_);
  } else if (dithered_) {
    clipped_ += run_best<true, false>(in, out, gain_, scale_, range, rng_, fc_, loop_);
  } else if (shaped_) {
    clipped_ += run_best<false, true>(in, out, gain_, scale_, range, rng_, fc_, loop_);
  } else {
    clipped_ += run_best<false, false>(in, out, gain_, scale_, range, rng_, fc_, loop_);
  }
}

QuantizedChannel quantize_channel(std::span<const double> samples, std::uint32_t bits,
                                  Dither dither, const Ntf* ntf, std::uint64_t seed, double gain) {
  ChannelQuantizer quantizer(bits, dither, ntf, seed, gain);
  QuantizedChannel result;
  result.samples.resize(samples.size());
  quantizer.run(samples, result.samples);
  result.clipped = quantizer.clipped();
  return result;
}

}  // namespace tessarine::core
