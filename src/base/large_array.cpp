#include "base/large_array.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace tessarine::base {

namespace {

std::mutex& large_allocation_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

// The mapped length of an array of `bytes`: whole huge pages.
std::size_t mapped_length(std::size_t bytes) { return round_up(bytes, kHugePageBytes); }

// Maps `length` bytes (a multiple of 2 MiB) starting on a 2 MiB boundary: maps
// one huge page more than asked and unmaps the unaligned head and the tail.
void* map_aligned(std::size_t length) {
  const std::size_t padded = length + kHugePageBytes;
  if (padded < length) return nullptr;
  void* room = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t aligned = round_up(address, kHugePageBytes);
  const std::size_t head = aligned - address;
  const std::size_t tail = padded - head - length;
  if (head > 0) ::munmap(room, head);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* storage = reinterpret_cast<void*>(aligned);
  // Advice only: refused where the kernel has no transparent huge pages, and
  // without effect where they are "never"; the array works either way.
  static_cast<void>(::madvise(storage, length, MADV_HUGEPAGE));
  return storage;
}

}  // namespace

std::unique_lock<std::mutex> lock_large_allocations() {
  return std::unique_lock<std::mutex>(large_allocation_mutex());
}

namespace detail {

void* allocate_large(std::size_t bytes) {
  void* storage = nullptr;
  {
    const std::unique_lock lock = lock_large_allocations();
    if (is_mapped(bytes)) {
      storage = map_aligned(mapped_length(bytes));
    } else {
      storage = std::aligned_alloc(kLargeArrayAlignment, round_up(bytes, kLargeArrayAlignment));
    }
  }
  if (storage == nullptr) throw std::bad_alloc();
  if (!is_mapped(bytes)) std::memset(storage, 0, bytes);
  return storage;
}

void free_large(void* storage, std::size_t bytes) noexcept {
  if (is_mapped(bytes)) {
    ::munmap(storage, mapped_length(bytes));
  } else {
    std::free(storage);  // NOLINT(cppcoreguidelines-no-malloc): pairs with aligned_alloc
  }
}

void discard_large(void* storage, std::size_t bytes, std::size_t from, std::size_t to) noexcept {
  if (!is_mapped(bytes)) return;
  // Whole huge pages only: discarding part of one would split it.
  const std::size_t first = round_up(from, kHugePageBytes);
  const std::size_t last = to / kHugePageBytes * kHugePageBytes;
  if (first >= last) return;
  static_cast<void>(::madvise(static_cast<char*>(storage) + first, last - first, MADV_DONTNEED));
}

}  // namespace detail

}  // namespace tessarine::base
