/*
 * Checks design_ntf, poly_from_roots and feedback_coefficients. Designs are compared against
 * reference designs read from a text file, against exact zero angles and hand-derived
 * coefficients, and against the gain bound. The gain is checked by sampling |B/A| on a grid of
 * frequencies from 0 to π. The helpers load the reference file, evaluate the magnitude response
 * with Horner's rule and take its maximum over the grid. Range checks on the order are observed
 * through assertion_text, which returns the assertion message that a callable raises.
 */
#include "core/ntf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "base/assert.h"
#include "support/assertion_text.h"

namespace tessarine::core {
namespace {

using test::assertion_text;

// One design computed independently with scipy (tests/data/make_ntf_reference.py).
struct Reference {
  // Parameters read from a 'case' line: the modulator order, the band edge in cycles per sample
  // (turned into an angle by 2π below) and the gain bound passed to design_ntf.
  std::uint64_t order = 0;
  double band_edge = 0.0;
  double hinf = 0.0;
  // x holds normalised roots that become zero angles 2π·band_edge·x. b and a are the numerator and
  // denominator in powers of z^{-1}, leading term first.
  std::vector<double> x, b, a;
  // Grid maximum of |H| that the reference design reaches; the designed peak must lie within 1e-9
  // of the bound from it.
  double peak = 0.0;
};

// Parses lines of the form 'name v1 v2 ...'. A 'case' line opens a new Reference, and the x, b, a
// and peak lines after it fill that entry. Lines with any other name are read and dropped.
std::vector<Reference> load_references() {
  std::ifstream in(std::string(TESSARINE_TEST_DATA) + "/ntf_reference.txt");
  // EXPECT rather than ASSERT, so a missing file yields an empty list and the size check in the
  // test reports the failure.
  EXPECT_TRUE(in) << "ntf_reference.txt missing";
  std::vector<Reference> refs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "case") {
      refs.emplace_back();
      fields >> refs.back().order >> refs.back().band_edge >> refs.back().hinf;
      continue;
    }
    std::vector<double> values;
    for (double v; fields >> v;) values.push_back(v);
    // Data lines must come after a 'case' line, because they are stored into refs.back().
    Reference& ref = refs.back();
    if (name == "x") ref.x = values;
    if (name == "b") ref.b = values;
    if (name == "a") ref.a = values;
    // at(0) throws on an empty peak line instead of reading past the end.
    if (name == "peak") ref.peak = values.at(0);
  }
  return refs;
}

// |B(e^{iω}) / A(e^{iω})| from the coefficient form, by Horner in z^{-1}.
double magnitude(const Ntf& ntf, double omega) {
  // A point on the unit circle taken as z^{-1}, so coefficient k is multiplied by e^{-ikω}.
  const std::complex<double> z_inv = std::polar(1.0, -omega);
  auto eval = [&](const std::vector<double>& p) {
    std::complex<double> acc = 0.0;
    // Horner's rule from the highest power down. For p = {1, -1} the result is 1 − z^{-1}, which
    // is 2 at ω = π.
    for (auto it = p.rbegin(); it != p.rend(); ++it) acc = acc * z_inv + *it;
    return acc;
  };
  return std::abs(eval(ntf.b) / eval(ntf.a));
}

// Largest magnitude on the 2 049-point grid from `omega_from` up to π.
double grid_peak(const Ntf& ntf, double omega_from = 0.0) {
  double peak = 0.0;
  for (int j = 0; j <= 2048; ++j) {
    // Steps of π/2048 from j = 0 (DC) to j = 2048 (Nyquist), both ends included. Points below
    // omega_from are skipped; the grid is not shifted.
    const double omega = j * std::numbers::pi / 2048.0;
    if (omega >= omega_from) peak = std::max(peak, magnitude(ntf, omega));
  }
  return peak;
}

// The tolerance is relative where |want| exceeds 1 and absolute below that. For example, 1e-13
// against want = -2.5 allows a difference of 2.5e-13. A size mismatch stops the comparison.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want,
                     double tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], tolerance * std::max(1.0, std::abs(want[k])))
        << what << "[" << k << "]";
  }
}

