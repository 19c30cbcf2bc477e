#include "core/bin_fold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace tessarine::core {
namespace {

__extension__ using Wide = unsigned __int128;  // k·p for 64-bit k and p

// Bins between exact recomputations of the rotation; bounds the rounding
// error that the one-multiplication recurrence accumulates.
constexpr std::uint64_t kChain = 256;
// Rotation chains advanced side by side.
constexpr std::uint64_t kLanes = 4;
// Slots of the lower half of W per block; a block and its mirror (2 × 16 KiB
// values, 512 KiB) stay in the core's L2 cache while all bins folding onto
// them are added.
constexpr std::uint64_t kBlockSlots = 16384;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Cx {
  double re;
  double im;
};

inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

Cx exact_rotation(std::uint64_t k, std::uint64_t p, std::uint64_t upsampled) {
  const auto reduced = static_cast<std::uint64_t>(static_cast<Wide>(k) * p % upsampled);
  const double alpha = (static_cast<double>(reduced) / static_cast<double>(upsampled)) * kTwoPi;
  return {std::cos(alpha), std::sin(alpha)};
}

void fold_bin_zero(const fftw_complex& s0, bool second, fftw_complex& w0) {
  if (second) {
    w0[0] += s0[0] - s0[1];
    w0[1] += s0[1] + s0[0];
  } else {
    w0[0] += s0[0];
    w0[1] += s0[1];
  }
}

// Adds bin k's two terms; `slot` = k mod M.
template <bool kSecond>
inline void add_bin(const fftw_complex& s_k, Cx rp, Cx rq, std::uint64_t slot, std::uint64_t m_len,
                    fftw_complex* work) {
  const Cx s{s_k[0], s_k[1]};
  const Cx a = mul(s, rp);
  const Cx b = kSecond ? mul(s, rq) : Cx{0.0, 0.0};
  work[slot][0] += a.re - b.im;
  work[slot][1] += a.im + b.re;
  const std::uint64_t mirror = slot == 0 ? 0 : m_len - slot;
  work[mirror][0] += a.re + b.im;
  work[mirror][1] += b.re - a.im;
}

template <bool kSecond>
void fold_plain(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
                std::uint64_t upsampled, std::span<fftw_complex> work) {
  const std::uint64_t m_len = work.size();
  std::memset(work.data(), 0, work.size_bytes());
  fold_bin_zero(bins[0], kSecond, work[0]);
  const Cx step_p = exact_rotation(1, p, upsampled);
  const Cx step_q = exact_rotation(1, q, upsampled);
  Cx rp = step_p;
  Cx rq = step_q;
  std::uint64_t slot = 1 % m_len;
  for (std::uint64_t k = 1; k < bins.size(); ++k) {
    if (k % kChain == 0) {
      rp = exact_rotation(k, p, upsampled);
      rq = exact_rotation(k, q, upsampled);
    } else if (k > 1) {
      rp = mul(rp, step_p);
      rq = mul(rq, step_q);
    }
    add_bin<kSecond>(bins[k], rp, rq, slot, m_len, work.data());
    if (++slot == m_len) slot = 0;
  }
}

// Two doubles in one SIMD register (SSE2 on x86-64, NEON on AArch64). Lane 0
// belongs to phase p, lane 1 to phase q, or (re, im) of one complex value.
// Element-wise IEEE operations: the same results as the scalar code.
typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* at) {
  V2 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline void store2(double* at, V2 v) { std::memcpy(at, &v, sizeof v); }

typedef std::uint64_t U2 __attribute__((vector_size(16)));

// {v0, −v1} by flipping the sign bit (exact; one logic operation, no shuffle).
inline V2 negate_second(V2 v) {
  constexpr U2 kSign{0, std::uint64_t{1} << 63};
  return reinterpret_cast<V2>(reinterpret_cast<U2>(v) ^ kSign);
}

// Rotations of kLanes consecutive chains (bins base .. base + kLanes·256 − 1)
// for both phases, stored per bin as {re_p, re_q, im_p, im_q}. The chains are
// independent (each starts from its exact value at a multiple of 256), so
// advancing them side by side hides the latency of the recurrence. The chain
// at bin 0 starts from 1 + 0i; one step gives e^{iθ} exactly (1·c − 0·s and
// 1·s + 0·c), so r(1) needs no special case.
class RotationChains {
 public:
  RotationChains(std::uint64_t p, std::uint64_t q, std::uint64_t upsampled)
      : p_(p), q_(q), upsampled_(upsampled) {
    const Cx sp = exact_rotation(1, p, upsampled);
    const Cx sq = exact_rotation(1, q, upsampled);
    step_re_ = V2{sp.re, sq.re};
    step_im_ = V2{sp.im, sq.im};
  }

  // Fills the chains of bins base .. base + kLanes·256 − 1 (base a multiple of 256).
  void fill(std::uint64_t base) {
    base_ = base;
    V2 re[kLanes];
    V2 im[kLanes];
    for (std::uint64_t c = 0; c < kLanes; ++c) {
      const Cx rp = exact_rotation(base + c * kChain, p_, upsampled_);
      const Cx rq = exact_rotation(base + c * kChain, q_, upsampled_);
      re[c] = V2{rp.re, rq.re};
      im[c] = V2{rp.im, rq.im};
    }
    for (std::uint64_t i = 0; i < kChain; ++i) {
#pragma GCC unroll 4
      for (std::uint64_t c = 0; c < kLanes; ++c) {
        double* out = &rotations_[4 * (c * kChain + i)];
        store2(out, re[c]);
        store2(out + 2, im[c]);
        const V2 next_re = re[c] * step_re_ - im[c] * step_im_;
        const V2 next_im = re[c] * step_im_ + im[c] * step_re_;
        re[c] = next_re;
        im[c] = next_im;
      }
    }
  }

  std::uint64_t base() const { return base_; }
  std::uint64_t p() const { return p_; }
  std::uint64_t q() const { return q_; }
  std::uint64_t upsampled() const { return upsampled_; }
  V2 step_re() const { return step_re_; }
  V2 step_im() const { return step_im_; }
  // {re_p, re_q, im_p, im_q} of bin k (base ≤ k < base + kLanes·256).
  const double* at(std::uint64_t k) const { return &rotations_[4 * (k - base_)]; }

 private:
  std::uint64_t p_, q_, upsampled_;
  std::uint64_t base_ = ~std::uint64_t{0};
  V2 step_re_{}, step_im_{};
  alignas(64) std::array<double, 4 * kChain * kLanes> rotations_{};
};

// Bin k of a pair with two phases, given its rotations r_re = {rp.re, rq.re}
// and r_im = {rp.im, rq.im}: the two-lane form of add_bin<true>.
inline void add_pair_bin(const fftw_complex& s, V2 r_re, V2 r_im, double* direct, double* mirror) {
  const V2 s_re = V2{s[0], s[0]};
  const V2 s_im = V2{s[1], s[1]};
  const V2 ab_re = s_re * r_re - s_im * r_im;                        // {A.re, B.re}
  const V2 ab_im = s_re * r_im + s_im * r_re;                        // {A.im, B.im}
  const V2 a = __builtin_shufflevector(ab_re, ab_im, 0, 2);          // {A.re, A.im}
  const V2 b_swapped = __builtin_shufflevector(ab_im, ab_re, 1, 3);  // {B.im, B.re}
  // A + i·B = {A.re − B.im, A.im + B.re} = a − {B.im, −B.re}
  store2(direct, load2(direct) + (a - negate_second(b_swapped)));
  // conj(A) + i·conj(B) = {A.re + B.im, B.re − A.im} = {A.re, B.re} + {B.im, −A.im}
  const V2 c = __builtin_shufflevector(ab_im, ab_im, 1, 0);  // {B.im, A.im}
  store2(mirror, load2(mirror) + (ab_re + negate_second(c)));
}

// A whole group of kLanes chains (bins base .. base + kLanes·256 − 1) whose
// bins never meet in one slot: no two of them are congruent mod M (M ≥ group)
// and no two distinct ones sum to a multiple of M. Then every slot gets at most
// one term from the group, so the chains may be interleaved bin by bin, which
// hides the latency of the recurrence without a scratch pass. The group must
// also hold no multiple of M, so that its slots run without wrapping and none
// of them is slot 0.
bool group_is_disjoint(std::uint64_t base, std::uint64_t group, std::uint64_t m_len) {
  if (m_len < group || base % m_len == 0) return false;
  if (base / m_len != (base + group - 1) / m_len) return false;
  const std::uint64_t low = 2 * base + 1;                 // smallest sum of two distinct bins
  const std::uint64_t high = 2 * (base + group - 1) - 1;  // largest
  return low / m_len == high / m_len && low % m_len != 0;
}

void fold_group_interleaved(std::span<const fftw_complex> bins, std::uint64_t base, std::uint64_t p,
                            std::uint64_t q, std::uint64_t upsampled, V2 step_re, V2 step_im,
                            std::uint64_t m_len, fftw_complex* work) {
  V2 re[kLanes];
  V2 im[kLanes];
  for (std::uint64_t c = 0; c < kLanes; ++c) {
    const std::uint64_t k = base + c * kChain;
    const Cx rp = exact_rotation(k, p, upsampled);
    const Cx rq = exact_rotation(k, q, upsampled);
    re[c] = V2{rp.re, rq.re};
    im[c] = V2{rp.im, rq.im};
  }
  // The group does not wrap, so chain c's bin, slot and mirror slot lie c·256
  // values from chain 0's: three running pointers serve all chains.
  constexpr std::ptrdiff_t kApart = 2 * static_cast<std::ptrdiff_t>(kChain);  // doubles
  const std::uint64_t slot = base % m_len;
  const fftw_complex* source = &bins[base];
  double* direct = work[slot];          // W[k mod M], rising with k
  double* mirror = work[m_len - slot];  // W[M − k mod M], falling with k
  for (std::uint64_t i = 0; i < kChain; ++i) {
    // Unrolled so the chain states stay in registers.
#pragma GCC unroll 4
    for (std::uint64_t c = 0; c < kLanes; ++c) {
      const auto at = static_cast<std::ptrdiff_t>(c) * kApart;
      add_pair_bin(source[c * kChain], re[c], im[c], direct + at, mirror - at);
      const V2 next_re = re[c] * step_re - im[c] * step_im;
      const V2 next_im = re[c] * step_im + im[c] * step_re;
      re[c] = next_re;
      im[c] = next_im;
    }
    ++source;
    direct += 2;
    mirror -= 2;
  }
}

// One pair with two phases being folded: its rotations and its buffer.
struct PairFold {
  RotationChains chains;
  fftw_complex* work;
};

#if defined(__x86_64__) || defined(__i386__)
#define TESSARINE_FOLD_AVX 1

// Four doubles in one AVX register: lanes {p, q} of the first pair and {p, q}
// of the second. Only element-wise IEEE additions, subtractions and
// multiplications (no FMA: the target is "avx", not "fma"), so every value is
// the one the two-lane code computes.
typedef double V4 __attribute__((vector_size(32)));
typedef std::uint64_t U4 __attribute__((vector_size(32)));

// fold_group_interleaved for two pairs at once, each folded into its own
// buffer: the same terms added to the same slots in the same order per slot.
// A disjoint group does not wrap, so chain c's bins, slots and mirror slots
// lie at fixed distances (c·256) from those of chain 0: five running pointers
// serve all chains, which leaves the registers to the rotation states.
__attribute__((target("avx"))) void fold_two_groups_interleaved(
    std::span<const fftw_complex> bins, std::uint64_t base, const RotationChains& first,
    const RotationChains& second, std::uint64_t m_len, fftw_complex* work0, fftw_complex* work1) {
  constexpr U4 kSign{0, std::uint64_t{1} << 63, 0, std::uint64_t{1} << 63};
  constexpr std::ptrdiff_t kApart = 2 * static_cast<std::ptrdiff_t>(kChain);  // doubles
  const std::uint64_t upsampled = first.upsampled();
  const V4 step_re = __builtin_shufflevector(first.step_re(), second.step_re(), 0, 1, 2, 3);
  const V4 step_im = __builtin_shufflevector(first.step_im(), second.step_im(), 0, 1, 2, 3);
  V4 re[kLanes];
  V4 im[kLanes];
  for (std::uint64_t c = 0; c < kLanes; ++c) {
    const std::uint64_t k = base + c * kChain;
    const Cx rp0 = exact_rotation(k, first.p(), upsampled);
    const Cx rq0 = exact_rotation(k, first.q(), upsampled);
    const Cx rp1 = exact_rotation(k, second.p(), upsampled);
    const Cx rq1 = exact_rotation(k, second.q(), upsampled);
    re[c] = V4{rp0.re, rq0.re, rp1.re, rq1.re};
    im[c] = V4{rp0.im, rq0.im, rp1.im, rq1.im};
  }
  const std::uint64_t slot = base % m_len;
  const double* source = bins[base];
  double* direct0 = work0[slot];
  double* direct1 = work1[slot];
  double* mirror0 = work0[m_len - slot];
  double* mirror1 = work1[m_len - slot];
  for (std::uint64_t i = 0; i < kChain; ++i) {
#pragma GCC unroll 4
    for (std::uint64_t c = 0; c < kLanes; ++c) {
      const auto at = static_cast<std::ptrdiff_t>(c) * kApart;
      const double s_re_value = source[at];
      const double s_im_value = source[at + 1];
      const V4 s_re{s_re_value, s_re_value, s_re_value, s_re_value};
      const V4 s_im{s_im_value, s_im_value, s_im_value, s_im_value};
      const V4 ab_re = s_re * re[c] - s_im * im[c];  // {A0.re, B0.re, A1.re, B1.re}
      const V4 ab_im = s_re * im[c] + s_im * re[c];  // {A0.im, B0.im, A1.im, B1.im}
      const V4 a = __builtin_shufflevector(ab_re, ab_im, 0, 4, 2, 6);
      const V4 b_swapped = __builtin_shufflevector(ab_im, ab_re, 1, 5, 3, 7);
      const V4 to_direct = a - reinterpret_cast<V4>(reinterpret_cast<U4>(b_swapped) ^ kSign);
      store2(direct0 + at,
             load2(direct0 + at) + __builtin_shufflevector(to_direct, to_direct, 0, 1));
      store2(direct1 + at,
             load2(direct1 + at) + __builtin_shufflevector(to_direct, to_direct, 2, 3));
      const V4 swapped = __builtin_shufflevector(ab_im, ab_im, 1, 0, 3, 2);
      const V4 to_mirror = ab_re + reinterpret_cast<V4>(reinterpret_cast<U4>(swapped) ^ kSign);
      store2(mirror0 - at,
             load2(mirror0 - at) + __builtin_shufflevector(to_mirror, to_mirror, 0, 1));
      store2(mirror1 - at,
             load2(mirror1 - at) + __builtin_shufflevector(to_mirror, to_mirror, 2, 3));
      const V4 next_re = re[c] * step_re - im[c] * step_im;
      const V4 next_im = re[c] * step_im + im[c] * step_re;
      re[c] = next_re;
      im[c] = next_im;
    }
    source += 2;
    direct0 += 2;
    direct1 += 2;
    mirror0 -= 2;
    mirror1 -= 2;
  }
}

bool avx_available() {
  static const bool available = __builtin_cpu_supports("avx");
  return available;
}
#endif

// Adds the bins k in [first, last) (all ≥ 1) to every pair (each has two
// phases), for each pair in increasing k or in an order that is equivalent
// slot by slot. The pairs take turns group by group, so the bins of a group
// are read from memory once and found in the L1 cache by the other pairs.
void fold_segment(std::span<const fftw_complex> bins, std::uint64_t first, std::uint64_t last,
                  std::span<PairFold> pairs, std::uint64_t m_len, FoldVector vector) {
  const std::uint64_t group = kLanes * kChain;
  std::uint64_t k = first;
  while (k < last) {
    const std::uint64_t base = k / group * group;
    const std::uint64_t stop = std::min(last, base + group);
    const bool interleaved =
        k == base && stop == base + group && group_is_disjoint(base, group, m_len);
#if defined(TESSARINE_FOLD_AVX)
    if (interleaved && pairs.size() == 2 && vector == FoldVector::Best && avx_available()) {
      fold_two_groups_interleaved(bins, base, pairs[0].chains, pairs[1].chains, m_len,
                                  pairs[0].work, pairs[1].work);
      k = stop;
      continue;
    }
#else
    (void)vector;
#endif
    for (PairFold& pair : pairs) {
      RotationChains& chains = pair.chains;
      fftw_complex* work = pair.work;
      if (interleaved) {
        fold_group_interleaved(bins, base, chains.p(), chains.q(), chains.upsampled(),
                               chains.step_re(), chains.step_im(), m_len, work);
        continue;
      }
      if (chains.base() != base) chains.fill(base);
      std::uint64_t slot = k % m_len;
      for (std::uint64_t j = k; j < stop; ++j) {
        const double* r = chains.at(j);
        add_pair_bin(bins[j], load2(r), load2(r + 2), work[slot],
                     work[slot == 0 ? 0 : m_len - slot]);
        if (++slot == m_len) slot = 0;
      }
    }
    k = stop;
  }
}

// The pairs' buffers are filled block by block: a block of slots, its mirror,
// and every bin that folds onto them, while those slots stay in cache.
void fold_blocked(std::span<const fftw_complex> bins, std::span<PairFold> pairs,
                  std::uint64_t m_len, FoldVector vector, FoldHook before_write) {
  const std::uint64_t kept = bins.size();
  const std::uint64_t half = m_len / 2;  // lower half of the slots: 0 ..= half
  for (std::uint64_t s0 = 0; s0 <= half; s0 += kBlockSlots) {
    const std::uint64_t s1 = std::min(half + 1, s0 + kBlockSlots);
    // Residues (k mod M) whose bins add into this block or its mirror: the
    // block itself and the mirror of its non-zero slots; they meet only in the
    // last block, where they merge into one range.
    std::uint64_t ranges[2][2] = {{s0, s1}, {m_len - s1 + 1, s0 == 0 ? m_len : m_len - s0 + 1}};
    int count = ranges[1][0] < ranges[1][1] ? 2 : 1;
    if (count == 2 && ranges[1][0] <= ranges[0][1]) {
      ranges[0][1] = std::max(ranges[0][1], ranges[1][1]);
      count = 1;
    }
    for (int r = 0; r < count; ++r) before_write(ranges[r][0], ranges[r][1]);
    for (PairFold& pair : pairs) {
      for (int r = 0; r < count; ++r) {
        std::memset(pair.work + ranges[r][0], 0,
                    (ranges[r][1] - ranges[r][0]) * sizeof(fftw_complex));
      }
      if (s0 == 0) fold_bin_zero(bins[0], true, pair.work[0]);
    }
    for (std::uint64_t period = 0; period < kept; period += m_len) {
      for (int r = 0; r < count; ++r) {
        const std::uint64_t first = std::max<std::uint64_t>(1, period + ranges[r][0]);
        const std::uint64_t last = std::min(kept, period + ranges[r][1]);
        if (first < last) fold_segment(bins, first, last, pairs, m_len, vector);
      }
    }
  }
}

}  // namespace

