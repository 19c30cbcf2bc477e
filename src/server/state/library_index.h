// The search index of the library's folders, read through immutable
// snapshots.
//
// The index is a list of batches, each an immutable list of entries shared by
// pointer. A `LibrarySnapshot` is one immutable value: the batches published
// so far and whether the scan that made them has finished. A search takes the
// current snapshot under the index's short lock and walks it holding no lock,
// so a search never waits for another search or for a scan, and a scan never
// waits for a search. Publishing a batch makes a new snapshot that shares the
// earlier batches (only their pointers are copied); a snapshot that a search
// holds stays as it was, and the last holder of a replaced index frees it.
//
// Each scan has a generation number: `restart` begins a new one and empties
// the index at once; a batch of an older generation is dropped. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::server {

// One indexed library folder.
struct LibraryEntry {
  std::string key;             // the folder's name, shown form, as a search key
  std::filesystem::path path;  // full path
};

struct LibrarySnapshot {
  // The batches in scan order.
  std::vector<std::shared_ptr<const std::vector<LibraryEntry>>> batches;
  std::size_t size = 0;  // entries in all batches
  bool ready = false;    // the scan has finished

  // Calls `visit(entry)` in index order until it returns false.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const auto& batch : batches) {
      for (const LibraryEntry& entry : *batch) {
        if (!visit(entry)) return;
      }
    }
  }
};

class LibraryIndex {
 public:
  LibraryIndex();

  // The current snapshot (never null).
  std::shared_ptr<const LibrarySnapshot> snapshot() const;
  bool ready() const { return snapshot()->ready; }

  std::uint64_t generation() const { return generation_.load(); }
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }

  // Begins a new scan: the index is empty and not ready from now on, and the
  // new generation is returned.
  std::uint64_t restart();

  // Appends `batch` when `generation` is still the current one, and with
  // `finished` marks the index ready; the number of entries now indexed.
  // Nothing (and the batch dropped) when a newer scan has begun.
  std::optional<std::size_t> publish(std::uint64_t generation, std::vector<LibraryEntry> batch,
                                     bool finished);

 private:
  mutable std::mutex mutex_;  // guards `current_`, held only to read or swap it
  std::shared_ptr<const LibrarySnapshot> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tessarine::server
