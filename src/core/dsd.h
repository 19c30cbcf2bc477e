// DSD interpolation filter, channel driver and 1-bit sigma-delta modulator.
//
// A stage-1 channel at 16 times the base rate is raised by L (2, 4, 8, 16, 32
// or 64) with a polyphase Kaiser-windowed sinc (`design_interpolator`), and
// every interpolated value drives an error-feedback loop of order 1..8 around
// a two-level quantiser (`ModulatorState`, the `Ntf` of core/ntf.h).
// `modulate_channel` runs one channel: it compensates the filter delay, hands
// the interpolated values in blocks of 64 to `modulate_block`, and returns
// the packed bits, the number of loop resets and, for gapless albums, the
// loop state where the next track begins.
//
// Units: signals are 64-bit floats, full scale ±1.0 at stage 1; the modulator
// runs at half level (input × gain × 0.5) against its ±1 quantiser. Output
// bit t lives in bit t mod 8 of byte t / 8 (lowest bit first), 1 for +1.
// Positions are std::uint64_t counts of DSD samples (output) or interpolated
// values (stream positions, which run ahead of the output by the delay D).
//
// Bit exactness: the block fast path (`run_modulator`, fixed-order loops) and
// the per-sample path give identical bits and states; the arithmetic is in
// the order written below, with no FMA contraction (the project builds with
// -ffp-contract=off).
//
// Thread safety: one call per channel at a time on any thread; `DsdStage2`
// and `GaplessCarry` are shared read-only. `Progress::done` is advanced
// atomically, `pause` and `cancel` are read relaxed, once per 2^20 stream
// positions; a set `pause` is waited out in steps of 200 ms.
// Failure: impossible arguments throw base::InternalError with fixed English
// texts. Loop instability is no error (reset and counted). Cancellation
// returns an incomplete result; the caller checks the flag.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/large_array.h"
#include "base/progress.h"
#include "core/intermediate.h"
#include "core/ntf.h"

namespace tessarine::core {

// ---- Interpolation filter --------------------------------------------------

// L branches of N taps each; branch p holds prototype taps p, p + L, p + 2L, …
// and sums to 1.
struct PolyphaseBank {
  std::vector<std::vector<double>> branches;
  std::uint64_t phases = 0;  // L
};

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x);

// Kaiser-windowed sinc of L·N taps split into L unity-gain branches.
PolyphaseBank design_interpolator(std::uint64_t phases, std::uint64_t taps_per_branch, double beta);

// Taps per branch and Kaiser β of the bank the DSD stage builds.
inline constexpr std::uint64_t kInterpolatorTaps = 16;
inline constexpr double kInterpolatorBeta = 16.0;

// ---- Modulator ---------------------------------------------------------------

// The complete loop state of one channel, 35 words, copied whole between the
// tracks of a gapless album. Index 0 of each array is k = 1.
struct ModulatorState {
  std::array<double, 8> c{};  // c_k = b_k − a_k of the Ntf, 0 beyond its order
  std::array<double, 8> a{};  // a_k of the Ntf, 0 beyond its order
  std::array<double, 8> e{};  // error history, e[0] the most recent
  std::array<double, 8> y{};  // loop-filter output history, y[0] the most recent
  double partial = 0.0;       // Σ_{k=2..8} (c_k·e_k − a_k·y_k), formed after the last sample
  double last_output = 0.0;   // loop-filter output of the last sample (0 after a reset)
  std::uint64_t resets = 0;   // resets since the state was made
};
// A plain record copied whole: 35 words in this field order, no padding.
static_assert(std::is_standard_layout_v<ModulatorState> &&
              std::is_trivially_copyable_v<ModulatorState>);
static_assert(sizeof(ModulatorState) == 35 * sizeof(double), "ModulatorState is 35 words");
static_assert(offsetof(ModulatorState, c) == 0 * sizeof(double) &&
                  offsetof(ModulatorState, a) == 8 * sizeof(double) &&
                  offsetof(ModulatorState, e) == 16 * sizeof(double) &&
                  offsetof(ModulatorState, y) == 24 * sizeof(double) &&
                  offsetof(ModulatorState, partial) == 32 * sizeof(double) &&
                  offsetof(ModulatorState, last_output) == 33 * sizeof(double) &&
                  offsetof(ModulatorState, resets) == 34 * sizeof(double),
              "ModulatorState fields c, a, e, y, partial, last_output, resets");

// A fresh state with the error-feedback coefficients of `ntf` (asserts order
// 1..8, "modulator order {} outside 1..={}").
ModulatorState new_modulator_state(const Ntf& ntf);

// Quantiser input magnitude above which (or when not finite) the loop resets.
inline constexpr double kResetLimit = 32.0;

// Modulates one already scaled sample; returns true for +1.
bool modulate_sample(ModulatorState& state, double x);

