#include "core/reconstruct.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/assert.h"
#include "base/pool.h"
#include "core/bin_fold.h"
#include "core/fftw.h"

namespace tessarine::core {
namespace {

__extension__ using Wide = unsigned __int128;  // products of two 64-bit counts

constexpr std::uint64_t kMaxPhases = 64;

struct Cx {
  double re;
  double im;
};

inline Cx load(const fftw_complex& c) { return {c[0], c[1]}; }

std::uint64_t divide(std::uint64_t a, std::uint64_t b) {
  base::ensure(b != 0, "attempt to divide by zero");
  return a / b;
}

bool only_small_primes(std::uint64_t g) {
  for (std::uint64_t f : {2u, 3u, 5u, 7u}) {
    while (g % f == 0) g /= f;
  }
  return g == 1;
}

// Smallest G ≥ max(1, ceil(total / down)) with down·G even and G 7-smooth.
std::uint64_t find_block_factor(std::uint64_t total, std::uint64_t down) {
  std::uint64_t g = std::max<std::uint64_t>(1, divide(total + down - 1, down));
  while ((down * g) % 2 != 0 || !only_small_primes(g)) ++g;
  return g;
}

std::uint64_t find_phases(std::uint64_t upsampled) {
  if (upsampled < 2) return 1;
  for (std::uint64_t k = std::min(upsampled, kMaxPhases); k > 1; --k) {
    if (upsampled % k == 0) return k;
  }
  return 1;
}

// The filtered spectrum S[0..kept) in an FftwArray (which is larger).
struct FilteredSpectrum {
  ComplexArray bins;
  std::uint64_t kept = 0;  // C
};

// Zero-padded forward FFT of the track, low-pass bin by bin, trailing
// zero bins dropped. The image bins above Y/2 are filled before the bins they
// mirror are filtered in place, so they read the unfiltered X[Y − k].
FilteredSpectrum filtered_spectrum(std::span<const double> samples, const ReconstructionPlan& plan,
                                   const ReconstructionShape& shape) {
  const std::uint64_t y = shape.forward_length;
  const std::uint64_t half = y / 2;
  const std::uint64_t k_max = shape.highest_bin;

  FilteredSpectrum spectrum;
  spectrum.bins = ComplexArray(static_cast<std::size_t>(std::max(half, k_max) + 1),
                               base::kUninitialised);
  fftw_complex* bins = spectrum.bins.data();
  {
    FftwPlan forward = plan_forward_real_in_place(y, bins, "forward FFT");
    // Each real written once: the padding before the track, the track, and
    // the zeros after it up to the end of the array.
    auto* real = reinterpret_cast<double*>(bins);
    const auto padding = static_cast<std::size_t>(plan.padding);
    const std::size_t total_reals = 2 * spectrum.bins.size();
    std::memset(real, 0, padding * sizeof(double));
    std::memcpy(real + padding, samples.data(), samples.size_bytes());
    std::memset(real + padding + samples.size(), 0,
                (total_reals - padding - samples.size()) * sizeof(double));
    forward.execute();
  }

  const double scale = 1.0 / static_cast<double>(y);
  const double half_bins = static_cast<double>(half);
  auto gain = [&](std::uint64_t k) {
    return reconstruction_gain(static_cast<double>(k) / half_bins, plan.transition);
  };
  for (std::uint64_t k = half + 1; k <= k_max; ++k) {
    const double h = gain(k);
    const Cx x = load(bins[y - k]);
    if (h == 0.0) {
      bins[k][0] = 0.0;
      bins[k][1] = 0.0;
    } else {
      const double c = scale * h;
      bins[k][0] = c * x.re;
      bins[k][1] = c * -x.im;
    }
  }
  for (std::uint64_t k = 0; k <= half; ++k) {
    const double h = gain(k);
    if (h == 0.0) {
      bins[k][0] = 0.0;
      bins[k][1] = 0.0;
    } else {
      const double c = scale * h;
      bins[k][0] = c * bins[k][0];
      bins[k][1] = c * bins[k][1];
    }
  }
  if (plan.up == plan.down) bins[half][1] = 0.0;

  std::uint64_t kept = 1;
  for (std::uint64_t k = k_max; k >= 1; --k) {
    if (bins[k][0] != 0.0 || bins[k][1] != 0.0) {  // a NaN counts as not zero
      kept = k + 1;
      break;
    }
  }
  spectrum.kept = kept;
  return spectrum;
}

// Up to four consecutive output phases p .. p + count − 1 after their inverse
// FFTs: phase p + i is the real (i even) or imaginary (i odd) part of
// buffers[i / 2].
struct PhaseGroup {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  const fftw_complex* buffers[2] = {nullptr, nullptr};

