#include "core/bin_fold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tessarine::core {
namespace {

__extension__ using Wide = unsigned __int128;  // k·p for 64-bit k and p

// Bins between exact recomputations of the rotation; bounds the rounding
// error that the one-multiplication recurrence accumulates.
constexpr std::uint64_t kChain = 256;
// Rotation chains computed side by side (lanes of one vector step).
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

// Rotations of kLanes consecutive chains (bins base .. base + kLanes·256 − 1)
// for both phases, stored as [i][lane] so every step is one vector store.
// Chain c starts from the exact value at bin base + 256·c; for the chain at
// bin 0 that value is 1, and one step from it gives e^{iθ} exactly (1·c − 0·s
// and 1·s + 0·c), so r(1) needs no special case.
class RotationChains {
 public:
  RotationChains(std::uint64_t p, std::uint64_t q, std::uint64_t upsampled)
      : p_(p), q_(q), upsampled_(upsampled) {
    const Cx sp = exact_rotation(1, p, upsampled);
    const Cx sq = exact_rotation(1, q, upsampled);
    for (std::uint64_t c = 0; c < kLanes; ++c) {
      step_re_p_[c] = sp.re;
      step_im_p_[c] = sp.im;
      step_re_q_[c] = sq.re;
      step_im_q_[c] = sq.im;
    }
  }

  // Fills the chains of bins base .. base + kLanes·256 − 1 (base a multiple of 256).
  template <bool kSecond>
  void fill(std::uint64_t base) {
    base_ = base;
    alignas(32) double re_p[kLanes], im_p[kLanes], re_q[kLanes], im_q[kLanes];
    for (std::uint64_t c = 0; c < kLanes; ++c) {
      const Cx rp = exact_rotation(base + c * kChain, p_, upsampled_);
      re_p[c] = rp.re;
      im_p[c] = rp.im;
      if (kSecond) {
        const Cx rq = exact_rotation(base + c * kChain, q_, upsampled_);
        re_q[c] = rq.re;
        im_q[c] = rq.im;
      }
    }
    for (std::uint64_t i = 0; i < kChain; ++i) {
      double* out_rp = &rp_re_[i * kLanes];
      double* out_ip = &rp_im_[i * kLanes];
      for (std::uint64_t c = 0; c < kLanes; ++c) {
        out_rp[c] = re_p[c];
        out_ip[c] = im_p[c];
        const double re = re_p[c] * step_re_p_[c] - im_p[c] * step_im_p_[c];
        const double im = re_p[c] * step_im_p_[c] + im_p[c] * step_re_p_[c];
        re_p[c] = re;
        im_p[c] = im;
      }
      if (kSecond) {
        double* out_rq = &rq_re_[i * kLanes];
        double* out_iq = &rq_im_[i * kLanes];
        for (std::uint64_t c = 0; c < kLanes; ++c) {
          out_rq[c] = re_q[c];
          out_iq[c] = im_q[c];
          const double re = re_q[c] * step_re_q_[c] - im_q[c] * step_im_q_[c];
          const double im = re_q[c] * step_im_q_[c] + im_q[c] * step_re_q_[c];
          re_q[c] = re;
          im_q[c] = im;
        }
      }
    }
  }

  std::uint64_t base() const { return base_; }

  Cx rp(std::uint64_t k) const {
    const std::uint64_t at = index(k);
    return {rp_re_[at], rp_im_[at]};
  }
  Cx rq(std::uint64_t k) const {
    const std::uint64_t at = index(k);
    return {rq_re_[at], rq_im_[at]};
  }

 private:
  std::uint64_t index(std::uint64_t k) const {
    const std::uint64_t offset = k - base_;
    return (offset % kChain) * kLanes + offset / kChain;
  }

  std::uint64_t p_, q_, upsampled_;
  std::uint64_t base_ = 0;
  alignas(32) std::array<double, kLanes> step_re_p_{}, step_im_p_{}, step_re_q_{}, step_im_q_{};
  alignas(32) std::array<double, kChain * kLanes> rp_re_{}, rp_im_{}, rq_re_{}, rq_im_{};
};

// Adds the bins k in [first, last) (all ≥ 1), in increasing k.
template <bool kSecond>
void fold_segment(std::span<const fftw_complex> bins, std::uint64_t first, std::uint64_t last,
                  RotationChains& chains, std::uint64_t m_len, fftw_complex* work) {
  const std::uint64_t group = kLanes * kChain;
  std::uint64_t slot = first % m_len;
  std::uint64_t k = first;
  while (k < last) {
    const std::uint64_t base = k / group * group;
    if (chains.base() != base) chains.template fill<kSecond>(base);
    const std::uint64_t stop = std::min(last, base + group);
    for (; k < stop; ++k) {
      add_bin<kSecond>(bins[k], chains.rp(k), kSecond ? chains.rq(k) : Cx{0.0, 0.0}, slot, m_len,
                       work);
      if (++slot == m_len) slot = 0;
    }
  }
}

template <bool kSecond>
void fold_blocked(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
                  std::uint64_t upsampled, std::span<fftw_complex> work) {
  const std::uint64_t m_len = work.size();
  const std::uint64_t kept = bins.size();
  const std::uint64_t half = m_len / 2;  // lower half of the slots: 0 ..= half
  RotationChains chains(p, q, upsampled);
  chains.template fill<kSecond>(0);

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
    for (int r = 0; r < count; ++r) {
      std::memset(work.data() + ranges[r][0], 0,
                  (ranges[r][1] - ranges[r][0]) * sizeof(fftw_complex));
    }
    if (s0 == 0) fold_bin_zero(bins[0], kSecond, work[0]);
    for (std::uint64_t period = 0; period < kept; period += m_len) {
      for (int r = 0; r < count; ++r) {
        const std::uint64_t first = std::max<std::uint64_t>(1, period + ranges[r][0]);
        const std::uint64_t last = std::min(kept, period + ranges[r][1]);
        if (first < last) fold_segment<kSecond>(bins, first, last, chains, m_len, work.data());
      }
    }
  }
}

}  // namespace

void fold_bins(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
               std::uint64_t upsampled_length, std::span<fftw_complex> work) {
  if (q != p) {
    fold_blocked<true>(bins, p, q, upsampled_length, work);
  } else {
    fold_blocked<false>(bins, p, q, upsampled_length, work);
  }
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
