#include "core/reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/assert.h"
#include "base/pool.h"

namespace tessarine::core {
namespace {

constexpr double kPi = std::numbers::pi;
const Transition kNyquist{0.997, 1.003};
const Transition kGentle{0.9, 1.0};

std::vector<double> noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(-0.5, 0.5);
  std::vector<double> x(n);
  for (double& v : x) v = uniform(engine);
  return x;
}

// Every output sample, collected through vec_sink and the public stream.
std::vector<double> stream_all(std::span<const double> x, const ReconstructionPlan& plan) {
  VecSinkContext context;
  context.count = output_length(x.size(), plan);
  reconstruct_stream(x, plan, vec_sink(&context), nullptr);
  return std::move(context.values);
}

// ---------------------------------------------------------------- plan shapes

struct ShapeCase {
  std::uint32_t source_hz, target_hz;
  std::uint64_t frames;
  std::uint64_t up, down, padding, g, y, l, k, m, n_out, p_out, memory;
};

TEST(ReconstructionPlan, WorkedExamples) {
  const ShapeCase cases[] = {
      {44100, 88200, 1000, 2, 1, 88200, 179200, 179200, 358400, 64, 5600, 2000, 176400, 1628800},
      {44100, 48000, 1000, 160, 147, 88200, 1250, 183750, 200000, 64, 3125, 1088, 96000, 1578704},
      {96000, 352800, 1000, 147, 40, 192000, 9720, 388800, 1428840, 63, 22680, 3675, 705600,
       32 * 22680 + 8 * (3675 + 388800)},
      {44100, 44100, 1000, 1, 1, 88200, 179200, 179200, 179200, 64, 2800, 1000, 88200, 7168000},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_hz) + " -> " + std::to_string(c.target_hz));
    const ReconstructionPlan plan = plan_reconstruction(c.source_hz, c.target_hz, std::nullopt);
    EXPECT_EQ(plan.up, c.up);
    EXPECT_EQ(plan.down, c.down);
    EXPECT_EQ(plan.padding, c.padding);
    const ReconstructionShape s = reconstruction_shape(c.frames, plan);
    EXPECT_EQ(s.block_factor, c.g);
    EXPECT_EQ(s.forward_length, c.y);
    EXPECT_EQ(s.upsampled_length, c.l);
    EXPECT_EQ(s.phases, c.k);
    EXPECT_EQ(s.phase_length, c.m);
    EXPECT_EQ(s.output_length, c.n_out);
    EXPECT_EQ(s.output_padding, c.p_out);
    EXPECT_EQ(s.highest_bin, c.y / 2);
    EXPECT_EQ(output_length(c.frames, plan), c.n_out);
    EXPECT_EQ(estimate_memory(c.frames, plan), c.memory);
  }
}

TEST(ReconstructionPlan, RefusesDownsampling) {
  try {
    plan_reconstruction(48000, 44100, std::nullopt);
    FAIL();
  } catch (const base::InternalError& e) {
    EXPECT_STREQ(e.what(), "only upsampling is supported");
  }
  ReconstructionPlan plan = plan_reconstruction(44100, 48000, std::nullopt);
  plan.padding += 1;
  const std::vector<double> x(10, 0.1);
  EXPECT_THROW(reconstruct_stream(x, plan, peak_sink(nullptr), nullptr), base::InternalError);
}

TEST(ReconstructionPlan, NyquistPresetKeepsPartOfTheImage) {
  const auto brick = plan_reconstruction(44100, 88200, std::nullopt);
  const auto nyquist = plan_reconstruction(44100, 88200, kNyquist);
  EXPECT_EQ(reconstruction_shape(1000, brick).highest_bin, 89600u);
  EXPECT_EQ(reconstruction_shape(1000, nyquist).highest_bin, 89868u);
  EXPECT_EQ(reconstruction_gain(1.0, std::nullopt), 0.5);
  EXPECT_NEAR(reconstruction_gain(1.0, kNyquist), 0.5, 1e-13);
  EXPECT_EQ(reconstruction_gain(0.997, kNyquist), 1.0);
  EXPECT_EQ(reconstruction_gain(1.003, kNyquist), 0.0);
  EXPECT_NEAR(reconstruction_gain(0.95, kGentle), 0.5, 1e-15);
}

