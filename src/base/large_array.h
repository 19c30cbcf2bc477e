// Whole-track arrays: storage for tens of megabytes up to gigabytes of samples.
//
// A `LargeArray<T>` owns `size` values of a trivially copyable T. From
// `kLargeArrayMapBytes` on, the storage is anonymous memory mapped for the
// array alone, its start aligned to 2 MiB (where an address-space limit leaves
// no room for the extra 2 MiB that aligning takes, it is only page-aligned)
// and its length rounded up to whole 2 MiB, and marked with
// madvise(MADV_HUGEPAGE): where transparent huge pages
// are "madvise" or "always", the kernel backs it with 2 MiB pages, so filling
// a gigabyte costs 512 page faults instead of 262 144. Where they are "never"
// the mark changes nothing. Smaller arrays come from the heap. Every array is
// aligned to at least 64 bytes (`kLargeArrayAlignment`), so two arrays always
// share their alignment against any SIMD width (FFTW plans may be run on
// another array than the one they were made on).
//
// Storage is reused: a freed mapped array's pages stay mapped for the next
// arrays of the process (touching fresh memory costs far more than reusing
// pages, on a virtual machine several times the cost of writing them), and
// a request that the kept pages cannot serve gives all of them back before
// it maps anew, so the process never holds more than it held in arrays
// before. `release_kept_storage` gives everything back (the engine calls it
// when a conversion ends).
//
// Contents: every value starts as all-zero bytes (fresh anonymous pages are
// zero; reused storage is cleared), so no caller zeroes an array before
// filling it. An array made with `kUninitialised` skips the clearing: its
// values are unspecified (zeros or what reused storage held), for callers
// that write every value before they read it.
//
// Failure: std::bad_alloc when the memory cannot be had (an address-space
// limit, no memory left); nothing is leaked. The allocation holds the
// process-wide lock of `lock_large_allocations`, which the FFT code also
// holds between testing for the room of FFTW's own allocations and making
// them (core/fftw.h), so that no array takes that room in between.
// Thread safety: an array is one object (not thread-safe itself); different
// arrays may be made and freed on any threads at once. Move-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace tessarine::base {

// Arrays of at least this many bytes are mapped (with the huge-page mark);
// smaller ones come from the heap.
inline constexpr std::size_t kLargeArrayMapBytes = std::size_t{1} << 20;
// The size of a transparent huge page on x86-64 and AArch64 (4 KiB pages).
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Least alignment of every array's first value.
inline constexpr std::size_t kLargeArrayAlignment = 64;

// Held while large arrays are allocated, and by the FFT code around FFTW's
// own allocations (see above). Not recursive.
std::unique_lock<std::mutex> lock_large_allocations();

// Gives back every kept page (see above); returns the bytes given back.
// The `_locked` form for a caller that holds lock_large_allocations.
std::size_t release_kept_storage();
std::size_t release_kept_storage_locked();
// Bytes kept for reuse just now.
std::size_t kept_storage_bytes();

// Marks the whole huge pages inside [data, data + bytes) for transparent huge
// pages (madvise(MADV_HUGEPAGE)), for a large block that is not a
// LargeArray's, such as a vector reserved for a whole track before it is
// filled. Advice only: nothing happens where the kernel declines.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Whether a new array's values must read as zeros.
enum class Contents { Zeros, Unspecified };
// Tag of the constructor that leaves the values unspecified.
struct Uninitialised {};
inline constexpr Uninitialised kUninitialised{};

namespace detail {
// `bytes` (> 0) of storage aligned as above, cleared unless `contents` says
// otherwise; throws std::bad_alloc.
void* allocate_large(std::size_t bytes, Contents contents);
// Frees (keeps for reuse) what allocate_large returned for the same `bytes`.
void free_large(void* storage, std::size_t bytes) noexcept;
// Gives the whole pages inside [storage + from, storage + to) back to the
// system; they read as zeros afterwards. Only for mapped storage.
void discard_large(void* storage, std::size_t bytes, std::size_t from, std::size_t to) noexcept;
// True when `bytes` of storage are mapped rather than taken from the heap.
constexpr bool is_mapped(std::size_t bytes) { return bytes >= kLargeArrayMapBytes; }
}  // namespace detail

template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "LargeArray holds plain values only");

 public:
  using value_type = T;

  LargeArray() = default;
  // `size` values, all bytes zero. Throws std::bad_alloc.
  explicit LargeArray(std::size_t size) : LargeArray(size, Contents::Zeros) {}
  // `size` values left unspecified (see above). Throws std::bad_alloc.
  LargeArray(std::size_t size, Uninitialised) : LargeArray(size, Contents::Unspecified) {}
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~LargeArray() { reset(); }

  // A new array holding a copy of `values`.
  static LargeArray copy_of(std::span<const T> values) {
    LargeArray array(values.size(), kUninitialised);
    std::copy(values.begin(), values.end(), array.data_);
    return array;
  }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  std::span<T> span() const { return {data_, size_}; }

  // Frees the storage now; the array is empty afterwards.
  void reset() noexcept {
    if (data_ != nullptr) detail::free_large(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  // Gives the memory of values [first, first + count) back to the system as
  // far as it fills whole pages (huge pages where the array has them), while
  // the rest stays; a reader or writer that is done with part of the array
  // calls this as it goes. The values there read as zeros afterwards. Does
  // nothing for arrays from the heap. `discard_bytes` is the same in bytes.
  void discard(std::size_t first, std::size_t count) noexcept {
    discard_bytes(first * sizeof(T), count * sizeof(T));
  }
  void discard_bytes(std::size_t first, std::size_t count) noexcept {
    const std::size_t bytes = size_ * sizeof(T);
    if (data_ == nullptr || !detail::is_mapped(bytes) || first >= bytes) return;
    const std::size_t end = count < bytes - first ? first + count : bytes;
    detail::discard_large(data_, bytes, first, end);
  }

  bool operator==(const LargeArray& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

  static constexpr std::size_t max_size() {
    return std::numeric_limits<std::size_t>::max() / sizeof(T) / 2;
  }

 private:
  LargeArray(std::size_t size, Contents contents) : size_(size) {
    if (size == 0) return;
    if (size > max_size()) throw std::bad_alloc();
    data_ = static_cast<T*>(detail::allocate_large(size * sizeof(T), contents));
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessarine::base
