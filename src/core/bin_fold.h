// The per-pair bin pass of the whole-track resampler (internal to the core).
//
// For a pair of output phases p and q (q == p: the pair has no second phase)
// it fills the M-point work buffer W with the spectrum Z of the upsampled track
// rotated by e^{2πi·k·p/L} (real part of the later inverse FFT) and
// e^{2πi·k·q/L} (imaginary part) and folded modulo M:
//   W[0]  = S[0] + i·S[0]                 (S[0] alone without a second phase)
//   for k = 1 .. C−1, in increasing k:
//     A = S[k]·r_p(k), B = S[k]·r_q(k)    (B = 0 without a second phase)
//     W[k mod M]              += A + i·B
//     W[(M − k mod M) mod M]  += conj(A) + i·conj(B)
// The rotations r(k) start at r(1) = e^{iθ}, θ = ((p mod L)/L)·2π, and advance
// by one complex multiplication per bin, except that every k that is a
// multiple of 256 takes the exact value e^{iα}, α = (((k·p) mod L)/L)·2π.
// Every addition into W happens in exactly this order per element, so the
// result is bit-for-bit the same whichever implementation runs.
//
// `fold_bins` visits W in cache-sized slot blocks and computes the rotation
// chains several at a time; `fold_bins_plain` is the direct loop above, kept
// as the reference for tests. Both overwrite all M values of `work`.
// Thread safety: pure; the caller owns `work`.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <span>

namespace tessarine::core {

void fold_bins(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
               std::uint64_t upsampled_length, std::span<fftw_complex> work);

// Several pairs in one pass over the bins (each bin is read from memory once
// for all of them); every target gets exactly what fold_bins would give it.
// All buffers have the same length M. With two pairs of two phases and
// `FoldVector::Best`, x86 processors with AVX fold both pairs in the four
// lanes of one register (same operations per value, so the same bits);
// `Portable` keeps the two-lane code that every platform runs, so tests can
// hold both against the plain loop.
struct FoldTarget {
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  std::span<fftw_complex> work;
};

enum class FoldVector { Best, Portable };

// Called with each range of slots [first, last) of the buffers just before the
// pass first writes into that range (of any buffer), so that the caller can
// still read what the buffers held there: the ranges cover every slot 0 .. M−1
// exactly once. Lets the caller write out the previous contents of the buffers
// while the pass computes, instead of before it.
struct FoldHook {
  void* context = nullptr;
  void (*function)(void* context, std::uint64_t first, std::uint64_t last) = nullptr;
  void operator()(std::uint64_t first, std::uint64_t last) const {
    if (function != nullptr) function(context, first, last);
  }
};

void fold_bins(std::span<const fftw_complex> bins, std::span<const FoldTarget> targets,
               std::uint64_t upsampled_length, FoldVector vector = FoldVector::Best,
               FoldHook before_write = {});

void fold_bins_plain(std::span<const fftw_complex> bins, std::uint64_t p, std::uint64_t q,
                     std::uint64_t upsampled_length, std::span<fftw_complex> work);

}  // namespace tessarine::core