// ------------------------------------------------------------ exact oracles

// Brick-wall output as a direct sum over the padded track with the periodic
// sinc of period Y. The phase path keeps the half-weight Nyquist bin twice (at
// Y/2 and at L − Y/2), giving D(s) = sin(πs)·cot(πs/Y); the equal-rate inverse
// keeps it once, which takes 0.5·cos(πs) off. Phases are reduced in integers
// (s = a/up, remainders centred on 0) so the oracle is accurate to ~1e-15.
double dirichlet_output(std::span<const double> x, const ReconstructionPlan& plan, std::uint64_t y,
                        std::uint64_t n) {
  const auto u = static_cast<std::int64_t>(plan.up);
  const auto d = static_cast<std::int64_t>(plan.down);
  const std::int64_t period = u * static_cast<std::int64_t>(y);
  auto centred = [](std::int64_t a, std::int64_t m) {  // a mod m in (−m/2, m/2]
    std::int64_t r = ((a % m) + m) % m;
    return r > m / 2 ? r - m : r;
  };
  double sum = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const std::int64_t a = static_cast<std::int64_t>(n) * d - static_cast<std::int64_t>(j) * u;
    const std::int64_t r2 = centred(a, period);  // s mod Y, times u
    const std::int64_t r = centred(a, 2 * u);    // s mod 2, times u
    const double sine = r % u == 0 ? 0.0 : std::sin(kPi * double(r) / double(u));
    double kernel =
        r2 == 0 ? static_cast<double>(y) : sine / std::tan(kPi * double(r2) / double(period));
    if (u == d) kernel -= 0.5 * (r == 0 ? 1.0 : -1.0);  // s is an integer here
    sum += x[j] * kernel;
  }
  return sum / static_cast<double>(y);
}

struct RatePair {
  std::uint32_t source_hz, target_hz;
};

TEST(Reconstruct, BrickWallEqualsPeriodicSincSum) {
  const RatePair pairs[] = {{44100, 48000}, {44100, 88200}, {96000, 352800}, {44100, 44100}};
  const std::vector<double> x = noise(300, 7);
  for (const RatePair& r : pairs) {
    SCOPED_TRACE(std::to_string(r.source_hz) + " -> " + std::to_string(r.target_hz));
    const auto plan = plan_reconstruction(r.source_hz, r.target_hz, std::nullopt);
    const auto shape = reconstruction_shape(x.size(), plan);
    const std::vector<double> out = stream_all(x, plan);
    ASSERT_EQ(out.size(), shape.output_length);
    double worst = 0.0;
    for (std::uint64_t n = 0; n < out.size(); ++n) {
      worst =
          std::max(worst, std::fabs(out[n] - dirichlet_output(x, plan, shape.forward_length, n)));
    }
    EXPECT_LT(worst, 1e-11);
  }
}

// A 997 Hz tone with raised-cosine fades: its spectrum beyond a few hundred Hz
// is negligible, so every preset must give back the continuous signal itself.
double faded_tone(double t_s, double length_s) {
  constexpr double kFade = 0.3;
  if (t_s < 0.0 || t_s > length_s) return 0.0;
  double w = 1.0;
  if (t_s < kFade) w = 0.5 * (1.0 - std::cos(kPi * t_s / kFade));
  if (length_s - t_s < kFade) w = 0.5 * (1.0 - std::cos(kPi * (length_s - t_s) / kFade));
  return 0.8 * w * std::sin(2.0 * kPi * 997.0 * t_s);
}

