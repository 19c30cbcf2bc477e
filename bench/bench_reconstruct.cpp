// Stage-1 cost of the whole-track resampler against the FFTs it cannot avoid.
//
// One 5-minute 44.1 kHz channel (a sum of tones) is resampled to 8fs
// (352 800 Hz) and 16fs (705 600 Hz) with the default `Nyquist` filter through
// reconstruct_range_scanned, as the engine does for stage 1 (output in
// whole-track storage, peak scanned while writing), on the calling thread and
// with the phase pairs as pool tasks (PairParallelism::Pool, the engine's
// Parallel mode; the machine's processors are printed). In the same run the bare
// transforms of the method are timed: one real forward FFT of length Y and
// ceil(K/2) in-place complex inverse FFTs of length M. The ratio stage-1/bare
// shows what the bin pass and the output writes add on top (goal: ≤ 2.0).
// Peak memory is the growth of the resident high-water mark during the call
// (reset through /proc/self/clear_refs where the kernel allows it), printed
// beside estimate_memory.
//
// Usage: bench_reconstruct [seconds of audio, default 300]
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "base/pool.h"
#include "core/bin_fold.h"
#include "core/fftw.h"
#include "core/reconstruct.h"

namespace {

using tessarine::core::ComplexArray;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), 0 when unreadable.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Resets VmHWM to the current resident size (Linux ≥ 4.0); false if refused.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::vector<double> multi_tone(std::uint64_t frames, double rate_hz) {
  const double tones_hz[] = {41.2, 440.0, 997.0, 3520.0, 9871.0, 15000.0, 19997.0};
  std::vector<double> x(frames);
  for (std::uint64_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate_hz;
    double v = 0.0;
    for (double f : tones_hz) v += 0.12 * std::sin(2.0 * std::numbers::pi * f * t);
    x[n] = v;
  }
  return x;
}

// One forward real FFT of length Y and ceil(K/2) complex inverses of length M,
// on buffers shaped as in the resampler.
double bare_transforms(const std::vector<double>& x,
                       const tessarine::core::ReconstructionPlan& plan,
                       const tessarine::core::ReconstructionShape& shape, double* forward_s) {
  const std::uint64_t y = shape.forward_length;
  double total = 0.0;
  {
    ComplexArray bins(y / 2 + 1);
    auto forward = tessarine::core::plan_forward_real_in_place(y, bins.data(), "forward FFT");
    auto* real = reinterpret_cast<double*>(bins.data());
    std::fill(real, real + 2 * bins.size(), 0.0);
    std::copy(x.begin(), x.end(), real + plan.padding);
    const auto start = Clock::now();
    forward.execute();
    *forward_s = seconds_since(start);
    total += *forward_s;
  }
  ComplexArray work(shape.phase_length);
  auto inverse = tessarine::core::plan_inverse_complex_in_place(shape.phase_length, work.data(),
                                                                "inverse FFT");
  for (std::uint64_t p = 0; p < shape.phases; p += 2) {
    for (std::uint64_t m = 0; m < shape.phase_length; ++m) {  // fresh data, like the bin pass
      work[m][0] = 1e-3 * static_cast<double>(m % 97);
      work[m][1] = 1e-3 * static_cast<double>((m + p) % 89);
    }
    const auto start = Clock::now();
    inverse.execute();
    total += seconds_since(start);
  }
  return total;
}

// The bin pass alone, as reconstruct_range runs it: the ceil(K/2) pairs two at
// a time, C bins folded into M slots (synthetic bins; the cost does not depend
// on the values).
double bin_passes(const tessarine::core::ReconstructionShape& shape) {
  using tessarine::core::FoldTarget;
  ComplexArray bins(shape.highest_bin + 1);
  for (std::uint64_t k = 0; k < bins.size(); ++k) {
    bins[k][0] = 1e-7 * static_cast<double>(k % 101);
    bins[k][1] = -1e-7 * static_cast<double>(k % 89);
  }
  ComplexArray work[2] = {ComplexArray(shape.phase_length), ComplexArray(shape.phase_length)};
  const auto start = Clock::now();
  for (std::uint64_t p = 0; p < shape.phases; p += 4) {
    FoldTarget targets[2];
    std::size_t count = 0;
    for (std::uint64_t first = p; first < std::min(p + 4, shape.phases); first += 2) {
      targets[count] = {
          first, std::min(first + 1, shape.phases - 1), {work[count].data(), work[count].size()}};
      ++count;
    }
    tessarine::core::fold_bins({bins.data(), bins.size()}, {targets, count},
                               shape.upsampled_length);
  }
  return seconds_since(start);
}