  double value(std::uint64_t i, std::uint64_t m) const { return buffers[i / 2][m][i % 2]; }
};

// Receives the output of the transform: time-ordered samples on the equal-rate
// path, and groups of phases on the phase path.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void time_ordered(const double* values, std::uint64_t count) = 0;
  virtual void phases(const PhaseGroup& group, const ReconstructionShape& shape) = 0;
  // An emitter that places every sample by its index, so that the order of
  // delivery does not matter, also takes a group in slices: rows m in
  // [first, last) of all its phases.
  virtual bool takes_rows() const { return false; }
  virtual void rows(const PhaseGroup& /*group*/, const ReconstructionShape& /*shape*/,
                    std::uint64_t /*first*/, std::uint64_t /*last*/) {}
  // Called on the calling thread before groups go to pool tasks: afterwards
  // `rows` and `phases` may run on several threads at once for different
  // phases (only an emitter that takes rows is used so).
  virtual void prepare(const ReconstructionShape& /*shape*/) {}
};

// First m of phase p whose output index is ≥ `first` (index = p + m·K − P_out).
std::uint64_t first_m(std::uint64_t p, std::uint64_t first, const ReconstructionShape& shape) {
  const std::uint64_t origin = shape.output_padding + first;
  if (p >= origin) return 0;
  return (origin - p + shape.phases - 1) / shape.phases;
}

class SinkEmitter final : public Emitter {
 public:
  explicit SinkEmitter(SampleSink sink) : sink_(sink) {}

  void time_ordered(const double* values, std::uint64_t count) override {
    for (std::uint64_t i = 0; i < count; ++i) sink_(i, values[i]);
  }

  // Phase by phase, each in increasing time.
  void phases(const PhaseGroup& group, const ReconstructionShape& shape) override {
    for (std::uint64_t i = 0; i < group.count; ++i) {
      const std::uint64_t p = group.first + i;
      for (std::uint64_t m = first_m(p, 0, shape); m < shape.phase_length; ++m) {
        const std::uint64_t n = p + m * shape.phases - shape.output_padding;
        if (n >= shape.output_length) break;
        sink_(n, group.value(i, m));
      }
    }
  }

 private:
  SampleSink sink_;
};

void peak_function(void* context, std::uint64_t /*index*/, double value) {
  auto* peak = static_cast<double*>(context);
  *peak = std::fmax(*peak, std::fabs(value));
}

// The running peak of peak_sink without a call per sample: the same
// std::fmax(peak, |value|) over the same values in the same order as the sink
// would see them, so the result is the sink's bit for bit.
class PeakEmitter final : public Emitter {
 public:
  explicit PeakEmitter(double* peak) : peak_(peak) {}

  void time_ordered(const double* values, std::uint64_t count) override {
    double peak = *peak_;
    for (std::uint64_t i = 0; i < count; ++i) peak = std::fmax(peak, std::fabs(values[i]));
    *peak_ = peak;
  }

  void phases(const PhaseGroup& group, const ReconstructionShape& shape) override {
    const std::uint64_t k = shape.phases;
    const std::uint64_t limit = shape.output_padding + shape.output_length;
    double peak = *peak_;
    for (std::uint64_t i = 0; i < group.count; ++i) {
      const std::uint64_t p = group.first + i;
      // The rows m whose index p + m·K − P_out lies in [0, N_out).
      const std::uint64_t hi =
          p >= limit ? 0 : std::min(shape.phase_length, (limit - p + k - 1) / k);
      for (std::uint64_t m = first_m(p, 0, shape); m < hi; ++m) {
        peak = std::fmax(peak, std::fabs(group.value(i, m)));
      }
    }
    *peak_ = peak;
  }