TEST(Reconstruct, FadedToneMatchesAnalyticSignal) {
  const RatePair pairs[] = {{44100, 48000}, {44100, 352800}};
  const std::optional<Transition> filters[] = {std::nullopt, kNyquist, kGentle};
  const std::size_t frames = 35280;
  const double length_s = static_cast<double>(frames - 1) / 44100.0;
  std::vector<double> x(frames);
  for (std::size_t j = 0; j < frames; ++j)
    x[j] = faded_tone(static_cast<double>(j) / 44100.0, length_s);
  for (const RatePair& r : pairs) {
    for (const auto& filter : filters) {
      SCOPED_TRACE(std::to_string(r.target_hz) +
                   (filter ? " pass " + std::to_string(filter->pass) : " brick-wall"));
      const auto plan = plan_reconstruction(r.source_hz, r.target_hz, filter);
      const std::vector<double> out = reconstruct_range(x, plan, 0, output_length(frames, plan));
      double worst = 0.0;
      for (std::size_t n = 0; n < out.size(); ++n) {
        const double t_s = static_cast<double>(n) / static_cast<double>(r.target_hz);
        worst = std::max(worst, std::fabs(out[n] - faded_tone(t_s, length_s)));
      }
      EXPECT_LT(worst, 1e-8);
    }
  }
}

TEST(Reconstruct, SourceSamplesReappearAtTheirOutputTimes) {
  const RatePair pairs[] = {{44100, 48000}, {44100, 88200}, {96000, 352800}};
  const std::optional<Transition> filters[] = {std::nullopt, kNyquist};
  const std::vector<double> x = noise(2000, 11);
  for (const RatePair& r : pairs) {
    for (const auto& filter : filters) {
      SCOPED_TRACE(std::to_string(r.target_hz) + (filter ? " nyquist" : " brick-wall"));
      const auto plan = plan_reconstruction(r.source_hz, r.target_hz, filter);
      const std::vector<double> out = stream_all(x, plan);
      int checked = 0;
      for (std::uint64_t j = 0; j < x.size(); ++j) {
        if (j * plan.up % plan.down != 0) continue;
        EXPECT_NEAR(out[j * plan.up / plan.down], x[j], 1e-12) << "j = " << j;
        ++checked;
      }
      EXPECT_GT(checked, 10);
    }
  }
}

TEST(Reconstruct, ConstantKeepsItsLevel) {
  const std::vector<double> x(4000, 0.25);
  const auto plan = plan_reconstruction(44100, 96000, kGentle);
  const std::vector<double> out = stream_all(x, plan);
  // Away from the edges, where the low-pass rings against the step from silence.
  for (std::size_t n = 2000; n + 2000 < out.size(); ++n) ASSERT_NEAR(out[n], 0.25, 1e-4) << n;
}

// Mend: with up/down below `stop`, kept image bins at or above L/2 would fold
// back under the output Nyquist frequency. 21 990 Hz has its image at 22 110 Hz,
// above the 22 100 Hz output Nyquist frequency but below stop (22 116 Hz); it
// must not come back as an alias at 44 200 − 22 110 = 22 090 Hz.
TEST(Reconstruct, NoAliasWhenStopReachesPastOutputNyquist) {
  const auto plan = plan_reconstruction(44100, 44200, kNyquist);
  const std::size_t frames = 44100;
  const auto shape = reconstruction_shape(frames, plan);
  EXPECT_LT(2 * shape.highest_bin, shape.upsampled_length);

  std::vector<double> x(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    const double t = static_cast<double>(j) / 44100.0;
    const double w = std::min({1.0, t / 0.1, (1.0 - t) / 0.1});
    x[j] = 0.5 * (1.0 - std::cos(kPi * std::max(0.0, w))) * std::sin(2.0 * kPi * 21990.0 * t);
  }
  const std::vector<double> out = stream_all(x, plan);
  auto amplitude = [&](double f_hz) {  // Hann-windowed projection over the middle half second
    std::complex<double> sum = 0.0;
    double weights = 0.0;
    const std::size_t first = 11050, count = 22100;
    for (std::size_t i = 0; i < count; ++i) {
      const double w = 0.5 * (1.0 - std::cos(2.0 * kPi * static_cast<double>(i) / double(count)));
      const double phase = 2.0 * kPi * f_hz * static_cast<double>(first + i) / 44200.0;
      sum += w * out[first + i] * std::polar(1.0, -phase);
      weights += w;
    }
    return 2.0 * std::abs(sum) / weights;
  };
  EXPECT_GT(amplitude(21990.0), 0.9);
  EXPECT_LT(amplitude(22090.0), 1e-4);
}

