// Noise-transfer-function design and its error-feedback form.
//
// `design_ntf` places the NTF's zeros inside the quiet band at the roots of a
// Legendre polynomial and gives it a Butterworth denominator whose cutoff is
// bisected so that the NTF's peak magnitude meets `hinf`. Both the PCM
// quantiser and the DSD modulator run the result as an error-feedback loop of
// order 1..8 (`FeedbackCoefficients`).
//
// Pure functions; an `Ntf` is read by several threads at once and never
// written after the design. Impossible orders throw base::InternalError.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarine::core {

struct Ntf {
  std::vector<double> zero_angles;  // n angles, radians per sample
  std::vector<double> b;            // n + 1 numerator coefficients, b[0] = 1
  std::vector<double> a;            // n + 1 denominator coefficients, a[0] = 1
};

// Largest order the feedback loops support.
inline constexpr std::uint64_t kMaxLoopOrder = 8;

// c_k = b[k] − a[k] and a_k = a[k] for k = 1..n, zero for n < k ≤ 8
// (index 0 of each array holds k = 1).
struct FeedbackCoefficients {
  std::array<double, kMaxLoopOrder> c{};
  std::array<double, kMaxLoopOrder> a{};
};

// `order` 1..31; `band_edge` the upper edge of the quiet band as a fraction of
// the loop's sample rate; `hinf` the bound on the NTF's peak magnitude.
Ntf design_ntf(std::uint64_t order, double band_edge, double hinf);

// Multiplies out Π(z − r) in the given order; highest power first; real parts.
std::vector<double> poly_from_roots(std::span<const std::complex<double>> roots);

// The error-feedback form of an Ntf of order 1..8.
FeedbackCoefficients feedback_coefficients(const Ntf& ntf);

}  // namespace tessarine::core