 private:
  double* peak_;
};

// The scan of the values written by several threads at once: each writer
// scans what it wrote and merges it here. A non-negative double's bits order
// like unsigned integers, so the largest peak is an integer maximum.
class SharedScan {
 public:
  void merge(const SampleScan& scan) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(scan.peak);
    std::uint64_t seen = peak_bits_.load(std::memory_order_relaxed);
    while (seen < bits &&
           !peak_bits_.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
    if (!scan.all_finite) all_finite_.store(false, std::memory_order_relaxed);
  }

  SampleScan result() const {
    return {std::bit_cast<double>(peak_bits_.load(std::memory_order_relaxed)),
            all_finite_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> peak_bits_{0};  // +0.0
  std::atomic<bool> all_finite_{true};
};

// Where RangeEmitter puts the range: storage for `count` values, made when
// the first samples arrive. Every value of the range is written exactly once,
// so the storage need not be cleared.
struct RangeStorage {
  void* context = nullptr;
  double* (*allocate)(void* context, std::size_t count) = nullptr;
};

// Writes the output range straight into its storage: the same values at the
// same indices as vec_sink would store them, and scans them on the way (the
// largest absolute value and whether all are finite). Like vec_sink it
// allocates only when the first samples arrive, that is after the forward
// transform, so the output and FFTW's working memory for the long forward
// transform are never held at the same time. The phases of a group are
// neighbours in the output, so they are written together: one visit per
// group to each cache line instead of one per phase.
class RangeEmitter final : public Emitter {
 public:
  RangeEmitter(std::uint64_t start, std::uint64_t count, RangeStorage storage)
      : start_(start), end_(start + count), storage_(storage) {}

  void time_ordered(const double* values, std::uint64_t count) override {
    const std::uint64_t end = std::min(end_, count);
    if (start_ >= end) return;
    allocate();
    SampleScan scan;
    for (std::uint64_t i = start_; i < end; ++i) {
      values_[i - start_] = values[i];
      scan.add(values[i]);
    }
    scan_.merge(scan);
  }

  void phases(const PhaseGroup& group, const ReconstructionShape& shape) override {
    rows(group, shape, 0, shape.phase_length);
  }

  bool takes_rows() const override { return true; }

  // Allocates the storage now, so that the pool tasks only write its elements
  // (each its own phases' positions) and never allocate.
  void prepare(const ReconstructionShape& shape) override {
    if (start_ < std::min(end_, shape.output_length)) allocate();
  }

  void rows(const PhaseGroup& group, const ReconstructionShape& shape, std::uint64_t first,
            std::uint64_t last) override {
    const std::uint64_t end = std::min(end_, shape.output_length);
    if (start_ >= end) return;
    allocate();
    const std::uint64_t k = shape.phases;
    const std::uint64_t limit = shape.output_padding + end;
    std::uint64_t lo[4];
    std::uint64_t hi[4];
    std::uint64_t common_lo = first;
    std::uint64_t common_hi = last;
    for (std::uint64_t i = 0; i < group.count; ++i) {
      const std::uint64_t p = group.first + i;
      lo[i] = std::max(first, first_m(p, start_, shape));
      hi[i] = p >= limit ? 0 : std::min(last, (limit - p + k - 1) / k);
      hi[i] = std::max(lo[i], hi[i]);
      common_lo = std::max(common_lo, lo[i]);
      common_hi = std::min(common_hi, hi[i]);
    }
    common_hi = std::max(common_lo, common_hi);
    SampleScan scan;
    // Edges where not every phase of the group has a sample in the range.
    for (std::uint64_t i = 0; i < group.count; ++i) {
      for (std::uint64_t m = lo[i]; m < std::min(common_lo, hi[i]); ++m) {
        store(group, i, m, shape, scan);
      }
      for (std::uint64_t m = std::max(common_hi, lo[i]); m < hi[i]; ++m) {
        store(group, i, m, shape, scan);
      }
    }
    if (common_lo < common_hi) {
      double* target = values_ + (group.first + common_lo * k - shape.output_padding - start_);
      switch (group.count) {
        case 4:
          write_rows<4>(group, common_lo, common_hi, k, target, scan);
          break;
        case 3:
          write_rows<3>(group, common_lo, common_hi, k, target, scan);
          break;
        case 2:
          write_rows<2>(group, common_lo, common_hi, k, target, scan);
          break;
        default:
          write_rows<1>(group, common_lo, common_hi, k, target, scan);
          break;
      }
    }
    scan_.merge(scan);
  }

  // The scan of every value written so far.
  SampleScan scan() const { return scan_.result(); }

 private:
  void allocate() {
    if (values_ == nullptr) {
      values_ = storage_.allocate(storage_.context, static_cast<std::size_t>(end_ - start_));
    }
  }

  void store(const PhaseGroup& group, std::uint64_t i, std::uint64_t m,
             const ReconstructionShape& shape, SampleScan& scan) {
    const std::uint64_t n = group.first + i + m * shape.phases - shape.output_padding;
    const double value = group.value(i, m);
    values_[static_cast<std::size_t>(n - start_)] = value;
    scan.add(value);
  }

  // Rows m in [lo, hi) of all phases, `stride` samples apart; each row is one
  // run of consecutive output samples. Scans the values it writes.
  template <std::uint64_t kCount>
  static void write_rows(const PhaseGroup& group, std::uint64_t lo, std::uint64_t hi,
                         std::uint64_t stride, double* target, SampleScan& scan) {
    const fftw_complex* first = group.buffers[0];
    const fftw_complex* second = group.buffers[1];
#if defined(__SSE2__)
    // Whole rows of four bypass the cache: every row lies in a cache line that
    // this group does not otherwise touch, so reading it in first (as an
    // ordinary store must) would only double the memory traffic and push the
    // spectrum and work buffers out of the cache.
    if (kCount == 4 && reinterpret_cast<std::uintptr_t>(target) % 16 == 0 && stride % 2 == 0) {
      // The scan in two lanes: max(|x|, peak) keeps the peak when |x| is NaN
      // (MAXPD returns its second operand then), and |x| <= DBL_MAX is false
      // for infinity and NaN alike: the tests of SampleScan::add.
      const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
      const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
      __m128d peak = _mm_setzero_pd();
      __m128d finite = _mm_castsi128_pd(_mm_set1_epi64x(-1));
      for (std::uint64_t m = lo; m < hi; ++m, target += stride) {
        const __m128d a = _mm_loadu_pd(first[m]);
        const __m128d b = _mm_loadu_pd(second[m]);
        _mm_stream_pd(target, a);
        _mm_stream_pd(target + 2, b);
        const __m128d abs_a = _mm_and_pd(a, magnitude);
        const __m128d abs_b = _mm_and_pd(b, magnitude);
        peak = _mm_max_pd(abs_a, peak);
        peak = _mm_max_pd(abs_b, peak);
        finite = _mm_and_pd(finite, _mm_cmple_pd(abs_a, largest));
        finite = _mm_and_pd(finite, _mm_cmple_pd(abs_b, largest));
      }
      _mm_sfence();  // order the streaming stores before anything that follows
      alignas(16) double lanes[2];
      _mm_store_pd(lanes, peak);
      scan.add(lanes[0]);
      scan.add(lanes[1]);
      if (_mm_movemask_pd(finite) != 3) scan.all_finite = false;
      return;
    }
#endif
    for (std::uint64_t m = lo; m < hi; ++m, target += stride) {
      target[0] = first[m][0];
      scan.add(first[m][0]);
      if (kCount > 1) {
        target[1] = first[m][1];
        scan.add(first[m][1]);
      }
      if (kCount > 2) {
        target[2] = second[m][0];
        scan.add(second[m][0]);
      }
      if (kCount > 3) {
        target[3] = second[m][1];
        scan.add(second[m][1]);
      }
    }
  }

  std::uint64_t start_;
  std::uint64_t end_;
  RangeStorage storage_;
  double* values_ = nullptr;
  SharedScan scan_;
};

void check_plan(const ReconstructionPlan& plan) {
  base::ensure(plan.up >= plan.down, "only upsampling is supported");
  base::ensure(plan.down != 0 && plan.padding % plan.down == 0,
               plan.down == 0 ? "attempt to calculate the remainder with a divisor of zero"
                              : "padding must be a multiple of down");
}

void equal_rate(FilteredSpectrum& spectrum, std::uint64_t frames, const ReconstructionPlan& plan,
                const ReconstructionShape& shape, Emitter& emitter) {
  fftw_complex* bins = spectrum.bins.data();
  const std::uint64_t half = shape.forward_length / 2;
  for (std::uint64_t k = spectrum.kept; k <= half; ++k) {
    bins[k][0] = 0.0;
    bins[k][1] = 0.0;
  }
  FftwPlan inverse = plan_inverse_real_in_place(shape.forward_length, bins, "inverse FFT");
  inverse.execute();
  const auto* real = reinterpret_cast<const double*>(bins);
  emitter.time_ordered(real + plan.padding, frames);
}

// Writes rows of the previous group out of the buffers while the next group
// is folded into them (FoldHook): the stores to the output, which wait on
// memory, overlap with the arithmetic of the bin pass.
struct RowFlush {
  Emitter* emitter;
  const PhaseGroup* group;
  const ReconstructionShape* shape;

  static void write(void* context, std::uint64_t first, std::uint64_t last) {
    const auto* flush = static_cast<const RowFlush*>(context);
    flush->emitter->rows(*flush->group, *flush->shape, first, last);
  }
};

// Hands out the groups of four phases p = 0, 4, 8, … < K, each exactly once, in
// increasing order: to the one loop of the calling-thread route, or to
// whichever pool task asks next.
class GroupQueue {
 public:
  explicit GroupQueue(std::uint64_t phases) : phases_(phases) {}

  // First phase of the next group; K when none is left.
  std::uint64_t next() {
    const std::uint64_t group = next_.fetch_add(1, std::memory_order_relaxed);
    return group >= (phases_ + 3) / 4 ? phases_ : 4 * group;
  }

 private:
  std::uint64_t phases_;
  std::atomic<std::uint64_t> next_{0};
};

// The two M-point work buffers of one phase loop (the second only when K > 2).
struct PhaseBuffers {
  ComplexArray buffers[2];

  explicit PhaseBuffers(const ReconstructionShape& shape) {
    const auto m_len = static_cast<std::size_t>(shape.phase_length);
    // The bin pass clears every slot before it adds into it.
    buffers[0] = ComplexArray(m_len, base::kUninitialised);
    if (shape.phases > 2) buffers[1] = ComplexArray(m_len, base::kUninitialised);
  }
};

// The phase loop, two pairs at a time: both are folded in one
// pass over the spectrum (each bin read from memory once), the second into a
// second M-point buffer (the estimate's room for FFT scratch, which the
// in-place FFTW transform does not need). With a cancel flag the pairs are
// delivered one by one, the flag read before each, so a stop takes effect
// exactly at a pair boundary. Without a flag, an emitter that takes rows gets
// each group slice by slice during the next group's bin pass, just before the
// pass overwrites those rows of the buffers; any other gets both pairs at once.
// `inverse` is an in-place plan of length M made on an FftwArray buffer; it
// is only executed through the new-array interface, so several loops may
// share it, each on its own `work` buffers.
void phase_loop(const FilteredSpectrum& spectrum, const ReconstructionShape& shape,
                const std::atomic<bool>* cancel, Emitter& emitter, GroupQueue& queue,
                const FftwPlan& inverse, PhaseBuffers& work) {
  const std::uint64_t m_len = shape.phase_length;
  const std::uint64_t k = shape.phases;
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  const bool overlap = cancel == nullptr && emitter.takes_rows();
  PhaseGroup pending;  // the previous group, still in the buffers (overlap only)
  RowFlush flush{&emitter, &pending, &shape};

  for (std::uint64_t p = queue.next(); p < k; p = queue.next()) {
    if (cancelled()) return;
    FoldTarget targets[2];
    PhaseGroup pairs[2];
    PhaseGroup both;
    both.first = p;
    std::uint64_t count = 0;
    for (std::uint64_t first = p; first < std::min(p + 4, k); first += 2) {
      const std::uint64_t second = std::min(first + 1, k - 1);
      fftw_complex* buffer = work.buffers[count].data();
      targets[count] = {first, second, {buffer, static_cast<std::size_t>(m_len)}};
      pairs[count].first = first;
      pairs[count].count = second != first ? 2 : 1;
      pairs[count].buffers[0] = buffer;
      both.buffers[count] = buffer;
      both.count += pairs[count].count;
      ++count;
    }
    FoldHook before_write;
    if (pending.count > 0) before_write = {&flush, &RowFlush::write};
    fold_bins({spectrum.bins.data(), static_cast<std::size_t>(spectrum.kept)}, {targets, count},
              shape.upsampled_length, FoldVector::Best, before_write);
    for (std::uint64_t i = 0; i < count; ++i) inverse.execute_in_place(targets[i].work.data());
    if (overlap) {
      pending = both;
      continue;
    }
    if (cancel == nullptr) {
      emitter.phases(both, shape);
      continue;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i > 0 && cancelled()) return;
      emitter.phases(pairs[i], shape);
    }
  }
  if (pending.count > 0) emitter.phases(pending, shape);
}

// All groups in order on the calling thread.
void phase_path(const FilteredSpectrum& spectrum, const ReconstructionShape& shape,
                const std::atomic<bool>* cancel, Emitter& emitter) {
  PhaseBuffers work(shape);
  const FftwPlan inverse =
      plan_inverse_complex_in_place(shape.phase_length, work.buffers[0].data(), "inverse FFT");
  GroupQueue queue(shape.phases);
  phase_loop(spectrum, shape, cancel, emitter, queue, inverse, work);
}

// The groups as pool tasks: min(groups, usable processors) loops, each with
// its own buffers, share one plan and take groups from one queue. Every group
// is computed by the same code on the same spectrum as on the calling thread,
// so the values are the same bits; the emitter must place samples by index
// and be ready for writes from several threads (RangeEmitter after prepare).
// Task 0 takes over the buffers the plan was made on; the others allocate
// theirs when they start and free them when the queue is empty. With a
// budget, each of the others first takes a loop from it and does nothing when
// none is left (the loops that run take its groups).
void phase_path_pool(const FilteredSpectrum& spectrum, const ReconstructionShape& shape,
                     Emitter& emitter, LoopBudget* budget) {
  const std::uint64_t groups = (shape.phases + 3) / 4;
  const auto tasks =
      static_cast<std::size_t>(std::min<std::uint64_t>(groups, base::usable_processors()));
  std::optional<PhaseBuffers> first_work(std::in_place, shape);
  const FftwPlan inverse = plan_inverse_complex_in_place(
      shape.phase_length, first_work->buffers[0].data(), "inverse FFT");
  GroupQueue queue(shape.phases);
  base::for_each_channel(tasks, [&](std::size_t task) {
    if (task == 0) {
      phase_loop(spectrum, shape, nullptr, emitter, queue, inverse, *first_work);
      first_work.reset();
      return;
    }
    if (budget != nullptr && !budget->try_take()) return;
    struct GiveBack {
      LoopBudget* budget;
      ~GiveBack() {
        if (budget != nullptr) budget->give_back();
      }
    } give_back{budget};
    PhaseBuffers work(shape);
    phase_loop(spectrum, shape, nullptr, emitter, queue, inverse, work);
  });
}

// The forward half of a transform: its shape and the filtered spectrum.
struct Transformed {
  ReconstructionShape shape;
  FilteredSpectrum spectrum;
  std::uint64_t frames = 0;
};

std::optional<Transformed> transform(std::span<const double> samples,
                                     const ReconstructionPlan& plan) {
  check_plan(plan);
  if (samples.empty()) return std::nullopt;
  Transformed t;
  t.shape = reconstruction_shape(samples.size(), plan);
  t.spectrum = filtered_spectrum(samples, plan, t.shape);
  t.frames = samples.size();
  return t;
}

// The inverse half: the output to `emitter`.
void emit(Transformed& t, const ReconstructionPlan& plan, const std::atomic<bool>* cancel,
          Emitter& emitter, PairParallelism pairs, LoopBudget* budget) {
  if (plan.up == plan.down) {
    equal_rate(t.spectrum, t.frames, plan, t.shape, emitter);
  } else if (pairs == PairParallelism::Pool) {
    base::ensure(cancel == nullptr && emitter.takes_rows(), "pool route needs an indexed emitter");
    emitter.prepare(t.shape);
    phase_path_pool(t.spectrum, t.shape, emitter, budget);
  } else {
    phase_path(t.spectrum, t.shape, cancel, emitter);
  }
}

void run(std::span<const double> samples, const ReconstructionPlan& plan,
         const std::atomic<bool>* cancel, Emitter& emitter,
         PairParallelism pairs = PairParallelism::CallingThread) {
  std::optional<Transformed> t = transform(samples, plan);
  if (t) emit(*t, plan, cancel, emitter, pairs, nullptr);
}

void vec_function(void* context, std::uint64_t index, double value) {
  auto* state = static_cast<VecSinkContext*>(context);
  if (index < state->start || index - state->start >= state->count) return;
  if (state->values.empty()) state->values.assign(static_cast<std::size_t>(state->count), 0.0);
  state->values[static_cast<std::size_t>(index - state->start)] = value;
}

}  // namespace

double reconstruction_gain(double f, const std::optional<Transition>& transition) {
  if (!transition) {
    if (f < 1.0) return 1.0;
    return f == 1.0 ? 0.5 : 0.0;
  }
  if (f <= transition->pass) return 1.0;
  if (f >= transition->stop) return 0.0;
  return 0.5 * (1.0 + std::cos(((f - transition->pass) / (transition->stop - transition->pass)) *
                               std::numbers::pi));
}

ReconstructionPlan plan_reconstruction(std::uint32_t source_rate, std::uint32_t target_rate,
                                       std::optional<Transition> transition) {
  base::ensure(target_rate >= source_rate, "only upsampling is supported");
  base::ensure(source_rate != 0, "attempt to divide by zero");
  const std::uint64_t g = std::gcd(source_rate, target_rate);
  ReconstructionPlan plan;
  plan.transition = transition;
  plan.up = target_rate / g;
  plan.down = source_rate / g;
  plan.padding = plan.down * divide(2 * std::uint64_t{source_rate} + plan.down - 1, plan.down);
  return plan;
}

ReconstructionShape reconstruction_shape(std::uint64_t frames, const ReconstructionPlan& plan) {
  const std::uint64_t u = plan.up;
  const std::uint64_t d = plan.down;
  ReconstructionShape shape;
  shape.block_factor = find_block_factor(frames + 2 * plan.padding, d);
  shape.forward_length = d * shape.block_factor;
  shape.upsampled_length = u * shape.block_factor;
  shape.phases = find_phases(shape.upsampled_length);
  shape.phase_length = shape.upsampled_length / shape.phases;
  shape.output_length = static_cast<std::uint64_t>(static_cast<Wide>(frames) * u / d);
  shape.output_padding = plan.padding / d * u;

  const std::uint64_t half = shape.forward_length / 2;
  std::uint64_t k_max = half;
  if (plan.transition && u > d && plan.transition->stop > 1.0) {
    const double stop_bin = plan.transition->stop * static_cast<double>(half);
    // Truncation; a product beyond Y − 1 (even an infinite one) is capped first,
    // as converting an out-of-range double to an integer is undefined.
    k_max = stop_bin >= static_cast<double>(shape.forward_length - 1)
                ? shape.forward_length - 1
                : static_cast<std::uint64_t>(stop_bin);
    // A kept bin at or above L/2 would land on (or beyond) the output's own
    // Nyquist bin and fold back into the audio band as an alias; this happens
    // when up/down is below `stop` (e.g. 44 100 → 44 200 Hz). Cut there.
    k_max = std::min(k_max, (shape.upsampled_length - 1) / 2);
  }
  shape.highest_bin = k_max;
  return shape;
}

void reconstruct_stream(std::span<const double> samples, const ReconstructionPlan& plan,
                        SampleSink sink, const std::atomic<bool>* cancel) {
  SinkEmitter emitter(sink);
  run(samples, plan, cancel, emitter);
}

double reconstruct_peak(std::span<const double> samples, const ReconstructionPlan& plan,
                        const std::atomic<bool>* cancel) {
  double peak = 0.0;
  PeakEmitter emitter(&peak);
  run(samples, plan, cancel, emitter);
  return peak;
}

std::uint64_t estimate_memory(std::uint64_t frames, const ReconstructionPlan& plan) {
  const ReconstructionShape shape = reconstruction_shape(frames, plan);
  if (plan.up == plan.down) return 40 * shape.upsampled_length;
  return 32 * shape.phase_length + 8 * (shape.output_length + shape.forward_length);
}

std::uint64_t output_length(std::uint64_t frames, const ReconstructionPlan& plan) {
  base::ensure(plan.down != 0, "attempt to divide by zero");
  return static_cast<std::uint64_t>(static_cast<Wide>(frames) * plan.up / plan.down);
}

namespace {

void check_range(std::span<const double> samples, const ReconstructionPlan& plan,
                 std::uint64_t start, std::uint64_t count) {
  const std::uint64_t total = output_length(samples.size(), plan);
  base::ensure(start <= total && count <= total - start, "range outside the output");
}

// The vector is reserved under the transform-memory lock and then sized (its
// values cleared), as a vector cannot be left unwritten.
double* allocate_vector(void* context, std::size_t count) {
  auto* values = static_cast<std::vector<double>*>(context);
  {
    const std::unique_lock lock = lock_transform_memory();
    values->reserve(count);
  }
  values->assign(count, 0.0);
  return values->data();
}

double* allocate_large(void* context, std::size_t count) {
  auto* values = static_cast<base::LargeArray<double>*>(context);
  *values = base::LargeArray<double>(count, base::kUninitialised);  // every value is written
  return values->data();
}

}  // namespace

std::vector<double> reconstruct_range(std::span<const double> samples,
                                      const ReconstructionPlan& plan, std::uint64_t start,
                                      std::uint64_t count, PairParallelism pairs) {
  check_range(samples, plan, start, count);
  std::vector<double> values;
  if (count == 0) {
    check_plan(plan);
    return values;
  }
  RangeEmitter emitter(start, count, {&values, &allocate_vector});
  run(samples, plan, nullptr, emitter, pairs);
  values.resize(static_cast<std::size_t>(count), 0.0);  // when no sample fell into the range
  return values;
}

struct RangeReconstruction::State {
  ReconstructionPlan plan;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::optional<Transformed> transformed;
};

RangeReconstruction::RangeReconstruction(std::span<const double> samples,
                                         const ReconstructionPlan& plan, std::uint64_t start,
                                         std::uint64_t count)
    : state_(std::make_unique<State>()) {
  check_range(samples, plan, start, count);
  state_->plan = plan;
  state_->start = start;
  state_->count = count;
  if (count == 0) {
    check_plan(plan);
    return;
  }
  state_->transformed = transform(samples, plan);
}

RangeReconstruction::~RangeReconstruction() = default;
RangeReconstruction::RangeReconstruction(RangeReconstruction&&) noexcept = default;
RangeReconstruction& RangeReconstruction::operator=(RangeReconstruction&&) noexcept = default;

ScannedRange RangeReconstruction::run(PairParallelism pairs, LoopBudget* extra_loops) {
  ScannedRange range;
  State& state = *state_;
  if (state.count == 0) return range;
  RangeEmitter emitter(state.start, state.count, {&range.values, &allocate_large});
  if (state.transformed) {
    emit(*state.transformed, state.plan, nullptr, emitter, pairs, extra_loops);
    state.transformed.reset();  // the spectrum is freed before the caller goes on
  }
  range.scan = emitter.scan();
  // When no sample fell into the range: zeros, as reconstruct_range gives.
  if (range.values.empty()) {
    range.values = base::LargeArray<double>(static_cast<std::size_t>(state.count));
    range.scan = SampleScan{};
  }
  return range;
}

ScannedRange reconstruct_range_scanned(std::span<const double> samples,
                                       const ReconstructionPlan& plan, std::uint64_t start,
                                       std::uint64_t count, PairParallelism pairs) {
  return RangeReconstruction(samples, plan, start, count).run(pairs);
}

bool LoopBudget::try_take() {
  std::size_t left = left_.load(std::memory_order_relaxed);
  while (left > 0) {
    if (left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void LoopBudget::give_back() { left_.fetch_add(1, std::memory_order_relaxed); }

SampleSink peak_sink(double* peak) { return SampleSink{peak, &peak_function}; }

SampleSink vec_sink(VecSinkContext* context) { return SampleSink{context, &vec_function}; }

}  // namespace tessarine::core