// ------------------------------------------------------- sinks and delivery

TEST(Reconstruct, EveryIndexOnceInPhaseOrder) {
  const std::vector<double> x = noise(500, 3);
  const auto plan = plan_reconstruction(96000, 352800, std::nullopt);
  const auto shape = reconstruction_shape(x.size(), plan);
  std::vector<std::uint64_t> order;
  SampleSink sink{&order, [](void* c, std::uint64_t n, double) {
                    static_cast<std::vector<std::uint64_t>*>(c)->push_back(n);
                  }};
  reconstruct_stream(x, plan, sink, nullptr);
  ASSERT_EQ(order.size(), shape.output_length);
  std::vector<int> seen(order.size(), 0);
  for (std::uint64_t n : order) ++seen[n];
  for (int s : seen) ASSERT_EQ(s, 1);
  // Within one phase the indices step by K; a new phase starts lower.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] > order[i - 1]) {
      ASSERT_EQ(order[i] - order[i - 1], shape.phases);
    }
  }
}

TEST(Reconstruct, EqualRateIsBrickWallInTimeOrder) {
  const std::size_t frames = 35280;
  const double length_s = static_cast<double>(frames - 1) / 44100.0;
  std::vector<double> x(frames);
  for (std::size_t j = 0; j < frames; ++j)
    x[j] = faded_tone(static_cast<double>(j) / 44100.0, length_s);
  const auto plan = plan_reconstruction(44100, 44100, std::nullopt);
  std::vector<std::pair<std::uint64_t, double>> got;
  SampleSink sink{&got, [](void* c, std::uint64_t n, double v) {
                    static_cast<std::vector<std::pair<std::uint64_t, double>>*>(c)->emplace_back(n,
                                                                                                 v);
                  }};
  reconstruct_stream(x, plan, sink, nullptr);
  ASSERT_EQ(got.size(), frames);
  for (std::size_t j = 0; j < frames; ++j) {
    ASSERT_EQ(got[j].first, j);
    ASSERT_NEAR(got[j].second, x[j], 1e-10);
  }
}

TEST(Reconstruct, RangeEqualsStreamBitForBit) {
  const RatePair pairs[] = {{44100, 48000}, {96000, 352800}, {44100, 44100}, {48000, 96000}};
  const std::vector<double> x = noise(1500, 5);
  for (const RatePair& r : pairs) {
    SCOPED_TRACE(std::to_string(r.source_hz) + " -> " + std::to_string(r.target_hz));
    const auto plan = plan_reconstruction(r.source_hz, r.target_hz, kNyquist);
    const std::vector<double> all = stream_all(x, plan);
    const std::uint64_t total = all.size();
    const std::uint64_t ranges[][2] = {{0, total}, {1, total - 1}, {37, 401}, {total - 129, 129}};
    for (const auto& range : ranges) {
      const std::vector<double> part = reconstruct_range(x, plan, range[0], range[1]);
      ASSERT_EQ(part.size(), range[1]);
      for (std::uint64_t i = 0; i < range[1]; ++i) {
        ASSERT_EQ(part[i], all[range[0] + i]) << "range " << range[0] << " at " << i;
      }
    }
  }
}

