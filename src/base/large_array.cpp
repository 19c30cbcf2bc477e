#include "base/large_array.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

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

void* map_plain(std::size_t length) {
  void* room = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return room == MAP_FAILED ? nullptr : room;
}

// Maps `length` bytes (a multiple of 2 MiB) starting on a 2 MiB boundary: maps
// one huge page more than asked and unmaps the unaligned head and the tail.
// Where the extra huge page cannot be had (an address-space limit), the
// storage is mapped as it comes, page-aligned: the kernel then backs it with
// huge pages only where it happens to be aligned; the array works either way.
void* map_aligned(std::size_t length) {
  const std::size_t padded = length + kHugePageBytes;
  if (padded < length) return nullptr;
  void* room = map_plain(padded);
  if (room == nullptr) return map_plain(length);
  const auto address = reinterpret_cast<std::uintptr_t>(room);
  const std::size_t head = round_up(address, kHugePageBytes) - address;
  const std::size_t tail = padded - head - length;
  std::byte* const aligned = static_cast<std::byte*>(room) + head;
  if (head > 0) ::munmap(room, head);
  if (tail > 0) ::munmap(aligned + length, tail);
  void* storage = aligned;
  // Advice only: refused where the kernel has no transparent huge pages, and
  // without effect where they are "never"; the array works either way.
  static_cast<void>(::madvise(storage, length, MADV_HUGEPAGE));
  return storage;
}


// Storage of freed mapped arrays, kept mapped for the next arrays: touching
// fresh memory costs far more than reusing pages already backed (on a virtual
// machine several times the cost of writing them). Blocks are whole huge
// pages, kept by address so that neighbours merge. A request that no block
// can serve releases every kept block before it maps anew, so the process
// never holds more than it held in arrays before; `release_kept_storage`
// gives everything back (at the end of a conversion). Guarded by the
// large-allocation lock.
class KeptStorage {
 public:
  // A block of at least `length` bytes (a multiple of 2 MiB), or null.
  void* take(std::size_t length) {
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->second >= length && (best == blocks_.end() || it->second < best->second)) best = it;
    }
    if (best == blocks_.end()) return nullptr;
    std::byte* const address = best->first;
    const std::size_t rest = best->second - length;
    blocks_.erase(best);
    if (rest > 0) blocks_.emplace(address + length, rest);
    kept_ -= length;
    return address;
  }

  void keep(void* storage, std::size_t length) {
    kept_ += length;
    auto* address = static_cast<std::byte*>(storage);
    auto next = blocks_.lower_bound(address);
    if (next != blocks_.end() && address + length == next->first) {
      length += next->second;
      next = blocks_.erase(next);
    }
    if (next != blocks_.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == address) {
        address = previous->first;
        length += previous->second;
        blocks_.erase(previous);
      }
    }
    blocks_.emplace(address, length);
  }

  // Unmaps every kept block; returns the bytes given back.
  std::size_t release() {
    std::size_t released = 0;
    for (const auto& [address, length] : blocks_) {
      ::munmap(address, length);
      released += length;
    }
    blocks_.clear();
    kept_ = 0;
    return released;
  }

  std::size_t kept() const { return kept_; }

 private:
  std::map<std::byte*, std::size_t> blocks_;  // address → length
  std::size_t kept_ = 0;
};

KeptStorage& kept_storage() {
  static KeptStorage kept;
  return kept;
}

}  // namespace

std::unique_lock<std::mutex> lock_large_allocations() {
  return std::unique_lock<std::mutex>(large_allocation_mutex());
}

std::size_t release_kept_storage() {
  const std::unique_lock lock = lock_large_allocations();
  return kept_storage().release();
}

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = round_up(begin, kHugePageBytes);
  const std::uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (data == nullptr || first >= last) return;
  static_cast<void>(
      ::madvise(static_cast<std::byte*>(data) + (first - begin), last - first, MADV_HUGEPAGE));
}

std::size_t release_kept_storage_locked() { return kept_storage().release(); }

std::size_t kept_storage_bytes() {
  const std::unique_lock lock = lock_large_allocations();
  return kept_storage().kept();
}

namespace detail {

void* allocate_large(std::size_t bytes, Contents contents) {
  void* storage = nullptr;
  bool reused = false;
  {
    const std::unique_lock lock = lock_large_allocations();
    if (is_mapped(bytes)) {
      const std::size_t length = mapped_length(bytes);
      storage = kept_storage().take(length);
      reused = storage != nullptr;
      if (!reused) {
        kept_storage().release();  // never more than the arrays held before
        storage = map_aligned(length);
      }
    } else {
      storage = std::aligned_alloc(kLargeArrayAlignment, round_up(bytes, kLargeArrayAlignment));
      reused = true;  // heap memory holds whatever it held
    }
  }
  if (storage == nullptr) throw std::bad_alloc();
  if (reused && contents == Contents::Zeros) std::memset(storage, 0, bytes);
  return storage;
}

void free_large(void* storage, std::size_t bytes) noexcept {
  if (is_mapped(bytes)) {
    const std::unique_lock lock = lock_large_allocations();
    kept_storage().keep(storage, mapped_length(bytes));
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
