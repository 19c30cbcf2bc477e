#include "core/fftw.h"

#include <mutex>
#include <new>

#include "base/address_space.h"
#include "base/assert.h"

namespace tessarine::core {

namespace {

// FFTW's own codelets cover lengths without a prime factor above 7.
bool seven_smooth(std::uint64_t n) {
  if (n == 0) return true;
  for (const std::uint64_t p : {2u, 3u, 5u, 7u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

// std::bad_alloc unless `bytes` of address space can be had just now, after
// giving back the storage kept for reuse if that is what stands in the way.
// Called under the large-allocation lock.
void reserve_and_release(std::uint64_t bytes) {
  if (base::can_map(bytes)) return;
  if (base::release_kept_storage_locked() > 0 && base::can_map(bytes)) return;
  throw std::bad_alloc();
}

}  // namespace

void make_fftw_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

FftwWorkingBytes fftw_working_bytes(std::uint64_t n) {
  // Measured with FFTW 3.3.10 (FFTW_ESTIMATE), as multiples of 8n bytes:
  // 7-smooth lengths take at most 2.1 while planning and, executing, under
  // 0.2 (even real lengths, the only real ones used here, and complex ones);
  // other lengths up to 8.5 planning and 5.1 executing. The factors leave a
  // margin, the constants cover FFTW's small allocations and short lengths,
  // where the multiples grow.
  constexpr std::uint64_t kConstant = std::uint64_t{4} << 20;
  constexpr std::uint64_t kSmallConstant = std::uint64_t{1} << 20;
  if (seven_smooth(n)) return {20 * n + kConstant, 2 * n + kSmallConstant};
  return {80 * n + kConstant, 48 * n + kConstant};
}

std::unique_lock<std::mutex> lock_transform_memory() { return base::lock_large_allocations(); }

FftwPlan& FftwPlan::operator=(FftwPlan&& other) noexcept {
  if (this != &other) {
    if (plan_ != nullptr) fftw_destroy_plan(plan_);
    plan_ = other.plan_;
    executing_bytes_ = other.executing_bytes_;
    other.plan_ = nullptr;
  }
  return *this;
}

FftwPlan::~FftwPlan() {
  if (plan_ != nullptr) fftw_destroy_plan(plan_);
}

void FftwPlan::execute() const {
  make_room_to_execute();
  fftw_execute(plan_);
}

void FftwPlan::execute_in_place(fftw_complex* buffer) const {
  make_room_to_execute();
  fftw_execute_dft(plan_, buffer, buffer);
}

void FftwPlan::make_room_to_execute() const {
  const std::unique_lock lock = lock_transform_memory();
  reserve_and_release(executing_bytes_);
}

namespace {

fftw_iodim64 one_dimension(std::uint64_t n) {
  fftw_iodim64 dim{};
  dim.n = static_cast<std::ptrdiff_t>(n);
  dim.is = 1;
  dim.os = 1;
  return dim;
}

// Plans under the transform-memory lock after testing that FFTW's working
// memory is there.
template <class Make>
FftwPlan guarded_plan(std::uint64_t n, const char* failure, Make make) {
  make_fftw_planner_thread_safe();
  const FftwWorkingBytes need = fftw_working_bytes(n);
  fftw_plan plan = nullptr;
  {
    const std::unique_lock lock = lock_transform_memory();
    reserve_and_release(need.planning);
    plan = make();
  }
  base::ensure(plan != nullptr, failure);
  return FftwPlan(plan, need.executing);
}

}  // namespace

FftwPlan plan_forward_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  fftw_iodim64 dim = one_dimension(n);
  return guarded_plan(n, failure, [&] {
    return fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, reinterpret_cast<double*>(buffer), buffer,
                                    FFTW_ESTIMATE);
  });
}

FftwPlan plan_inverse_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  fftw_iodim64 dim = one_dimension(n);
  return guarded_plan(n, failure, [&] {
    return fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, buffer, reinterpret_cast<double*>(buffer),
                                    FFTW_ESTIMATE);
  });
}

FftwPlan plan_inverse_complex_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  fftw_iodim64 dim = one_dimension(n);
  return guarded_plan(n, failure, [&] {
    return fftw_plan_guru64_dft(1, &dim, 0, nullptr, buffer, buffer, FFTW_BACKWARD, FFTW_ESTIMATE);
  });
}

}  // namespace tessarine::core