void fold_bins(std::span<const fftw_complex> bins, std::span<const FoldTarget> targets,
               std::uint64_t upsampled_length, FoldVector vector, FoldHook before_write) {
  std::vector<PairFold> pairs;
  pairs.reserve(targets.size());
  std::uint64_t m_len = 0;
  // The plain loop clears its whole buffer first: then every slot goes at once.
  for (const FoldTarget& target : targets) {
    if (target.q == target.p) {
      before_write(0, target.work.size());
      before_write = {};
      break;
    }
  }
  for (const FoldTarget& target : targets) {
    if (target.q == target.p) {  // only the last pair of an odd K: not worth a fast path
      fold_plain<false>(bins, target.p, target.q, upsampled_length, target.work);
      continue;
    }
    m_len = target.work.size();
    pairs.push_back({RotationChains(target.p, target.q, upsampled_length), target.work.data()});
  }
  if (!pairs.empty()) fold_blocked(bins, pairs, m_len, vector, before_write);
}

void fold_bins(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
               std::uint64_t upsampled_length, std::span<fftw_complex> work) {
  const FoldTarget target{p, q, work};
  fold_bins(bins, {&target, 1}, upsampled_length, FoldVector::Best);
}

void fold_bins_plain(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
                     std::uint64_t upsampled_length, std::span<fftw_complex> work) {
  if (q != p) {
    fold_plain<true>(bins, p, q, upsampled_length, work);
  } else {
    fold_plain<false>(bins, p, q, upsampled_length, work);
  }
}

}  // namespace tessarine::core
