// The library index and its scan: every folder down to seven levels below
// each music folder, searchable by its lower-cased name.
//
// A scan runs on a thread of its own and moves what it finds into
// `AppState::library` in batches of at least 200 entries, so a search sees
// the part scanned so far. Each scan has a generation number; a newer scan
// empties the index at once, and an older one still running stops at its next
// folder and never touches the index again. The scan reads folders only, no
// file; hidden and system names (`is_skipped_name`) are not indexed and not
// entered; symbolic links to folders are followed, except one that leads back
// to a folder on its own path (a cycle), which is left out.
//
// Locks: the index lock guards the entries; the scan holds it only to move a
// batch and to set `ready`, the search for its whole walk. The log line of a
// finished scan is written after the index lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.h"

namespace tessarine::server {

// Levels below a music folder that are indexed (1 to kScanDepth).
inline constexpr int kScanDepth = 7;
// A pending batch is moved into the index once it holds this many entries.
inline constexpr std::size_t kScanBatch = 200;
// Most hits a search returns.
inline constexpr std::size_t kMaxSearchHits = 60;

// Starts a new scan of the music folders on a thread of its own and returns
// at once; an older scan still running stops at its next folder. A thread
// that cannot be started throws std::system_error to the caller.
void start_library_scan(const SharedState& state);

// The body of one scan: indexes the music folders of the setup, then sets
// `ready` and logs "Suche bereit: {} Ordner" / "Search ready: {} folders" —
// all only while `generation` is still the index's current one.
void library_scan_thread(AppState& state, std::uint64_t generation);

// The query lower-cased and split at runs of Unicode white space.
std::vector<std::string> search_words(std::string_view query);

// The first `kMaxSearchHits` entries, in index order, whose key contains every
// word; no words match nothing.
std::vector<const LibraryEntry*> search_matches(const std::vector<LibraryEntry>& entries,
                                                const std::vector<std::string>& words);

// The reply of GET "/api/search": {hits: [{name, path}…], ready}. Never fails.
nlohmann::json search_reply(const AppState& state, std::string_view query);

}  // namespace tessarine::server
