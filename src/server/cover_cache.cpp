/*
 * Implements the cover cache that the header declares. Each member holds `mutex_` only for a
 * single map call, so calls from different threads interleave freely. `find` hands back a value
 * and not a reference, so nothing points into the map once the lock is released.
 */
#include "server/cover_cache.h"

#include <random>

#include "server/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// Each 64-bit half of the SipHash key comes from two `std::random_device` draws. The first draw is
// shifted left by 32 and ORed with the second, so each instance gets four draws in all.
base::SipKey random_key() {
  std::random_device device;
  auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
  return base::SipKey{word(), word()};
}

}  // namespace

// The map starts with no buckets requested. The hasher keeps the key drawn here for the life of
// the instance, so every lookup hashes with that one key.
CoverCache::CoverCache() : map_(0, KeyHash{random_key()}) {}

std::optional<std::optional<CoverImage>> CoverCache::find(const fs::path& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = map_.find(path.native());
  if (found == map_.end()) return std::nullopt;
  return found->second;
}

void CoverCache::store(const fs::path& path, std::optional<CoverImage> answer) {
  const std::lock_guard lock(mutex_);
  // The size check runs before the insertion. With 2000 entries, a new path brings the map to
  // 2001, and the next store then clears it first, even when that store only replaces an existing
  // key.
  if (map_.size() >= kEmptyAt) map_.clear();
  map_.insert_or_assign(path.native(), std::move(answer));
}

void CoverCache::clear() {
  const std::lock_guard lock(mutex_);
  map_.clear();
}

void CoverCache::remove_inside(const fs::path& path) {
  const std::lock_guard lock(mutex_);
  // Each key string is turned back into a path for the component-wise `is_inside` test. The whole
  // map is walked on every call.
  std::erase_if(map_, [&](const auto& entry) { return is_inside(fs::path(entry.first), path); });
}

std::size_t CoverCache::size() const {
  const std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace tessarine::server
