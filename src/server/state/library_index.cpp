#include "server/state/library_index.h"

#include <utility>

namespace tessarine::server {

LibraryIndex::LibraryIndex() : current_(std::make_shared<const LibrarySnapshot>()) {}

std::shared_ptr<const LibrarySnapshot> LibraryIndex::snapshot() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t LibraryIndex::restart() {
  auto empty = std::make_shared<const LibrarySnapshot>();
  std::shared_ptr<const LibrarySnapshot> replaced;
  // The generation grows before the swap, so a batch published in between
  // is removed by the swap.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  {
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(current_, std::move(empty));
  }
  // `replaced` is freed here, outside the lock, unless a search still holds it.
  return generation;
}

std::optional<std::size_t> LibraryIndex::publish(std::uint64_t generation,
                                                 std::vector<LibraryEntry> batch, bool finished) {
  batch.shrink_to_fit();
  auto entries = std::make_shared<const std::vector<LibraryEntry>>(std::move(batch));
  const std::lock_guard lock(mutex_);
  // Decided under the lock: `restart` swaps in the empty index under it.
  if (!is_current(generation)) return std::nullopt;
  auto next = std::make_shared<LibrarySnapshot>(*current_);
  if (!entries->empty()) {
    next->size += entries->size();
    next->batches.push_back(std::move(entries));
  }
  next->ready = finished;
  const std::size_t size = next->size;
  current_ = std::move(next);
  return size;
}

}  // namespace tessarine::server
