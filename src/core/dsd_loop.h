// Internal to the DSD modulator and channel driver: the fixed-order loop
// kernel, the fixed-size interpolator step and the block bookkeeping they
// share. Not part of the core's interface.
//
// Every routine here performs exactly the operations of modulate_sample and of
// the interpolator's sum, in the same order, so that the block paths give the
// bits and states of the per-sample path.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/dsd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessarine::core::detail {

// The quantiser error q − v for q = +1 when v ≥ 0 (−0.0 included) and −1
// otherwise (NaN included). Both candidates are formed before the decision
// picks one without a branch: the decision is a coin toss for the branch
// predictor, and this keeps it off the loop's dependency chain. The values
// are those of q − v exactly.
inline double quantiser_error(double v) {
#if defined(__SSE2__)
  // Whole-register operations: only lane 0 is used, and the scalar forms
  // would have the compiler merge the upper lane with a shuffle on the loop's
  // dependency chain. 0 ≤ v is v ≥ 0 for every v (both false for NaN).
  const __m128d value = _mm_set1_pd(v);
  const __m128d plus = _mm_cmple_pd(_mm_setzero_pd(), value);
  const __m128d if_plus = _mm_sub_pd(_mm_set1_pd(1.0), value);
  const __m128d if_minus = _mm_sub_pd(_mm_set1_pd(-1.0), value);
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(plus, if_plus), _mm_andnot_pd(plus, if_minus)));
#else
  return v >= 0.0 ? 1.0 - v : -1.0 - v;
#endif
}

// Highest k (1..8) whose coefficient pair is not zero; 1 when all are zero.
// Terms beyond it contribute exact zeros to every sum (the histories they
// multiply are always finite: a non-finite error forces a reset on the very
// next sample, before it could move past e_1), so skipping them changes no
// value other than the sign of a zero, which never reaches a bit.
inline int effective_order(const ModulatorState& s) {
  for (int k = 8; k > 1; --k) {
    const auto i = static_cast<std::size_t>(k - 1);
    if (s.c[i] != 0.0 || s.a[i] != 0.0) return k;
  }
  return 1;
}

// The scalars a modulator step reads first: kept apart from the history
// strips, so that the compiler holds them in registers (a struct that also
// holds the indexed strips lives in memory, and every sample would then wait
// for its own stores to come back).
struct LoopScalars {
  double partial;
  double last;
  double e1;  // error of the previous sample
  double y1;  // loop-filter output of the previous sample
  std::uint64_t resets;
};

// The modulator state of one block held in locals, for one fixed order.
// Histories live in a strip of 8 + 64 values (oldest first) so the per-sample
// shift is an index step instead of 16 moves: sample k's error goes to
// he[8 + k], so e_j after sample k is he[8 + k + 1 − j]. The scalars of the
// state travel in a `LoopScalars` held by the caller.
template <int Order>
struct BlockLoop {
  static constexpr std::size_t kOrder = Order;
  double c[kOrder];
  double a[kOrder];
  double he[8 + kBlock];
  double hy[8 + kBlock];

  BlockLoop(const ModulatorState& s, LoopScalars& scalars) {
    for (std::size_t j = 0; j < kOrder; ++j) {
      c[j] = s.c[j];
      a[j] = s.a[j];
    }
    for (std::size_t j = 0; j < 8; ++j) {
      he[7 - j] = s.e[j];
      hy[7 - j] = s.y[j];
    }
    scalars = LoopScalars{s.partial, s.last_output, s.e[0], s.y[0], s.resets};
  }

  // Sample k (0 ≤ k < 64) of the block; returns true for +1. The previous
  // sample's error and output enter the new partial sum from the registers
  // (they are he[8 + k − 1] and hy[8 + k − 1]), the older ones from the strips.
  inline bool step(std::size_t k, double x, LoopScalars& s) {
    double e_prev = s.e1;
    double y_prev = s.y1;
    double y = s.partial + (c[0] * e_prev - a[0] * y_prev);
    double v = x + y;
    if (!(std::fabs(v) <= kResetLimit)) [[unlikely]] {
      ++s.resets;
      y = 0.0;
      v = x;
      for (std::size_t j = 0; j < 8; ++j) {
        he[k + j] = 0.0;
        hy[k + j] = 0.0;
      }
      e_prev = 0.0;
      y_prev = 0.0;
    }
    const bool plus = v >= 0.0;
    const double e = quantiser_error(v);
    he[8 + k] = e;
    hy[8 + k] = y;
    s.e1 = e;
    s.y1 = y;
    s.last = y;
    double p = 0.0;
    if constexpr (kOrder >= 2) {
      p = c[1] * e_prev - a[1] * y_prev;
#pragma GCC unroll 8
      for (std::size_t j = 3; j <= kOrder; ++j) {
        p += c[j - 1] * he[8 + k + 1 - j] - a[j - 1] * hy[8 + k + 1 - j];
      }
    }
    s.partial = p;
    return plus;
  }