// Modulates up to 64 already scaled samples in order; sample k's bit is bit k
// of the result (1 for +1), bits from samples.size() up are 0.
std::uint64_t run_modulator(ModulatorState& state, std::span<const double> samples);

// Interpolated values per modulator block.
inline constexpr std::uint64_t kBlock = 64;

// Stream positions per progress step (`done` advances by this much).
inline constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

// Which path modulate_block may take. `PerSampleOnly` exists so that tests
// can hold the two paths against each other.
enum class BlockPath { Auto, PerSampleOnly };

// One channel's modulation context, built by the driver.
struct ModulatorRun {
  std::array<double, kBlock> scaled{};  // the block × level
  double level = 0.0;                   // gain × 0.5
  std::uint64_t position = 0;           // P: interpolated values handed over so far
  std::uint64_t delay = 0;              // D: stream position of output sample 0
  std::uint64_t start = 0;              // first modulated output sample (takeover)
  std::uint64_t end = 0;                // one past the last modulated output sample
  std::optional<ModulatorState> held;   // carried state waiting for `start`
  bool takeover_pending = false;
  std::optional<std::uint64_t> save_at;  // output sample before which the state is saved
  ModulatorState state;
  std::span<std::uint8_t> bits;  // the channel's bit buffer (borrowed)
  std::optional<ModulatorState> end_state;
  std::atomic<std::uint64_t>* done = nullptr;
  const std::atomic<bool>* pause = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::uint32_t>* held_runs = nullptr;  // counts this run while it waits out `pause`
  BlockPath path = BlockPath::Auto;
  struct ChannelSteer* steer = nullptr;  // the caller's own stop and count (optional)
};

// A caller's own hold on one channel's modulation besides the conversion's
// Progress: `abandon` stops the run at its next progress step like a cancel
// (a run started before its level was certain, whose level turned out
// wrong), and `counted` sums what the run added to Progress::done, so that
// an abandoned run's share can be taken back. Outputs written so far stay.
// A reader on another thread may follow the output while it is made: `bits`
// is published (release) once the channel's bit buffer exists (it is the
// buffer the result carries), and the bits of output samples below
// `final_samples` (acquire) are final.
struct ChannelSteer {
  std::atomic<bool> abandon{false};
  std::atomic<std::uint64_t> counted{0};
  // Output samples of the channel that are final (every sample before it
  // modulated and packed), advanced at each progress step and at the end.
  std::atomic<std::uint64_t> final_samples{0};
  std::atomic<const std::uint8_t*> bits{nullptr};
};

// Scales, modulates and packs one block of at most 64 interpolated values.
// Returns false when the conversion was cancelled or the run abandoned
// (checked only when the block crosses a multiple of 2^20 stream positions),
// true otherwise.
bool modulate_block(ModulatorRun& run, std::span<const double> block);

// ---- Channel driver ----------------------------------------------------------

// One DSD conversion's configuration, built by the engine.
struct DsdStage2 {
  Ntf ntf;                     // order 1..8
  PolyphaseBank bank;          // L = factor, N = 16, β = 16
  std::uint64_t factor = 0;    // DSD multiple / 16
  double gain = 1.0;           // linear level before the modulator's own 0.5
  std::uint32_t dsd_rate = 0;  // Hz; not read here
};

// The gapless album carry (made by the album treatment); the driver reads
// `states` and `save_end` only.
struct GaplessCarry {
  std::string key;
  std::optional<std::vector<ModulatorState>> states;  // per channel, previous track's end
  std::uint64_t index = 0;
  bool save_end = false;  // a following track wants this track's end state
};

// One channel's result.
struct ChannelDsd {
  base::LargeArray<std::uint8_t> bits;      // ceil(L·n_in / 8) bytes (whole-track storage)
  std::uint64_t resets = 0;                 // resets during this call
  std::optional<ModulatorState> end_state;  // state before output sample L·(lead + count)
};

// Interpolates and modulates one channel of n_in = input.size() stage-1
// samples. `count` and `lead` are the track's own stage-1 samples and the
// lead before them (n_in and 0 for a track on its own). `carry` may be null;
// when it has states, `channel` must index them. Asserts the modulator order,
// a non-empty bank whose phases and factor equal its branch count, and a
// branch count of 2, 4, 8, 16, 32 or 64.
ChannelDsd modulate_channel(const DsdStage2& stage2, std::span<const double> input,
                            std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                            const GaplessCarry* carry, base::Progress& progress,
                            BlockPath path = BlockPath::Auto, ChannelSteer* steer = nullptr);

// The same over `samples` values read once, in order, with next_sample.
ChannelDsd modulate_channel(const DsdStage2& stage2, DiskIntermediate& input, std::uint64_t samples,
                            std::uint64_t channel, std::uint64_t count, std::uint64_t lead,
                            const GaplessCarry* carry, base::Progress& progress,
                            BlockPath path = BlockPath::Auto);

}  // namespace tessarine::core
