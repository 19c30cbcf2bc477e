// DSD stage 2 throughput: interpolator plus modulator over one channel.
// Reports the time per output bit (one channel, one thread) as "per_bit".

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "base/progress.h"
#include "core/dsd.h"
#include "core/ntf.h"

namespace {

using namespace tessarine;

constexpr double kStageOneRate = 705600.0;  // 16 × 44.1 kHz

// One second of stage-1 signal: a tone and a second partial at −6 dBFS.
std::vector<double> stage_one_second() {
  std::vector<double> x(static_cast<std::size_t>(kStageOneRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kStageOneRate;
    x[i] = 0.35 * std::sin(2.0 * 3.141592653589793 * 997.0 * t) +
           0.15 * std::sin(2.0 * 3.141592653589793 * 6101.0 * t);
  }
  return x;
}

void BM_DsdChannel(benchmark::State& state) {
  const auto multiple = static_cast<std::uint64_t>(state.range(0));  // 64 or 256
  const auto order = static_cast<std::uint64_t>(state.range(1));
  // 0: the block paths as used; 1: every sample through the per-sample path
  // (a straightforward loop, for comparison).
  const auto path = state.range(2) == 0 ? core::BlockPath::Auto : core::BlockPath::PerSampleOnly;
  const std::uint64_t factor = multiple / 16;
  const double dsd_rate = 44100.0 * static_cast<double>(multiple);

  core::DsdStage2 stage2;
  stage2.ntf = core::design_ntf(order, 20000.0 / dsd_rate, 1.45);
  stage2.bank = core::design_interpolator(factor, core::kInterpolatorTaps, core::kInterpolatorBeta);
  stage2.factor = factor;
  stage2.gain = 0.9;
  stage2.dsd_rate = static_cast<std::uint32_t>(dsd_rate);

  const std::vector<double> input = stage_one_second();
  base::Progress progress;
  for (auto _ : state) {
    core::ChannelDsd out =
        core::modulate_channel(stage2, input, 0, input.size(), 0, nullptr, progress, path);
    benchmark::DoNotOptimize(out.bits.data());
  }
  const double bits = static_cast<double>(factor * input.size());
  // Seconds per bit; shown with an SI prefix ("n" = ns per bit per channel).
  state.counters["per_bit"] = benchmark::Counter(
      bits, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("DSD" + std::to_string(multiple) + " order " + std::to_string(order) +
                 (path == core::BlockPath::Auto ? "" : " per-sample"));
}

BENCHMARK(BM_DsdChannel)
    ->Args({64, 5, 0})
    ->Args({64, 7, 0})
    ->Args({256, 5, 0})
    ->Args({256, 7, 0})
    ->Args({64, 7, 1})
    ->Args({256, 7, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