// Plans are made inside every call; calls on several threads at once (as the
// engine runs its channels) must give exactly the results of single calls.
TEST(Reconstruct, ConcurrentCallsGiveTheSameResults) {
  const auto plan = plan_reconstruction(44100, 96000, kNyquist);
  std::vector<std::vector<double>> inputs, expected;
  for (std::uint64_t c = 0; c < 4; ++c) {
    inputs.push_back(noise(3000 + 100 * c, 20 + c));
    expected.push_back(stream_all(inputs.back(), plan));
  }
  std::vector<std::vector<double>> got(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    threads.emplace_back(
        [&, c] { got[c] = reconstruct_range(inputs[c], plan, 0, expected[c].size()); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t c = 0; c < inputs.size(); ++c) EXPECT_EQ(got[c], expected[c]) << c;
}

// Bit patterns, so that even −0.0 against +0.0 would count as a difference.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits(values.size());
  if (!values.empty()) std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
  return bits;
}

// The pool route computes the same phases with the same arithmetic on other
// threads: whole outputs and inner ranges, also for an odd number of phases
// (a group with a single-phase pair) and from inside pool tasks, as the
// engine calls it once per channel.
TEST(Reconstruct, PoolRouteEqualsCallingThreadBitForBit) {
  struct Case {
    std::uint32_t source_hz, target_hz;
    std::uint64_t frames;
    std::uint64_t phases;  // K of the shape, to be sure the case covers it
  };
  const Case cases[] = {
      {44100, 352800, 1000, 64},  // 8fs
      {44100, 705600, 700, 64},   // 16fs
      {44100, 48000, 1500, 64},   // 160/147
      {96000, 352800, 1000, 63},  // 147/40, K odd
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_hz) + " -> " + std::to_string(c.target_hz));
    const auto plan = plan_reconstruction(c.source_hz, c.target_hz, kNyquist);
    ASSERT_EQ(reconstruction_shape(c.frames, plan).phases, c.phases);
    const std::vector<double> x = noise(c.frames, c.frames + c.target_hz);
    const std::uint64_t total = output_length(x.size(), plan);
    const std::vector<double> calling =
        reconstruct_range(x, plan, 0, total, PairParallelism::CallingThread);
    EXPECT_EQ(bits_of(reconstruct_range(x, plan, 0, total, PairParallelism::Pool)),
              bits_of(calling));
    // A range that starts and ends inside rows of the groups.
    const std::uint64_t start = 13;
    const std::uint64_t count = total - 13 - 77;
    EXPECT_EQ(bits_of(reconstruct_range(x, plan, start, count, PairParallelism::Pool)),
              bits_of({calling.begin() + static_cast<std::ptrdiff_t>(start),
                       calling.begin() + static_cast<std::ptrdiff_t>(start + count)}));
    if (&c != &cases[0]) continue;
    const auto nested = base::run_per_channel<std::vector<double>>(2, [&](std::size_t) {
      return reconstruct_range(x, plan, 0, total, PairParallelism::Pool);
    });
    for (const std::vector<double>& channel : nested) {
      EXPECT_EQ(bits_of(channel), bits_of(calling)) << "from inside pool tasks";
    }
  }
}

TEST(Reconstruct, RangeBounds) {
  const std::vector<double> x = noise(100, 9);
  const auto plan = plan_reconstruction(44100, 48000, std::nullopt);
  const std::uint64_t total = output_length(x.size(), plan);
  EXPECT_EQ(reconstruct_range(x, plan, total - 5, 5).size(), 5u);
  EXPECT_TRUE(reconstruct_range(x, plan, 3, 0).empty());
  try {
    reconstruct_range(x, plan, total - 5, 6);
    FAIL();
  } catch (const base::InternalError& e) {
    EXPECT_STREQ(e.what(), "range outside the output");
  }
}

TEST(Reconstruct, CancelBeforeTheCall) {
  const std::vector<double> x = noise(300, 1);
  const std::atomic<bool> cancel{true};
  struct Count {
    static void add(void* c, std::uint64_t, double) { ++*static_cast<std::uint64_t*>(c); }
  };
  std::uint64_t phase_samples = 0;
  reconstruct_stream(x, plan_reconstruction(44100, 48000, std::nullopt),
                     SampleSink{&phase_samples, &Count::add}, &cancel);
  EXPECT_EQ(phase_samples, 0u);
  std::uint64_t equal_samples = 0;
  reconstruct_stream(x, plan_reconstruction(48000, 48000, std::nullopt),
                     SampleSink{&equal_samples, &Count::add}, &cancel);
  EXPECT_EQ(equal_samples, x.size());
}

