// Thin RAII layer over FFTW 3 for the core's transforms.
//
// Buffers are base::LargeArray storage (aligned for FFTW's vector kernels,
// huge pages for the whole-track ones); plans are destroyed with their
// owner. All plans are made with FFTW_ESTIMATE: it is fast at multi-million
// lengths, never touches the arrays while planning, and makes the chosen
// algorithm (and hence the rounding of the results) independent of timing.
// Lengths are 64-bit (guru64 interface), so tracks longer than INT_MAX samples
// work too.
//
// Thread safety: `make_fftw_planner_thread_safe` runs once per process before
// the first plan (every function here calls it), after which plans may be made
// and destroyed from several threads at once; executing one plan on its own
// arrays is always thread-safe.
//
// Memory: FFTW allocates working memory of its own while planning (twiddle
// tables; for lengths with a prime factor above 7 also the buffers of its
// prime-length algorithms) and, for such lengths, while executing; when one
// of those allocations fails it aborts the whole process. So every planning
// step first maps and unmaps as much address space as FFTW may take
// (`fftw_working_bytes`), and so does every execution; both under one
// process-wide lock that every allocation of a base::LargeArray (the
// `FftwArray` buffers, the transform outputs, the other whole-track arrays)
// also takes (`lock_transform_memory` is base::lock_large_allocations), so
// that no such array takes the room between the test and FFTW's own
// allocation. A shortage thus throws
// std::bad_alloc here, before FFTW runs.
// Failure: a plan FFTW cannot make throws base::InternalError with the given
// text; a shortage of memory throws std::bad_alloc.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/large_array.h"

namespace tessarine::core {

// Installs FFTW's planner lock; idempotent and cheap after the first call.
void make_fftw_planner_thread_safe();

// The address space FFTW may allocate on its own for a transform of `n`
// points, in bytes: for planning and for one execution.
struct FftwWorkingBytes {
  std::uint64_t planning = 0;
  std::uint64_t executing = 0;
};
FftwWorkingBytes fftw_working_bytes(std::uint64_t n);

// Held while a large buffer that runs beside transforms is allocated (not
// while it is filled); the lock of base::lock_large_allocations, so a
// base::LargeArray must not be made while it is held.
std::unique_lock<std::mutex> lock_transform_memory();

// An array of `size` values of T (double or fftw_complex) for the
// transforms: a base::LargeArray, so whole-track buffers get huge pages and
// every buffer the same (64-byte or better) alignment, which FFTW's SIMD
// kernels and its new-array execution need. All values start as zero.
// Move-only; the allocation takes the transform-memory lock itself.
template <class T>
using FftwArray = base::LargeArray<T>;

using RealArray = FftwArray<double>;
using ComplexArray = FftwArray<fftw_complex>;

// An owned fftw_plan. Move-only.
class FftwPlan {
 public:
  FftwPlan() = default;
  // `executing_bytes`: what one execution may allocate (0: nothing).
  explicit FftwPlan(fftw_plan plan, std::uint64_t executing_bytes = 0)
      : plan_(plan), executing_bytes_(executing_bytes) {}
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;
  FftwPlan(FftwPlan&& other) noexcept
      : plan_(other.plan_), executing_bytes_(other.executing_bytes_) {
    other.plan_ = nullptr;
  }
  FftwPlan& operator=(FftwPlan&& other) noexcept;
  ~FftwPlan();

  fftw_plan get() const { return plan_; }
  // Both throw std::bad_alloc when the plan's execution needs memory that is
  // not there (see the header comment).
  void execute() const;
  // Runs an in-place complex plan on another buffer of the same length and
  // alignment (both FftwArray storage).
  void execute_in_place(fftw_complex* buffer) const;

 private:
  // Tests, under the transform-memory lock, that an execution's memory is there.
  void make_room_to_execute() const;

  fftw_plan plan_ = nullptr;
  std::uint64_t executing_bytes_ = 0;
};

// Unnormalised forward real-to-complex transform of length n (even), in place:
// `buffer` holds n reals on entry and n/2 + 1 bins on return, so it must hold
// at least n/2 + 1 complex values. Exponent −2πi·kt/n.
FftwPlan plan_forward_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure);

// Unnormalised complex-to-real inverse of length n (even), in place: n/2 + 1
// bins in, n reals out (the bins are destroyed). Exponent +2πi·kt/n.
FftwPlan plan_inverse_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure);

// Unnormalised complex inverse of length n, in place. Exponent +2πi·kt/n.
FftwPlan plan_inverse_complex_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure);

}  // namespace tessarine::core
