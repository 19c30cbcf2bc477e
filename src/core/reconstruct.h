// Whole-track FFT resampler.
//
// Raises the rate of one channel by a rational factor up/down ≥ 1 in one pass:
// one forward real FFT of the zero-padded track, the reconstruction low-pass
// applied bin by bin, and ceil(K/2) complex inverse FFTs of length M, each
// giving two of the K interleaved output phases. Output samples are handed to
// a `SampleSink` one by one, each index exactly once, in phase order (not time
// order) except on the equal-rate path, which emits in time order.
//
// Units: samples are 64-bit floats, full scale ±1.0; the pass band has unity
// gain. Counts and indices are std::uint64_t.
// Thread safety: no state between calls; any number of calls may run at once
// over one shared plan. The sink runs on the calling thread only; only
// reconstruct_range with PairParallelism::Pool uses other threads (the pool).
// Memory: a stream call holds about 8·Y bytes of spectrum and one or two
// M-point complex buffers beside the caller's output (estimate_memory); all of
// it is freed before the call returns.
// Failure: impossible arguments throw base::InternalError with fixed English
// texts ("only upsampling is supported", "padding must be a multiple of down",
// "forward FFT", "inverse FFT", "range outside the output", "attempt to divide
// by zero"); cancellation is not an error (the call returns early, the caller
// checks the flag); allocation failure throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/large_array.h"

namespace tessarine::core {

// Band edges of the reconstruction low-pass as fractions of the source Nyquist
// frequency (1.0 = half the source rate). `stop` > 1.0 keeps part of the first
// image above the source Nyquist frequency.
struct Transition {
  double pass = 0.0;  // gain 1 at and below
  double stop = 0.0;  // gain 0 at and above
};

struct ReconstructionPlan {
  std::optional<Transition> transition;  // absent: ideal brick-wall
  std::uint64_t up = 1;                  // target rate / gcd
  std::uint64_t down = 1;                // source rate / gcd
  std::uint64_t padding = 0;             // zeros before and after, source samples
};

// Receives every output sample once: (context, output index, value).
struct SampleSink {
  void* context = nullptr;
  void (*function)(void* context, std::uint64_t index, double value) = nullptr;
  void operator()(std::uint64_t index, double value) const { function(context, index, value); }
};

ReconstructionPlan plan_reconstruction(std::uint32_t source_rate, std::uint32_t target_rate,
                                       std::optional<Transition> transition);

// Hands output samples 0 .. N_out − 1 to `sink`, each once. Phase path: pair by
// pair, within a pair all samples of its first phase in increasing time, then
// all of its second; consecutive indices within a phase differ by K. Equal
// rates: in time order. An empty `samples` calls nothing. `cancel` may be
// null; when it is seen set before a pair the call skips the remaining pairs
// and returns normally (the equal-rate path does not read it).
void reconstruct_stream(std::span<const double> samples, const ReconstructionPlan& plan,
                        SampleSink sink, const std::atomic<bool>* cancel);

// The largest absolute output sample, NaN passed over, from 0: the value
// peak_sink would hold after reconstruct_stream, bit for bit, found without a
// call per sample. `cancel` as for reconstruct_stream: a pass that sees it set
// returns the peak of the pairs it computed (the caller checks the flag).
double reconstruct_peak(std::span<const double> samples, const ReconstructionPlan& plan,
                        const std::atomic<bool>* cancel);

// Working memory in bytes that reconstruct_stream needs for `frames` samples.
std::uint64_t estimate_memory(std::uint64_t frames, const ReconstructionPlan& plan);

// Output length floor(frames · up / down).
std::uint64_t output_length(std::uint64_t frames, const ReconstructionPlan& plan);

// Where reconstruct_range computes its groups of phase pairs (two pairs, that
// is four phases, fold in one pass over the spectrum).
//   CallingThread: one group after the other on the calling thread, with one
//     pair of M-point work buffers: the memory that estimate_memory counts.
//   Pool: the groups as tasks on the shared pool (base/pool.h; also allowed
//     from inside a pool task), at most min(ceil(K/4), usable_processors())
//     running at once for this call, each with its own two M-point complex
//     buffers (16·M bytes each), all sharing one FFTW plan through its
//     new-array interface. Memory beyond estimate_memory: up to 32·M bytes
//     for each running task after the first, which estimate_memory does not
//     count, so callers choose Pool only where memory is ample. The forward
//     FFT and the spectrum filter stay on the calling thread. Each task writes
//     only its own phases' positions of the output; every phase is computed
//     by the same arithmetic as on the calling thread, so the values are the
//     same bits. (reconstruct_stream always runs on the calling thread, so a
//     sink sees its fixed order.)
enum class PairParallelism { CallingThread, Pool };

// Output samples [start, start + count) as one vector of exactly `count`
// values (asserts start + count ≤ N_out: "range outside the output"). The
// values are those that reconstruct_stream would give vec_sink, bit for bit,
// with either `pairs` choice; the vector is filled by a faster direct route.
std::vector<double> reconstruct_range(std::span<const double> samples,
                                      const ReconstructionPlan& plan, std::uint64_t start,
                                      std::uint64_t count,
                                      PairParallelism pairs = PairParallelism::CallingThread);

// The largest absolute value of a run of samples (NaN passed over, from 0)
// and whether every value is a finite number. The peak is a maximum, so it
// does not depend on the order in which the values are added.
struct SampleScan {
  double peak = 0.0;
  bool all_finite = true;