  // Writes the state back after n ≥ 1 samples.
  void store(ModulatorState& st, std::size_t n, const LoopScalars& s) const {
    for (std::size_t j = 0; j < 8; ++j) {
      st.e[j] = he[8 + n - 1 - j];
      st.y[j] = hy[8 + n - 1 - j];
    }
    st.partial = s.partial;
    st.last_output = s.last;
    st.resets = s.resets;
  }
};

template <int Order>
std::uint64_t run_fixed(ModulatorState& s, const double* x, std::size_t n) {
  if (n == 0) return 0;
  LoopScalars scalars;
  BlockLoop<Order> loop(s, scalars);
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < n; ++k) {
    word |= static_cast<std::uint64_t>(loop.step(k, x[k], scalars)) << k;
  }
  loop.store(s, n, scalars);
  return word;
}

// Two doubles side by side (SSE2 on x86-64, NEON on AArch64). Lane-wise IEEE
// arithmetic, so every lane equals the scalar operation.
using Pair = double __attribute__((vector_size(16)));

// One interior interpolator step from the ring and the tap-major table: for
// each pair of branches one register sum over the N taps, oldest sample first
// (row j multiplies window[j], the sample N − 1 − j steps old). Sums of
// different pairs and of different steps are independent, so they overlap.
template <std::size_t L, std::size_t N>
inline void ring_step_fixed(const double* table, const double* window, double* out) {
  Pair spread[N];
  for (std::size_t j = 0; j < N; ++j) spread[j] = Pair{window[j], window[j]};
  for (std::size_t p = 0; p < L; p += 2) {
    Pair row;
    std::memcpy(&row, table + p, sizeof row);
    Pair acc = row * spread[0];
#pragma GCC unroll 16
    for (std::size_t j = 1; j < N; ++j) {
      std::memcpy(&row, table + j * L + p, sizeof row);
      acc += row * spread[j];
    }
    std::memcpy(out + p, &acc, sizeof acc);
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define TESSARINE_DSD_AVX 1
// Four doubles side by side, for code compiled for AVX only (the fused block
// below); lane-wise IEEE arithmetic like Pair.
using Quad = double __attribute__((vector_size(32)));

// ring_step_fixed with four branches per register: each lane's sum is formed
// over the taps in the same order, so the values are the same bits. Only for
// L a multiple of 4, and only inlined into code compiled for AVX.
template <std::size_t L, std::size_t N>
__attribute__((always_inline)) inline void ring_step_quad(const double* table,
                                                          const double* window, double* out) {
  static_assert(L % 4 == 0);
  for (std::size_t p = 0; p < L; p += 4) {
    Quad row;
    std::memcpy(&row, table + p, sizeof row);
    Quad acc = row * window[0];
#pragma GCC unroll 16
    for (std::size_t j = 1; j < N; ++j) {
      std::memcpy(&row, table + j * L + p, sizeof row);
      acc += row * window[j];
    }
    std::memcpy(out + p, &acc, sizeof acc);
  }
}
#endif

// Whether a block of n values at the run's position may skip the per-sample
// bookkeeping (delay, start, end, takeover, save).
inline bool block_is_plain(const ModulatorRun& run, std::uint64_t n) {
  const std::uint64_t p0 = run.position;
  if (run.path != BlockPath::Auto || p0 < run.delay || run.takeover_pending) return false;
  const std::uint64_t t0 = p0 - run.delay;
  return t0 >= run.start && t0 + n <= run.end &&
         (!run.save_at || *run.save_at < t0 || *run.save_at >= t0 + n);
}

// ORs n bits of `word` into the bit buffer at output samples t0 .. t0 + n − 1.
void or_bits(std::span<std::uint8_t> bits, std::uint64_t t0, std::uint64_t n, std::uint64_t word);

// Advances the position by n and handles progress, pause and cancel; returns
// false when cancelled.
bool finish_block(ModulatorRun& run, std::uint64_t n);

}  // namespace tessarine::core::detail