void run(const std::vector<double>& x, std::uint32_t target_hz, const char* label) {
  using namespace tessarine::core;
  const auto plan = plan_reconstruction(44100, target_hz, Transition{0.997, 1.003});
  const auto shape = reconstruction_shape(x.size(), plan);
  const std::uint64_t estimate = estimate_memory(x.size(), plan);

  const bool peak_reset = reset_peak();
  const std::uint64_t resident_before = status_bytes("VmRSS");
  const std::uint64_t hwm_before = status_bytes("VmHWM");
  auto start = Clock::now();
  ScannedRange out = reconstruct_range_scanned(x, plan, 0, shape.output_length);
  const double stage1_s = seconds_since(start);
  const std::uint64_t hwm_after = status_bytes("VmHWM");
  const std::uint64_t peak = hwm_after - (peak_reset ? resident_before : hwm_before);
  double checksum = 0.0;
  for (std::uint64_t i = 0; i < out.values.size(); i += 4099) checksum += out.values[i];
  out.values.reset();

  // The same range with the phase pairs as pool tasks (the engine's Parallel
  // mode); the values must be the same bits, so the checksum must match.
  const bool pool_peak_reset = reset_peak();
  const std::uint64_t pool_resident_before = status_bytes("VmRSS");
  const std::uint64_t pool_hwm_before = status_bytes("VmHWM");
  start = Clock::now();
  out = reconstruct_range_scanned(x, plan, 0, shape.output_length, PairParallelism::Pool);
  const double pool_s = seconds_since(start);
  const std::uint64_t pool_peak =
      status_bytes("VmHWM") - (pool_peak_reset ? pool_resident_before : pool_hwm_before);
  double pool_checksum = 0.0;
  for (std::uint64_t i = 0; i < out.values.size(); i += 4099) pool_checksum += out.values[i];
  out.values.reset();

  // The same transform as the peak pass of the DSD stage and the album
  // measurement (reconstruct_peak).
  start = Clock::now();
  const double level = reconstruct_peak(x, plan, nullptr);
  const double peak_pass_s = seconds_since(start);

  double forward_s = 0.0;
  const double bare_s = bare_transforms(x, plan, shape, &forward_s);
  const double bins_s = bin_passes(shape);

  const std::uint64_t kept_bins = shape.highest_bin + 1;
  const std::uint64_t pairs = (shape.phases + 1) / 2;  // inverse transforms, two phases each
  std::printf("%s (%u Hz): Y %llu, L %llu, K %llu, M %llu, kept bins %llu\n", label, target_hz,
              static_cast<unsigned long long>(shape.forward_length),
              static_cast<unsigned long long>(shape.upsampled_length),
              static_cast<unsigned long long>(shape.phases),
              static_cast<unsigned long long>(shape.phase_length),
              static_cast<unsigned long long>(kept_bins));
  std::printf("  stage 1 (scanned range)      %8.3f s per channel\n", stage1_s);
  std::printf("  stage 1, pairs on the pool    %8.3f s per channel (%.2fx), peak %.1f MB%s\n",
              pool_s, stage1_s / pool_s, static_cast<double>(pool_peak) / 1e6,
              pool_checksum == checksum ? "" : ", CHECKSUM DIFFERS");
  std::printf("  peak pass (reconstruct_peak) %8.3f s (peak %.6f)\n", peak_pass_s, level);
  std::printf("  bare FFTW transforms         %8.3f s (forward %.3f s, %llu inverses %.3f s)\n",
              bare_s, forward_s, static_cast<unsigned long long>(pairs), bare_s - forward_s);
  std::printf("  bin passes alone             %8.3f s (%.2f ns per bin and pair)\n", bins_s,
              1e9 * bins_s / static_cast<double>(kept_bins * pairs));
  std::printf(
      "  rest of stage 1              %8.3f s (forward filter, output zeroing and writes)\n",
      stage1_s - bare_s - bins_s);
  std::printf("  ratio stage 1 / bare         %8.2f   (goal <= 2.0)\n", stage1_s / bare_s);
  std::printf("  peak memory                  %8.1f MB (%s), estimate_memory %.1f MB\n",
              static_cast<double>(peak) / 1e6, peak_reset ? "VmHWM after reset" : "VmHWM growth",
              static_cast<double>(estimate) / 1e6);
  std::printf("  (checksum %.9f)\n", checksum);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  const auto frames = static_cast<std::uint64_t>(seconds * 44100.0);
  std::printf(
      "whole-track resampler, one channel of %.0f s at 44.1 kHz (%llu samples), %zu processors\n",
      seconds, static_cast<unsigned long long>(frames), tessarine::base::usable_processors());
  const std::vector<double> x = multi_tone(frames, 44100.0);
  run(x, 352800, "8fs");
  run(x, 705600, "16fs");
  return 0;
}
