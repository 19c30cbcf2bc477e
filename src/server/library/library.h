// Folder server/library: the music and the storage: path guard and listing
// rules, index and search, browsing, covers, listings, the tree copy and the
// archive routes, the folder picker, RAM disks, disk space and bounded reads.
// It includes only from server/http and server/state.
//
// The library index and its scan: every folder down to seven levels below
// each music folder, searchable by its lower-cased name.
//
// A scan runs on a thread of its own and publishes what it finds into
// `AppState::library` (library_index.h) in batches of at least 200 entries,
// and at least a quarter of what it published before (so a large library
// takes few batches), so a search sees the part scanned so far. Each scan has
// a generation number; a newer scan empties the index at once, and an older
// one still running stops at its next folder and never touches the index
// again. The scan reads folders only, no
// file; hidden and system names (`is_skipped_name`) are not indexed and not
// entered; symbolic links to folders are followed, except one that leads back
// to a folder on its own path (a cycle), which is left out. Each walk of a
// music folder is bounded (base/folder_walk.h): it enters each folder
// (st_dev, st_ino) once, so a folder reached again through another link is
// indexed under that name but not walked again (a ladder of links costs its
// folders, not its ways down), and the log names how many were so passed over
// after the ready line ("Suche: {} Ordner auf einem zweiten Weg erreicht …" /
// "Search: {} folders reached on a second way …").
//
// Keys and query words are lower-cased by the full mapping, with the final
// sigma "ς" taken as "σ": a word's final letter may stand inside another
// name ("ΟΔΟΣ" is part of "ΟΔΟΣΗΜΑΝΣΗ").
//
// A search walks an immutable snapshot of the index and holds no lock
// meanwhile: it never waits for another search or a scan. Its cost is
// bounded: the query is cut at kMaxQueryBytes and only its first
// kMaxSearchWords distinct words count. The log line of a finished scan is
// written after the index lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/state/app_state.h"

namespace tessarine::server {

// Levels below a music folder that are indexed (1 to kScanDepth).
inline constexpr int kScanDepth = 7;
// A pending batch is moved into the index once it holds this many entries.
inline constexpr std::size_t kScanBatch = 200;
// Most hits a search returns.
inline constexpr std::size_t kMaxSearchHits = 60;
// A query counts up to this many bytes (cut at a character boundary) and
// this many distinct words: no one types more, and a search costs each entry
// at most one substring test per word.
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxSearchWords = 32;

// Starts a new scan of the music folders on a thread of its own and returns
// at once; an older scan still running stops at its next folder. A thread
// that cannot be started throws std::system_error to the caller.
void start_library_scan(const SharedState& state);

// The body of one scan: indexes the music folders of the setup, then sets
// `ready` and logs "Suche bereit: {} Ordner" / "Search ready: {} folders" —
// all only while `generation` is still the index's current one.
void library_scan_thread(AppState& state, std::uint64_t generation);

// The search form of a name or query: lower-cased by the full mapping, the
// final sigma "ς" replaced by "σ".
std::string search_key(std::string_view text);

// The query cut at kMaxQueryBytes, in its search form, split at runs of
// Unicode white space; the first kMaxSearchWords distinct words, in order.
std::vector<std::string> search_words(std::string_view query);

// The first `kMaxSearchHits` entries, in index order, whose key contains every
// word; no words match nothing.
std::vector<const LibraryEntry*> search_matches(const LibrarySnapshot& index,
                                                const std::vector<std::string>& words);

// The reply of GET "/api/search": {hits: [{name, path}…], ready}. Never fails.
nlohmann::json search_reply(const AppState& state, std::string_view query);

}  // namespace tessarine::server
