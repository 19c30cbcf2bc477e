// Throughput of the PCM quantiser per channel: plain rounding, TPDF dither,
// and dither with the order-7 noise shaping used from 352.8 kHz upwards.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/ntf.h"
#include "core/quantize.h"

namespace {

using tessarine::core::Dither;

constexpr double kRate = 352800.0;

// Built once on first call (a function-local static), so the four benchmarks share it and its 2^22
// sine samples are never counted in the timed loops.
const std::vector<double>& test_signal() {
  static const std::vector<double> signal = [] {
    std::vector<double> s(std::size_t{1} << 22);  // ~11.9 s at 352.8 kHz
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double t = double(i) / kRate;
      s[i] = 0.45 * std::sin(2.0 * std::numbers::pi * 997.0 * t) +
             0.3 * std::sin(2.0 * std::numbers::pi * 7013.0 * t);
    }
    return s;
  }();
  return signal;
}

void run(benchmark::State& state, Dither dither, bool shaped) {
  const auto& in = test_signal();
  // Designed once outside the timed loop; the band edge 24000 / kRate is about 0.068 of the rate,
  // so only quantising is timed.
  const tessarine::core::Ntf ntf = tessarine::core::design_ntf(7, 24000.0 / kRate, 10.0);
  for (auto _ : state) {
    auto out = tessarine::core::quantize_channel(in, 24, dither, shaped ? &ntf : nullptr,
                                                 tessarine::core::kDitherSeed, 0.9);
    benchmark::DoNotOptimize(out.samples.data());
  }
  // Counts samples, not iterations: each iteration quantises 4,194,304 samples, so Google
  // Benchmark reports a per-sample throughput comparable across the four cases.
  state.SetItemsProcessed(state.iterations() * std::int64_t(in.size()));
}

void BM_Plain(benchmark::State& s) { run(s, Dither::Off, false); }
void BM_Dither(benchmark::State& s) { run(s, Dither::Triangular, false); }
// Shaping without dither: together with BM_Dither this separates the cost of each half of
// BM_DitherShaped.
void BM_Shaped(benchmark::State& s) { run(s, Dither::Off, true); }
void BM_DitherShaped(benchmark::State& s) { run(s, Dither::Triangular, true); }

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shaped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DitherShaped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
