/*
 * Maps request paths to cover answers under one mutex and keeps a running count of the picture
 * bytes held. `store` enforces the entry cap and the byte budget. Every removal goes through
 * `erase`, which subtracts the size and moves the shared bytes into a caller's vector, so the last
 * reference is released after the guard ends.
 */
#include "server/state/cover_cache.h"

#include <random>
#include <utility>

#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// Each 64-bit key word comes from two draws of the random device, the first shifted into the high
// half.
base::SipKey random_key() {
  std::random_device device;
  auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
  return base::SipKey{word(), word()};
}

}  // namespace

CoverCache::CoverCache(std::uint64_t byte_budget)
    : byte_budget_(byte_budget), map_(0, KeyHash{random_key()}) {}

std::uint64_t CoverCache::bytes_of(const std::optional<CoverImage>& answer) {
  return answer ? answer->bytes().size() : 0;
}

CoverCache::Map::iterator CoverCache::erase(Map::iterator entry,
                                            std::vector<SharedBytes>& dropped) {
  bytes_ -= bytes_of(entry->second);
  if (entry->second) dropped.push_back(std::move(entry->second->data));
  return map_.erase(entry);
}

template <class Drop>
void CoverCache::drop_entries(Drop drop, std::vector<SharedBytes>& dropped) {
  // `erase` returns the iterator after the removed entry, so the loop advances by itself only when
  // an entry is kept.
  for (auto it = map_.begin(); it != map_.end();) it = drop(*it) ? erase(it, dropped) : ++it;
}

std::optional<std::optional<CoverImage>> CoverCache::find(const fs::path& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = map_.find(path.native());
  if (found == map_.end()) return std::nullopt;
  return found->second;
}

void CoverCache::store(const fs::path& path, std::optional<CoverImage> answer) {
  std::vector<SharedBytes> dropped;  // freed after the lock is released
  const std::uint64_t size = bytes_of(answer);
  // The guard is declared after `dropped`, and locals are destroyed in reverse order, so it
  // unlocks before the pictures are released.
  const std::lock_guard lock(mutex_);
  if (map_.size() >= kEmptyAt) drop_entries([](const auto&) { return true; }, dropped);
  // The old entry leaves first, so its bytes leave the count before the budget check and `emplace`
  // below never meets an existing key.
  if (const auto old = map_.find(path.native()); old != map_.end()) erase(old, dropped);
  // The old entry is already gone, so an oversized picture leaves the path uncached.
  if (size > byte_budget_) return;
  if (bytes_ + size > byte_budget_) {
    // Each predicate call re-reads `bytes_`, which `erase` lowers, so dropping stops once the new
    // picture fits; "no cover" entries hold no bytes and stay. Example: budget 64 MiB, 60 held,
    // new 10: pictures drop until at most 54 remain.
    drop_entries([&](const auto& entry) { return bytes_ + size > byte_budget_ && entry.second; },
                 dropped);
  }
  bytes_ += size;
  map_.emplace(path.native(), std::move(answer));
}

void CoverCache::clear() {
  std::vector<SharedBytes> dropped;
  const std::lock_guard lock(mutex_);
  drop_entries([](const auto&) { return true; }, dropped);
}

void CoverCache::remove_inside(const fs::path& path) {
  std::vector<SharedBytes> dropped;
  const std::lock_guard lock(mutex_);
  drop_entries([&](const auto& entry) { return is_inside(fs::path(entry.first), path); }, dropped);
}

std::size_t CoverCache::size() const {
  const std::lock_guard lock(mutex_);
  return map_.size();
}

std::uint64_t CoverCache::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tessarine::server
