#include "core/fftw.h"

#include <mutex>
#include <new>

#include "base/assert.h"

namespace tessarine::core {

void make_fftw_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftw_make_planner_thread_safe(); });
}

template <class T>
FftwArray<T>::FftwArray(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_ = static_cast<T*>(fftw_malloc(size * sizeof(T)));
  if (data_ == nullptr) throw std::bad_alloc();
}

template class FftwArray<double>;
template class FftwArray<fftw_complex>;

FftwPlan& FftwPlan::operator=(FftwPlan&& other) noexcept {
  if (this != &other) {
    if (plan_ != nullptr) fftw_destroy_plan(plan_);
    plan_ = other.plan_;
    other.plan_ = nullptr;
  }
  return *this;
}

FftwPlan::~FftwPlan() {
  if (plan_ != nullptr) fftw_destroy_plan(plan_);
}

namespace {

fftw_iodim64 one_dimension(std::uint64_t n) {
  fftw_iodim64 dim{};
  dim.n = static_cast<std::ptrdiff_t>(n);
  dim.is = 1;
  dim.os = 1;
  return dim;
}

FftwPlan checked(fftw_plan plan, const char* failure) {
  base::ensure(plan != nullptr, failure);
  return FftwPlan(plan);
}

}  // namespace

FftwPlan plan_forward_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  make_fftw_planner_thread_safe();
  fftw_iodim64 dim = one_dimension(n);
  return checked(fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, reinterpret_cast<double*>(buffer),
                                          buffer, FFTW_ESTIMATE),
                 failure);
}

FftwPlan plan_inverse_real_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  make_fftw_planner_thread_safe();
  fftw_iodim64 dim = one_dimension(n);
  return checked(fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, buffer,
                                          reinterpret_cast<double*>(buffer), FFTW_ESTIMATE),
                 failure);
}

FftwPlan plan_inverse_complex_in_place(std::uint64_t n, fftw_complex* buffer, const char* failure) {
  make_fftw_planner_thread_safe();
  fftw_iodim64 dim = one_dimension(n);
  return checked(
      fftw_plan_guru64_dft(1, &dim, 0, nullptr, buffer, buffer, FFTW_BACKWARD, FFTW_ESTIMATE),
      failure);
}

}  // namespace tessarine::core