TEST(NtfDesign, MatchesIndependentReference) {
  const auto refs = load_references();
  // At least four cases are required, so an empty or truncated file cannot pass.
  ASSERT_GE(refs.size(), 4u);
  for (const Reference& ref : refs) {
    SCOPED_TRACE("order " + std::to_string(ref.order) + " band edge " +
                 std::to_string(ref.band_edge) + " bound " + std::to_string(ref.hinf));
    const Ntf ntf = design_ntf(ref.order, ref.band_edge, ref.hinf);
    std::vector<double> want_angles;
    // The angle 2π·band_edge·x is formed here in a different order from design_ntf's, so a 1e-15
    // tolerance is used instead of exact equality.
    for (double x : ref.x) want_angles.push_back(2.0 * std::numbers::pi * ref.band_edge * x);
    expect_near_all(ntf.zero_angles, want_angles, 1e-15, "zero_angles");
    // scipy orders its products and divisions differently, so the last bits
    // may differ; anything beyond a few units in the last place is an error.
    expect_near_all(ntf.b, ref.b, 1e-13, "b");
    expect_near_all(ntf.a, ref.a, 1e-13, "a");
    // Exact equality, because both polynomials are monic.
    EXPECT_EQ(ntf.b.front(), 1.0);
    EXPECT_EQ(ntf.a.front(), 1.0);
    // The bound is met (up to rounding) and the bisection went as far as it may.
    const double peak = grid_peak(ntf);
    // The peak may exceed the bound by at most a relative 1e-9.
    EXPECT_LE(peak, ref.hinf * (1.0 + 1e-9));
    EXPECT_NEAR(peak, ref.peak, 1e-9 * ref.hinf);
  }
}

// The zeros lie at θ = ((band_edge · x) · 2) · π for the Legendre roots x
// that Newton's method reaches from cos((i + 0.75)·π / (n + 0.5)); these roots
// are the correctly rounded ones, so the angles match to the last bit.
TEST(NtfDesign, ZeroAnglesFromTheLegendreRoots) {
  struct Case {
    std::uint64_t order;
    std::vector<double> x;
  };
  // Roots are listed from largest to smallest and come in ± pairs, with 0 in the middle for odd
  // orders.
  const Case cases[] = {
      {1, {0.0}},
      {2, {0.5773502691896257, -0.5773502691896257}},
      {7,
       {0.9491079123427585, 0.7415311855993945, 0.4058451513773972, 0.0, -0.4058451513773972,
        -0.7415311855993945, -0.9491079123427585}},
  };
  for (const double band_edge : {20000.0 / 2822400.0, 24000.0 / 352800.0}) {
    for (const Case& c : cases) {
      const Ntf ntf = design_ntf(c.order, band_edge, 1.45);
      ASSERT_EQ(ntf.zero_angles.size(), c.x.size());
      for (std::size_t i = 0; i < c.x.size(); ++i) {
        // EXPECT_EQ rather than NEAR: the product must be formed in exactly this order to match
        // bit for bit.
        EXPECT_EQ(ntf.zero_angles[i], ((band_edge * c.x[i]) * 2.0) * std::numbers::pi)
            << "order " << c.order << " root " << i;
      }
    }
  }
}

TEST(NtfDesign, FirstOrderPoleMeetsBoundAtNyquist) {
  const Ntf ntf = design_ntf(1, 20000.0 / 2822400.0, 1.45);
  EXPECT_EQ(ntf.zero_angles, std::vector<double>{0.0});
  EXPECT_EQ(ntf.b, (std::vector<double>{1.0, -1.0}));
  // With a = {1, a1}, A at z = −1 is 1 − a1. With a1 ≈ −0.3793 that is ≈ 1.3793, and B(−1) = 2, so
  // the gain at Nyquist is 2 / 1.3793 = 1.45.
  ASSERT_EQ(ntf.a.size(), 2u);
  // |H(−1)| = 2 / (1 − p) = 1.45.
  EXPECT_NEAR(ntf.a[1], -(2.0 / 1.45 - 1.0), 1e-14);
}

// The last numerator coefficient is the product of −e^{iθ} over all the zeros. Because the angles
// sum to zero, that product is (−1)^7 = −1, exactly.
TEST(NtfDesign, DsdDefaultNumeratorEnds) {
  const Ntf ntf = design_ntf(7, 20000.0 / 2822400.0, 1.45);
  EXPECT_EQ(ntf.b[0], 1.0);
  EXPECT_EQ(ntf.b[7], -1.0);
}

TEST(NtfDesign, PcmShapingDenominator) {
  // The PCM setting: order 7, a 24 kHz band at 352 800 Hz and bound 10. The denominator is
  // compared to 5 decimals and its last term to 1e-15.
  const Ntf ntf = design_ntf(7, 24000.0 / 352800.0, 10.0);
  const std::vector<double> want = {1,       -2.52741, 3.43028, -2.81543,
                                    1.49944, -0.50474, 0.09894, -0.00862};
  expect_near_all(ntf.a, want, 1e-5, "a");
  EXPECT_NEAR(ntf.a[7], -0.008619375475466, 1e-15);
  EXPECT_NEAR(ntf.b[7], -1.0, 1e-15);
}

TEST(NtfDesign, OrderOutsideRangeIsInternalError) {
  // Orders 0 and 32 sit just outside the accepted range 1..31.
  for (std::uint64_t order : {0u, 32u}) {
    EXPECT_EQ(assertion_text([&] { design_ntf(order, 0.01, 1.5); }),
              "assertion failed: (1..=31).contains(&order)")
        << order;
  }
}

