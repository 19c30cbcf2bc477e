#include "server/library.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "base/assert.h"
#include "base/messages.h"
#include "io/utf8.h"
#include "server/guard.h"
#include "server/log.h"
#include "server/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_current(const AppState& state, std::uint64_t generation) {
  return state.library.generation.load() == generation;
}

// Moves `pending` to the end of the index when `generation` is still current
// (the caller holds the index lock); gives whether it was.
bool move_pending(AppState& state, std::uint64_t generation, std::vector<LibraryEntry>& pending) {
  if (!is_current(state, generation)) return false;
  std::vector<LibraryEntry>& entries = state.library.entries;
  entries.insert(entries.end(), std::make_move_iterator(pending.begin()),
                 std::make_move_iterator(pending.end()));
  pending.clear();
  return true;
}

struct ScanWalk {
  AppState& state;
  std::uint64_t generation;
  std::vector<LibraryEntry> pending;
  std::vector<FileId> chain;  // the folders from the music folder down to the current one

  void scan(const fs::path& folder, int depth) {
    if (depth >= kScanDepth || !is_current(state, generation)) return;
    std::error_code error;
    FolderReader reader(folder, error);
    if (error) return;
    std::vector<std::pair<fs::path, FileId>> subfolders;
    while (std::optional<FolderEntry> entry = reader.next()) {
      if (is_skipped_name(entry->name) || !is_dir_follow(*entry)) continue;
      const std::optional<FileId> id = file_id(entry->path);
      if (!id || std::find(chain.begin(), chain.end(), *id) != chain.end()) continue;
      pending.push_back(LibraryEntry{lower_case(entry->name), entry->path});
      subfolders.emplace_back(std::move(entry->path), *id);
    }
    if (pending.size() >= kScanBatch) {
      const std::lock_guard lock(state.library.mutex);
      move_pending(state, generation, pending);
    }
    for (auto& [path, id] : subfolders) {
      chain.push_back(id);
      scan(path, depth + 1);
      chain.pop_back();
    }
  }
};

}  // namespace

void library_scan_thread(AppState& state, std::uint64_t generation) {
  ScanWalk walk{state, generation, {}, {}};
  for (const fs::path& folder : setup_libraries(state)) {
    const std::optional<FileId> id = file_id(folder);
    if (!id) continue;
    walk.chain.assign(1, *id);
    walk.scan(folder, 0);
  }
  std::size_t count = 0;
  {
    const std::lock_guard lock(state.library.mutex);
    if (!move_pending(state, generation, walk.pending)) return;
    count = state.library.entries.size();
    // Set under the lock after the generation check: a scan superseded at this
    // moment cannot mark the newer scan's index ready.
    state.library.ready = true;
  }
  log_line(state, base::tr("Suche bereit: {} Ordner", "Search ready: {} folders", count));
}

void start_library_scan(const SharedState& state) {
  const std::uint64_t generation = state->library.generation.fetch_add(1) + 1;
  {
    std::vector<LibraryEntry> replaced;  // freed after the lock is released
    const std::lock_guard lock(state->library.mutex);
    replaced.swap(state->library.entries);
    state->library.ready = false;
  }
  // The freed index goes back to the system: a large one would otherwise
  // stay in the allocator's free lists after every new setup.
  ::malloc_trim(0);
  std::thread([state, generation] {
    try {
      library_scan_thread(*state, generation);
    } catch (const std::exception& failure) {
      // Thread top: a broken invariant or exhausted memory ends this scan only.
      log_line(*state, fmt::format("library scan: {}", failure.what()));
    }
  }).detach();
}

std::vector<std::string> search_words(std::string_view query) {
  const std::u32string text = io::decode_utf8_lossy(lower_case(query));
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : text) {
    if (!io::is_unicode_whitespace(c)) {
      word.push_back(c);
      continue;
    }
    if (!word.empty()) words.push_back(io::encode_utf8(word));
    word.clear();
  }
  if (!word.empty()) words.push_back(io::encode_utf8(word));
  return words;
}

std::vector<const LibraryEntry*> search_matches(const std::vector<LibraryEntry>& entries,
                                                const std::vector<std::string>& words) {
  std::vector<const LibraryEntry*> hits;
  if (words.empty()) return hits;
  for (const LibraryEntry& entry : entries) {
    const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
      return entry.key.find(word) != std::string::npos;
    });
    if (!all) continue;
    hits.push_back(&entry);
    if (hits.size() == kMaxSearchHits) break;
  }
  return hits;
}

json search_reply(const AppState& state, std::string_view query) {
  const std::vector<std::string> words = search_words(query);
  const std::lock_guard lock(state.library.mutex);
  json hits = json::array();
  for (const LibraryEntry* entry : search_matches(state.library.entries, words)) {
    hits.push_back(name_path_entry(shown(entry->path.filename()), entry->path));
  }
  return json{{"hits", std::move(hits)}, {"ready", state.library.ready.load()}};
}

}  // namespace tessarine::server
