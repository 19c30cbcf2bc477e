// The cover cache: every answer of the cover route, found or not, by path.
//
// Keys are the paths that the shared-path guard accepted. A cached "no cover"
// (an empty optional) is kept like a found picture, so a folder without one
// costs one search. Two rules bound it: before an insertion the map is
// emptied when it holds 2001 or more entries, so it never holds more; and the
// pictures it holds never take more than its byte budget (64 MiB): before a
// picture is inserted, pictures already held are dropped (in no particular
// order) until it fits. Entries leave only by these rules, by `clear` (a
// setup change) and by `remove_inside` (a deleted output path).
//
// A picture's bytes are shared, never copied: the cache, every reply being
// written and the search that found it hold the same immutable bytes, and
// the last holder frees them (the cover route's pictures then give a large
// picture's memory back to the system, library/covers.h). Pictures dropped
// by the cache are freed after its lock is released.
//
// The map hashes its keys with SipHash under a random key chosen per process:
// paths come from requests, and fixed hashing would let a client choose
// colliding keys. Thread-safe: every member takes the cache's own mutex, a
// leaf lock held only for the map operation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/siphash.h"

namespace tessarine::server {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A picture ready to send: the image file's bytes (shared, never null) and
// the MIME type sniffed from them ("image/jpeg" or "image/png").
struct CoverImage {
  SharedBytes data;
  std::string mime;

  const std::vector<std::uint8_t>& bytes() const { return *data; }
  bool operator==(const CoverImage& other) const {
    return mime == other.mime && bytes() == other.bytes();
  }
};

class CoverCache {
 public:
  static constexpr std::size_t kEmptyAt = 2001;
  // A page of album covers fits many times over; a few huge embedded
  // pictures (each up to 16 MiB) cannot pile up.
  static constexpr std::uint64_t kByteBudget = 64ull << 20;

  explicit CoverCache(std::uint64_t byte_budget = kByteBudget);

  // The cached answer for `path`: nothing when the path is not cached, else
  // the cached answer (which may itself be "no cover"), its bytes shared.
  std::optional<std::optional<CoverImage>> find(const std::filesystem::path& path) const;

  // Stores `answer` under `path`, replacing an entry stored meanwhile; empties
  // the map first when it holds kEmptyAt or more entries, and drops pictures
  // until the new one fits the budget (one larger than the budget is not
  // kept).
  void store(const std::filesystem::path& path, std::optional<CoverImage> answer);

  void clear();

  // Drops every entry whose path lies inside `path` (component by component,
  // `path` itself included).
  void remove_inside(const std::filesystem::path& path);

  std::size_t size() const;
  // The bytes of the pictures held.
  std::uint64_t bytes() const;

 private:
  struct KeyHash {
    base::SipKey key;
    std::size_t operator()(const std::string& text) const { return base::siphash13(key, text); }
  };
  using Map = std::unordered_map<std::string, std::optional<CoverImage>, KeyHash>;

  static std::uint64_t bytes_of(const std::optional<CoverImage>& answer);
  // Erases one entry, its picture moved into `dropped`; the next entry.
  Map::iterator erase(Map::iterator entry, std::vector<SharedBytes>& dropped);
  // Moves the pictures of the entries that `drop` selects into `dropped`.
  template <class Drop>
  void drop_entries(Drop drop, std::vector<SharedBytes>& dropped);

  const std::uint64_t byte_budget_;
  mutable std::mutex mutex_;
  Map map_;
  std::uint64_t bytes_ = 0;  // of the pictures in `map_`
};

}  // namespace tessarine::server