  void add(double value) {
    const double a = std::fabs(value);
    if (a > peak) peak = a;  // false for NaN, so NaN never wins
    // Infinity and NaN alike fail this test (a NaN compares false).
    if (!(a <= std::numeric_limits<double>::max())) all_finite = false;
  }
  void add(const SampleScan& other) {
    if (other.peak > peak) peak = other.peak;
    all_finite = all_finite && other.all_finite;
  }
};

// A stage-1 range in whole-track storage, with the scan of its values.
struct ScannedRange {
  base::LargeArray<double> values;
  SampleScan scan;
};

// Extra phase loops that Pool calls running at once may start beyond their
// first: each extra loop holds two M-point complex buffers (32·M bytes) that
// estimate_memory does not count, so a caller bound by a memory plan hands
// its calls a budget of what fits. Thread-safe.
class LoopBudget {
 public:
  explicit LoopBudget(std::size_t loops) : left_(loops) {}
  // One loop more may start (false when the budget is spent).
  bool try_take();
  // A loop that took one has ended.
  void give_back();

 private:
  std::atomic<std::size_t> left_;
};

// Stage 1 of one channel's range in two steps, so that a caller can do other
// work between them or start the next channel's first step meanwhile. The
// constructor checks the plan and the range ("range outside the output") and
// runs the forward transform and the filter on the calling thread; after it
// the input is no longer read, so its owner may free it. `run` computes the
// range (reconstruct_range_scanned's values and scan) and frees the spectrum;
// call it once. With Pool, every loop beyond the first takes one from
// `extra_loops` first (null: as many loops as processors). Move-only.
class RangeReconstruction {
 public:
  RangeReconstruction(std::span<const double> samples, const ReconstructionPlan& plan,
                      std::uint64_t start, std::uint64_t count);
  ~RangeReconstruction();
  RangeReconstruction(RangeReconstruction&&) noexcept;
  RangeReconstruction& operator=(RangeReconstruction&&) noexcept;

  ScannedRange run(PairParallelism pairs, LoopBudget* extra_loops = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// reconstruct_range's values, bit for bit, in a base::LargeArray (huge pages
// where the system has them; never cleared before it is filled, as every
// value is written once), and their SampleScan, taken while they are written
// rather than in a pass of its own. The array is allocated after the forward
// transform, under the transform-memory lock (core/fftw.h).
ScannedRange reconstruct_range_scanned(std::span<const double> samples,
                                       const ReconstructionPlan& plan, std::uint64_t start,
                                       std::uint64_t count,
                                       PairParallelism pairs = PairParallelism::CallingThread);

// Sink keeping the running peak max(peak, |value|), ignoring NaN. Context: the
// running peak, which the caller initialises to 0.0. For the peak of a whole
// pass, reconstruct_peak gives the same value faster.
SampleSink peak_sink(double* peak);

// Context of `vec_sink`: output indices [start, start + count) land in
// `values[index − start]`; the vector is allocated with `count` zeros on the
// first sample in the range (so it stays empty when none arrives); other
// indices are ignored.
struct VecSinkContext {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::vector<double> values;
};

SampleSink vec_sink(VecSinkContext* context);

// The sizes that reconstruct_stream derives for `frames` source samples.
struct ReconstructionShape {
  std::uint64_t block_factor = 0;      // G: smallest 7-smooth G ≥ (N + 2P)/down with down·G even
  std::uint64_t forward_length = 0;    // Y = down·G, length of the forward real FFT
  std::uint64_t upsampled_length = 0;  // L = up·G
  std::uint64_t phases = 0;            // K: largest divisor of L not above min(L, 64); 1 if L < 2
  std::uint64_t phase_length = 0;      // M = L / K
  std::uint64_t output_length = 0;     // N_out = floor(N·up / down)
  std::uint64_t output_padding = 0;    // P_out = (padding / down)·up
  std::uint64_t highest_bin = 0;       // k_max: highest bin of the filtered spectrum, < L/2
};

ReconstructionShape reconstruction_shape(std::uint64_t frames, const ReconstructionPlan& plan);

// Gain of the reconstruction low-pass at `f` (fraction of the source Nyquist
// frequency): the brick-wall without `transition` (0.5 exactly at f = 1.0), else
// 1 up to `pass`, 0 from `stop`, a raised-cosine half period between.
double reconstruction_gain(double f, const std::optional<Transition>& transition);

}  // namespace tessarine::core
