// The DSD interpolation filter and the channel driver.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

#include "base/assert.h"
#include "core/dsd.h"
#include "core/dsd_loop.h"

namespace tessarine::core {

double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 199; ++k) {
    const double kd = static_cast<double>(k);
    term *= q / (kd * kd);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

PolyphaseBank design_interpolator(std::uint64_t phases, std::uint64_t taps_per_branch,
                                  double beta) {
  const std::uint64_t length = phases * taps_per_branch;
  const double l = static_cast<double>(phases);
  const double centre = (static_cast<double>(length) - 1.0) / 2.0;
  const double i0_beta = bessel_i0(beta);
  std::vector<double> prototype(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    const double s = static_cast<double>(i) - centre;
    double sinc = 1.0;
    if (s / l != 0.0) {
      const double arg = std::numbers::pi * s / l;
      sinc = std::sin(arg) / arg;
    }
    const double ratio = s / centre;
    // max(1 − ratio², 0), with the 0/0 of a one-tap prototype (centre 0)
    // taken as 0 too (std::max would pass the NaN on).
    const double radicand = 1.0 - ratio * ratio;
    const double window = bessel_i0(beta * std::sqrt(radicand > 0.0 ? radicand : 0.0)) / i0_beta;
    prototype[i] = sinc * window;
  }
  PolyphaseBank bank;
  bank.phases = phases;
  bank.branches.resize(phases);
  for (std::uint64_t p = 0; p < phases; ++p) {
    std::vector<double>& branch = bank.branches[p];
    branch.resize(taps_per_branch);
    double sum = 0.0;
    for (std::uint64_t m = 0; m < taps_per_branch; ++m) {
      branch[m] = prototype[p + m * phases];
      sum += branch[m];
    }
    for (double& tap : branch) tap /= sum;
  }
  return bank;
}

namespace {

struct SpanSource {
  std::span<const double> samples;
  std::size_t next_index = 0;
  double next() { return samples[next_index++]; }
};

struct DiskSource {
  DiskIntermediate* intermediate;
  double next() { return next_sample(*intermediate); }
};

// Everything the interpolation loop needs besides the modulator run.
struct Interpolation {
  const PolyphaseBank* bank = nullptr;
  std::uint64_t taps = 0;     // N
  std::uint64_t inputs = 0;   // n_in
  std::uint64_t steps = 0;    // n_in + ceil(D / L) + 1
  std::vector<double> table;  // N rows of L taps: row j, branch p = tap N − 1 − j of p
};

// One interpolator step at the edges of the input: only taps whose input
// index lies in 0 .. n_in − 1, oldest sample first (the order of the ring
// path). `window` holds the N most recent ring values, oldest first.
template <std::size_t L>
void edge_step(const Interpolation& in, std::uint64_t i, const double* window, double* out) {
  const std::uint64_t n = in.taps;
  for (std::size_t p = 0; p < L; ++p) {
    const std::vector<double>& h = in.bank->branches[p];
    bool any = false;
    double acc = 0.0;
    for (std::uint64_t m = n; m-- > 0;) {
      if (m > i || i - m >= in.inputs) continue;
      const double term = h[m] * window[n - 1 - m];
      acc = any ? acc + term : term;
      any = true;
    }
    out[p] = acc;
  }
}

// One interior step from the ring and the tap-major table, in the order of
// edge_step: the fixed 16-tap form, or the general one for other tap counts.
template <std::size_t L>
void ring_step(const Interpolation& in, const double* window, double* out) {
  if (in.taps == kInterpolatorTaps) {
    detail::ring_step_fixed<L, kInterpolatorTaps>(in.table.data(), window, out);
    return;
  }
  const double* row = in.table.data();
  double acc[L];
  for (std::size_t p = 0; p < L; ++p) acc[p] = row[p] * window[0];
  for (std::uint64_t j = 1; j < in.taps; ++j) {
    row += L;
    const double x = window[j];
    for (std::size_t p = 0; p < L; ++p) acc[p] += row[p] * x;
  }
  for (std::size_t p = 0; p < L; ++p) out[p] = acc[p];
}

// A whole block of 64 interior values on the plain path: the interpolator
// steps and the modulator run interleaved in one loop, so the independent
// interpolation sums fill the gaps of the modulator's dependency chain. Same
// operations in the same order as ring_step followed by modulate_block.
// `kQuad`: the interpolator sums four branches per register (AVX builds of
// this body only).
template <std::size_t L, int Order, bool kQuad, class Source>
__attribute__((always_inline)) inline std::uint64_t fused_block_body(const Interpolation& in,
                                                                     Source& source, double* ring,
                                                                     std::uint64_t& r,
                                                                     ModulatorRun& run) {
  constexpr std::size_t kTaps = kInterpolatorTaps;
  const double level = run.level;
  detail::LoopScalars scalars;
  detail::BlockLoop<Order> loop(run.state, scalars);
  std::uint64_t word = 0;
  for (std::size_t s = 0; s < kBlock / L; ++s) {
    const double x = source.next();
    ring[r] = x;
    ring[r + kTaps] = x;
    double values[L];
#if defined(TESSARINE_DSD_AVX)
    if constexpr (kQuad) {
      detail::ring_step_quad<L, kTaps>(in.table.data(), ring + r + 1, values);
    } else {
      detail::ring_step_fixed<L, kTaps>(in.table.data(), ring + r + 1, values);
    }
#else
    detail::ring_step_fixed<L, kTaps>(in.table.data(), ring + r + 1, values);
#endif
    r = r + 1 == kTaps ? 0 : r + 1;
#pragma GCC unroll 8
    for (std::size_t p = 0; p < L; ++p) {
      const std::size_t k = s * L + p;
      word |= static_cast<std::uint64_t>(loop.step(k, level * values[p], scalars)) << k;
    }
  }
  loop.store(run.state, kBlock, scalars);
  return word;
}

template <std::size_t L, int Order, class Source>
std::uint64_t fused_block(const Interpolation& in, Source& source, double* ring, std::uint64_t& r,
                          ModulatorRun& run) {
  return fused_block_body<L, Order, false>(in, source, ring, r, run);
}

#if defined(TESSARINE_DSD_AVX)
// The same compiled for AVX (three-operand forms, four-lane interpolator):
// fewer instructions beside the modulator's chain; every value is computed
// by the same IEEE operations (no FMA: the target is "avx", not "fma").
template <std::size_t L, int Order, class Source>
__attribute__((target("avx"))) std::uint64_t fused_block_avx(const Interpolation& in,
                                                             Source& source, double* ring,
                                                             std::uint64_t& r, ModulatorRun& run) {
  return fused_block_body<L, Order, (L % 4 == 0)>(in, source, ring, r, run);
}

bool dsd_avx_available() {
  static const bool available = __builtin_cpu_supports("avx");
  return available;
}
#endif

template <std::size_t L, int Order, class Source>
void interpolate_and_modulate(const Interpolation& in, Source& source, ModulatorRun& run) {
  constexpr std::uint64_t kStepsPerBlock = kBlock / L;
  const std::uint64_t n = in.taps;
  std::vector<double> ring(2 * n, 0.0);
  double block[kBlock];
  std::size_t fill = 0;
  std::uint64_t r = 0;
  for (std::uint64_t i = 0; i < in.steps;) {
    // Whole interior blocks on the plain path go through the fused loop.
    if (fill == 0 && n == kInterpolatorTaps && i + 1 >= n && i + kStepsPerBlock <= in.inputs &&
        detail::block_is_plain(run, kBlock)) {
      const std::uint64_t t0 = run.position - run.delay;
#if defined(TESSARINE_DSD_AVX)
      const std::uint64_t word =
          dsd_avx_available()
              ? fused_block_avx<L, Order>(in, source, ring.data(), r, run)
              : fused_block<L, Order>(in, source, ring.data(), r, run);
#else
      const std::uint64_t word = fused_block<L, Order>(in, source, ring.data(), r, run);
#endif
      detail::or_bits(run.bits, t0, kBlock, word);
      i += kStepsPerBlock;
      if (!detail::finish_block(run, kBlock)) return;
      continue;
    }
    const double x = i < in.inputs ? source.next() : 0.0;
    ring[r] = x;
    ring[r + n] = x;
    const double* window = ring.data() + r + 1;
    if (i + 1 < n || i >= in.inputs) {
      edge_step<L>(in, i, window, block + fill);
    } else {
      ring_step<L>(in, window, block + fill);
    }
    fill += L;
    if (fill == kBlock) {
      fill = 0;
      if (!modulate_block(run, std::span<const double>(block, kBlock))) return;
    }
    r = r + 1 == n ? 0 : r + 1;
    ++i;
  }
  if (fill > 0) modulate_block(run, std::span<const double>(block, fill));
}

template <std::size_t L, class Source>
void interpolate_and_modulate(const Interpolation& in, Source& source, ModulatorRun& run) {
  // The loop order must cover the state in force after a takeover too.
  int order = detail::effective_order(run.state);
  if (run.held) order = std::max(order, detail::effective_order(*run.held));
  switch (order) {
    case 1:
      return interpolate_and_modulate<L, 1>(in, source, run);
    case 2:
      return interpolate_and_modulate<L, 2>(in, source, run);
    case 3:
      return interpolate_and_modulate<L, 3>(in, source, run);
    case 4:
      return interpolate_and_modulate<L, 4>(in, source, run);
    case 5:
      return interpolate_and_modulate<L, 5>(in, source, run);
    case 6:
      return interpolate_and_modulate<L, 6>(in, source, run);
    case 7:
      return interpolate_and_modulate<L, 7>(in, source, run);
    default:
      return interpolate_and_modulate<L, 8>(in, source, run);
  }
}

template <class Source>
ChannelDsd drive(const DsdStage2& stage2, Source& source, std::uint64_t inputs,
                 std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                 const GaplessCarry* carry, base::Progress& progress, BlockPath path,
                 ChannelSteer* steer) {
  ModulatorRun run;
  run.state = new_modulator_state(stage2.ntf);

  const PolyphaseBank& bank = stage2.bank;
  base::ensure(!bank.branches.empty(), "index out of range: interpolation bank has no branch");
  base::ensure(bank.phases > 0, "attempt to divide by zero: interpolation bank has no phase");
  const std::uint64_t factor = bank.branches.size();
  if (factor != 2 && factor != 4 && factor != 8 && factor != 16 && factor != 32 && factor != 64) {
    base::internal_error(fmt::format("interpolation factor {} not supported", factor).c_str());
  }
  base::ensure(bank.phases == factor && stage2.factor == factor,
               "interpolation bank does not match the factor");
  const std::uint64_t taps = bank.branches[0].size();
  base::ensure(taps > 0, "interpolation bank has empty branches");
  for (const auto& branch : bank.branches) {
    base::ensure(branch.size() == taps, "interpolation branches differ in length");
  }

  const bool takes_over = carry != nullptr && carry->states.has_value();
  if (takes_over) {
    base::ensure(channel < carry->states->size(), "index out of range: no carried state");
    run.held = (*carry->states)[channel];
    run.takeover_pending = true;
  }
  run.start = takes_over ? stage2.factor * lead : 0;
  if (carry != nullptr && carry->save_end) run.save_at = stage2.factor * (lead + count);
  run.end = bank.phases * inputs;
  run.delay = (taps * factor - 1) / 2;
  run.level = stage2.gain * 0.5;
  run.done = &progress.done;
  run.pause = &progress.pause;
  run.cancel = &progress.cancel;
  run.held_runs = &progress.held;
  run.path = path;
  run.steer = steer;

  ChannelDsd result;
  // Zeros from the start (fresh pages), filled as the modulator goes.
  result.bits = base::LargeArray<std::uint8_t>((factor * inputs + 7) / 8);
  run.bits = result.bits.span();
  if (steer != nullptr) steer->bits.store(result.bits.data(), std::memory_order_release);

  Interpolation in;
  in.bank = &bank;
  in.taps = taps;
  in.inputs = inputs;
  in.steps = inputs + (run.delay + factor - 1) / factor + 1;
  in.table.resize(taps * factor);
  for (std::uint64_t j = 0; j < taps; ++j) {
    for (std::uint64_t p = 0; p < factor; ++p) {
      in.table[j * factor + p] = bank.branches[p][taps - 1 - j];
    }
  }

  switch (factor) {
    case 2:
      interpolate_and_modulate<2>(in, source, run);
      break;
    case 4:
      interpolate_and_modulate<4>(in, source, run);
      break;
    case 8:
      interpolate_and_modulate<8>(in, source, run);
      break;
    case 16:
      interpolate_and_modulate<16>(in, source, run);
      break;
    case 32:
      interpolate_and_modulate<32>(in, source, run);
      break;
    default:
      interpolate_and_modulate<64>(in, source, run);
      break;
  }

  const std::uint64_t final_resets = run.state.resets;
  if (run.held) {
    result.resets = final_resets >= run.held->resets ? final_resets - run.held->resets : 0;
  } else {
    result.resets = final_resets;
  }
  result.end_state = run.end_state;
  if (steer != nullptr && !progress.cancelled() && !steer->abandon.load()) {
    steer->final_samples.store(run.end, std::memory_order_release);
  }
  return result;
}

}  // namespace

ChannelDsd modulate_channel(const DsdStage2& stage2, std::span<const double> input,
                            std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                            const GaplessCarry* carry, base::Progress& progress, BlockPath path,
                            ChannelSteer* steer) {
  SpanSource source{input};
  return drive(stage2, source, input.size(), channel, count, lead, carry, progress, path, steer);
}

ChannelDsd modulate_channel(const DsdStage2& stage2, DiskIntermediate& input, std::uint64_t samples,
                            std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                            const GaplessCarry* carry, base::Progress& progress, BlockPath path) {
  DiskSource source{&input};
  return drive(stage2, source, samples, channel, count, lead, carry, progress, path, nullptr);
}

}  // namespace tessarine::core
