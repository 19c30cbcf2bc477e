#include "core/ntf.h"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "base/assert.h"

namespace tessarine::core {
namespace {

// Complex arithmetic spelled out so that every rounding step is fixed:
// std::complex division scales its operands (libgcc's __divdc3) and would give
// other last bits, and the design relies on 0/0 giving NaN (ignored by the
// peak search) where a pole product underflows.
struct Cx {
  double re;
  double im;
};

Cx mul(Cx x, Cx y) { return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re}; }

Cx div(Cx x, Cx y) {
  const double norm = y.re * y.re + y.im * y.im;
  const double re = x.re * y.re + x.im * y.im;
  const double im = x.im * y.re - x.re * y.im;
  return {re / norm, im / norm};
}

Cx sub(Cx x, Cx y) { return {x.re - y.re, x.im - y.im}; }

constexpr std::uint64_t kNewtonMaxSteps = 100;
constexpr double kNewtonTolerance = 1e-16;
constexpr int kBisectionSteps = 200;
constexpr std::uint64_t kGridIntervals = 2048;  // 2 049 points from 0 to π

// Root i (descending) of the Legendre polynomial P_n, by Newton's method.
double legendre_root(std::uint64_t n, std::uint64_t i) {
  const double nd = static_cast<double>(n);
  double x = std::cos((static_cast<double>(i) + 0.75) * std::numbers::pi / (nd + 0.5));
  for (std::uint64_t step = 0; step < kNewtonMaxSteps; ++step) {
    double p_prev = 1.0;  // P_{k-2}, then P_{n-1}
    double p = x;         // P_{k-1}, then P_n
    for (std::uint64_t k = 2; k <= n; ++k) {
      const double kd = static_cast<double>(k);
      const double next = (p * (x * (2.0 * kd - 1.0)) - p_prev * (kd - 1.0)) / kd;
      p_prev = p;
      p = next;
    }
    const double derivative = nd * (x * p - p_prev) / (x * x - 1.0);
    const double delta = p / derivative;
    x -= delta;
    if (std::abs(delta) < kNewtonTolerance) break;
  }
  return x;
}

// Digital Butterworth poles of order n for the digital cutoff `omega_c`
// (radians per sample): prewarped analog poles, then the bilinear transform.
std::vector<Cx> butterworth_poles(std::uint64_t n, double omega_c) {
  const double analog_cutoff = 2.0 * std::tan(omega_c * 0.5);
  const double two_n = 2.0 * static_cast<double>(n);
  std::vector<Cx> poles(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    const double phi = static_cast<double>(n + 1 + 2 * k) * std::numbers::pi / two_n;
    const Cx s{analog_cutoff * std::cos(phi), analog_cutoff * std::sin(phi)};
    poles[k] = div(Cx{2.0 + s.re, s.im}, Cx{2.0 - s.re, 0.0 - s.im});
  }
  return poles;
}

// Largest |N/D| over the 2 049-point grid from 0 to π; NaN magnitudes are
// ignored, an infinite one counts.
double peak_magnitude(const std::vector<Cx>& zeros, const std::vector<Cx>& poles) {
  double peak = 0.0;
  for (std::uint64_t j = 0; j <= kGridIntervals; ++j) {
    const double omega =
        (static_cast<double>(j) * std::numbers::pi) * (1.0 / static_cast<double>(kGridIntervals));
    const Cx z{std::cos(omega), std::sin(omega)};
    Cx num{1.0, 0.0};
    for (const Cx& zero : zeros) num = mul(num, sub(z, zero));
    Cx den{1.0, 0.0};
    for (const Cx& pole : poles) den = mul(den, sub(z, pole));
    const Cx h = div(num, den);
    const double magnitude = std::hypot(h.re, h.im);
    if (magnitude > peak) peak = magnitude;  // false for NaN
  }
  return peak;
}

std::vector<double> real_poly(const std::vector<Cx>& roots) {
  std::vector<std::complex<double>> as_complex;
  as_complex.reserve(roots.size());
  for (const Cx& r : roots) as_complex.emplace_back(r.re, r.im);
  return poly_from_roots(as_complex);
}

}  // namespace

std::vector<double> poly_from_roots(std::span<const std::complex<double>> roots) {
  std::vector<Cx> poly{{1.0, 0.0}};
  poly.reserve(roots.size() + 1);
  for (const std::complex<double>& root : roots) {
    const Cx r{root.real(), root.imag()};
    // Multiply by (z − r): new[k] = old[k] − r·old[k−1], from the top down.
    poly.push_back(Cx{0.0, 0.0});
    for (std::size_t k = poly.size() - 1; k > 0; --k) {
      poly[k] = sub(poly[k], mul(r, poly[k - 1]));
    }
  }
  std::vector<double> real;
  real.reserve(poly.size());
  for (const Cx& c : poly) real.push_back(c.re);
  return real;
}

Ntf design_ntf(std::uint64_t order, double band_edge, double hinf) {
  base::ensure(order >= 1 && order <= 31, "assertion failed: (1..=31).contains(&order)");
  const std::uint64_t n = order;

  Ntf ntf;
  ntf.zero_angles.reserve(n);
  std::vector<Cx> zeros;
  zeros.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double x = legendre_root(n, i);
    const double theta = ((band_edge * x) * 2.0) * std::numbers::pi;
    ntf.zero_angles.push_back(theta);
    zeros.push_back(Cx{std::cos(theta), std::sin(theta)});
  }

  double lo = 1e-6;
  double hi = 0.999 * std::numbers::pi;
  std::vector<Cx> poles;
  for (int step = 0; step < kBisectionSteps; ++step) {
    const double mid = (lo + hi) * 0.5;
    poles = butterworth_poles(n, mid);
    const double peak = peak_magnitude(zeros, poles);
    if (peak > hinf) {
      hi = mid;
    } else {
      lo = mid;
    }
  }

  ntf.b = real_poly(zeros);
  ntf.a = real_poly(poles);
  return ntf;
}

FeedbackCoefficients feedback_coefficients(const Ntf& ntf) {
  const std::uint64_t n = ntf.b.empty() ? 0 : ntf.b.size() - 1;
  if (n < 1 || n > kMaxLoopOrder) {
    base::internal_error(
        fmt::format("modulator order {} outside 1..={}", n, kMaxLoopOrder).c_str());
  }
  base::ensure(ntf.a.size() > n, "index out of range: Ntf denominator shorter than numerator");
  FeedbackCoefficients coefficients;
  for (std::uint64_t k = 1; k <= n; ++k) {
    coefficients.c[k - 1] = ntf.b[k] - ntf.a[k];
    coefficients.a[k - 1] = ntf.a[k];
  }
  return coefficients;
}

}  // namespace tessarine::core