TEST(NtfDesign, HighestOrderIsDesigned) {
  // Order 31, the largest accepted. It gives order + 1 coefficients, which must stay finite
  // despite the many clustered poles.
  const Ntf ntf = design_ntf(31, 20000.0 / 2822400.0, 1.45);
  ASSERT_EQ(ntf.zero_angles.size(), 31u);
  ASSERT_EQ(ntf.b.size(), 32u);
  ASSERT_EQ(ntf.a.size(), 32u);
  EXPECT_EQ(ntf.b.front(), 1.0);
  EXPECT_EQ(ntf.a.front(), 1.0);
  for (double v : ntf.a) EXPECT_TRUE(std::isfinite(v));
  // Zeros pairwise symmetric around z = 1; the middle one at z = 1.
  for (std::size_t i = 0; i < 31; ++i) {
    // Angles here are at most 2π·0.00709 ≈ 0.045, so 1e-17 allows only a unit or two in the last
    // place between mirrored angles.
    EXPECT_NEAR(ntf.zero_angles[i], -ntf.zero_angles[30 - i], 1e-17);
  }
  EXPECT_NEAR(ntf.zero_angles[15], 0.0, 1e-17);
  // Away from the clustered zeros and poles the coefficient form is well
  // conditioned: the out-of-band gain stays within the bound.
  EXPECT_LE(grid_peak(ntf, std::numbers::pi / 2.0), 1.45 * (1.0 + 1e-6));
}

TEST(NtfDesign, ZeroBandEdgePutsAllZerosAtOne) {
  // A band edge of 0 puts every zero at θ = 0, so b is (1 − z^{-1})^5. Its coefficients are the
  // binomial row 1, 5, 10, 10, 5, 1 with alternating signs.
  const Ntf ntf = design_ntf(5, 0.0, 1.5);
  EXPECT_EQ(ntf.b, (std::vector<double>{1, -5, 10, -10, 5, -1}));
  for (double theta : ntf.zero_angles) EXPECT_EQ(theta, 0.0);
}

TEST(PolyFromRoots, MultipliesOutInOrder) {
  using C = std::complex<double>;
  const std::vector<C> real_roots = {C(1, 0), C(2, 0)};
  // (z − 1)(z − 2) gives 1, −3, 2 and ±i gives 1, 0, 1. No roots give {1}. A lone complex root
  // keeps only its real part, so 0.5 + 0.25i gives 1, −0.5.
  EXPECT_EQ(poly_from_roots(real_roots), (std::vector<double>{1, -3, 2}));
  const std::vector<C> conjugate = {C(0, 1), C(0, -1)};
  EXPECT_EQ(poly_from_roots(conjugate), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(poly_from_roots({}), std::vector<double>{1});
  const std::vector<C> single = {C(0.5, 0.25)};
  EXPECT_EQ(poly_from_roots(single), (std::vector<double>{1, -0.5}));
}

TEST(FeedbackCoefficients, DifferencesAndPadding) {
  const Ntf ntf = design_ntf(7, 20000.0 / 2822400.0, 1.45);
  // Coefficients are padded to eight entries: c[k−1] = b[k] − a[k] and a[k−1] = a[k] for k = 1..7,
  // with index 7 left at zero for an order-7 design.
  const FeedbackCoefficients fc = feedback_coefficients(ntf);
  for (std::size_t k = 1; k <= 7; ++k) {
    EXPECT_EQ(fc.c[k - 1], ntf.b[k] - ntf.a[k]);
    EXPECT_EQ(fc.a[k - 1], ntf.a[k]);
  }
  EXPECT_EQ(fc.c[7], 0.0);
  EXPECT_EQ(fc.a[7], 0.0);
}

TEST(FeedbackCoefficients, OrderOutsideLoopRangeIsInternalError) {
  // The loop accepts orders 1..8 although design_ntf goes up to 31. Order 9 is refused, and so is
  // an order-0 Ntf built by hand with b and a of length one; the message names the order.
  const Ntf order9 = design_ntf(9, 0.005, 1.5);
  EXPECT_EQ(assertion_text([&] { feedback_coefficients(order9); }),
            "modulator order 9 outside 1..=8");
  const Ntf order8 = design_ntf(8, 0.005, 1.5);
  EXPECT_NO_THROW(feedback_coefficients(order8));
  Ntf order0;
  order0.b = {1.0};
  order0.a = {1.0};
  EXPECT_EQ(assertion_text([&] { feedback_coefficients(order0); }),
            "modulator order 0 outside 1..=8");
}

}  // namespace
}  // namespace tessarine::core