// A flag raised while the first pair is delivered stops the call before the
// second pair: exactly the samples of phases 0 and 1 arrive.
TEST(Reconstruct, CancelDuringTheCallFinishesThePair) {
  const std::vector<double> x = noise(300, 2);
  const auto plan = plan_reconstruction(44100, 48000, std::nullopt);
  const auto shape = reconstruction_shape(x.size(), plan);
  struct State {
    std::atomic<bool> cancel{false};
    std::vector<std::uint64_t> indices;
  } state;
  SampleSink sink{&state, [](void* c, std::uint64_t n, double) {
                    auto* s = static_cast<State*>(c);
                    s->indices.push_back(n);
                    s->cancel = true;
                  }};
  reconstruct_stream(x, plan, sink, &state.cancel);
  std::uint64_t expected = 0;
  for (std::uint64_t n = 0; n < shape.output_length; ++n) {
    if ((n + shape.output_padding) % shape.phases < 2) ++expected;
  }
  EXPECT_EQ(state.indices.size(), expected);
  for (std::uint64_t n : state.indices) EXPECT_LT((n + shape.output_padding) % shape.phases, 2u);
}

TEST(Reconstruct, EmptyChannelCallsNoSink) {
  std::uint64_t calls = 0;
  reconstruct_stream(
      {}, plan_reconstruction(44100, 96000, std::nullopt),
      SampleSink{&calls, [](void* c, std::uint64_t, double) { ++*static_cast<std::uint64_t*>(c); }},
      nullptr);
  EXPECT_EQ(calls, 0u);
}

TEST(Sinks, PeakIgnoresNaN) {
  double peak = 0.0;
  const SampleSink sink = peak_sink(&peak);
  sink(0, 0.5);
  sink(1, std::nan(""));
  sink(2, -0.75);
  EXPECT_EQ(peak, 0.75);
}

// The peak pass has its own entry point without a call per sample; its
// result must be the largest magnitude among the samples the stream delivers
// (to peak_sink or to any other sink), whether the pairs come together or
// (with a flag) one by one, on even and odd K and at equal rates; a flag set
// before the call leaves the phase path's peak alone.
TEST(Sinks, ThePeakPassGivesTheLargestSampleOfTheStream) {
  // Low rates keep the two seconds of padding short; 9 600 → 35 280 Hz has K = 63.
  const RatePair pairs[] = {{8000, 16000}, {9600, 35280}, {8000, 8000}};
  const std::vector<double> x = noise(1700, 13);
  for (const RatePair& r : pairs) {
    SCOPED_TRACE(std::to_string(r.source_hz) + " -> " + std::to_string(r.target_hz));
    const auto plan = plan_reconstruction(r.source_hz, r.target_hz, kNyquist);
    double largest = 0.0;
    for (double v : stream_all(x, plan)) largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 0.0);
    if (r.target_hz == 35280) {
      ASSERT_EQ(reconstruction_shape(x.size(), plan).phases, 63u);
    }
    EXPECT_EQ(reconstruct_peak(x, plan, nullptr), largest);
    const std::atomic<bool> running{false};
    EXPECT_EQ(reconstruct_peak(x, plan, &running), largest);
    // The sink of the same name, and a sink wrapped around it, see the same.
    double streamed = 0.0;
    reconstruct_stream(x, plan, peak_sink(&streamed), nullptr);
    EXPECT_EQ(streamed, largest);
    double wrapped_peak = 0.0;
    SampleSink inner = peak_sink(&wrapped_peak);
    const SampleSink wrapped{
        &inner, [](void* c, std::uint64_t n, double v) { (*static_cast<SampleSink*>(c))(n, v); }};
    reconstruct_stream(x, plan, wrapped, nullptr);
    EXPECT_EQ(wrapped_peak, largest);
  }
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(reconstruct_peak(x, plan_reconstruction(8000, 16000, kNyquist), &cancel), 0.0);
}

TEST(Sinks, VecStoresOnlyItsRange) {
  VecSinkContext context;
  context.start = 10;
  context.count = 3;
  const SampleSink sink = vec_sink(&context);
  sink(9, 1.0);
  EXPECT_TRUE(context.values.empty());
  sink(11, 2.0);
  sink(13, 3.0);
  EXPECT_EQ(context.values, (std::vector<double>{0.0, 2.0, 0.0}));
}

}  // namespace
}  // namespace tessarine::core
