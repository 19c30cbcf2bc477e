// The cover cache: every answer of the cover route, found or not, by path.
//
// Keys are the paths that the shared-path guard accepted. A cached "no cover"
// (an empty optional) is kept like a found picture, so a folder without one
// costs one search. Before an insertion the map is emptied when it holds 2001
// or more entries, so it never holds more. Entries leave only by that rule,
// by `clear` (a setup change) and by `remove_inside` (a deleted output path).
//
// The map hashes its keys with SipHash under a random key chosen per process:
// paths come from requests, and fixed hashing would let a client choose
// colliding keys. Thread-safe: every member takes the cache's own mutex, a
// leaf lock held only for the map operation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/siphash.h"

namespace tessarine::server {

// A picture ready to send: the image file's bytes and the MIME type sniffed
// from them ("image/jpeg" or "image/png").
struct CoverImage {
  std::vector<std::uint8_t> data;
  std::string mime;
  bool operator==(const CoverImage&) const = default;
};

class CoverCache {
 public:
  static constexpr std::size_t kEmptyAt = 2001;

  CoverCache();

  // The cached answer for `path`, copied: nothing when the path is not cached,
  // else the cached answer (which may itself be "no cover").
  std::optional<std::optional<CoverImage>> find(const std::filesystem::path& path) const;

  // Stores `answer` under `path`, replacing an entry stored meanwhile; empties
  // the map first when it holds kEmptyAt or more entries.
  void store(const std::filesystem::path& path, std::optional<CoverImage> answer);

  void clear();

  // Drops every entry whose path lies inside `path` (component by component,
  // `path` itself included).
  void remove_inside(const std::filesystem::path& path);

  std::size_t size() const;

 private:
  struct KeyHash {
    base::SipKey key;
    std::size_t operator()(const std::string& text) const { return base::siphash13(key, text); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<CoverImage>, KeyHash> map_;
};

}  // namespace tessarine::server
