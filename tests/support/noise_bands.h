// Test helper: the power of a signal per frequency band, from one
// Hann-windowed periodogram (FFTW, estimated plan).
//
// `edges_hz` holds n + 1 ascending edges; band b takes the bins k ≥ 1 (the
// mean is left out) whose frequency k·rate/N lies in [edges[b], edges[b+1]).
// Powers are sums of |X_k|² in the signal's units squared; only their ratios
// mean anything. Not thread-safe (FFTW's planner).
#pragma once

#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

namespace tessarine::test {

inline std::vector<double> band_powers(std::span<const double> signal, double rate_hz,
                                       std::span<const double> edges_hz) {
  const std::size_t n = signal.size();
  std::vector<double> windowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(n));
    windowed[i] = signal[i] * hann;
  }
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  fftw_plan plan =
      fftw_plan_dft_r2c_1d(static_cast<int>(n), windowed.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<double> powers(edges_hz.empty() ? 0 : edges_hz.size() - 1, 0.0);
  for (std::size_t k = 1; k < spectrum.size(); ++k) {
    const double f = static_cast<double>(k) * rate_hz / static_cast<double>(n);
    const double power = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    for (std::size_t b = 0; b + 1 < edges_hz.size(); ++b) {
      if (f >= edges_hz[b] && f < edges_hz[b + 1]) powers[b] += power;
    }
  }
  return powers;
}

}  // namespace tessarine::test
