#include "server/library/library.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/assert.h"
#include "base/messages.h"
#include "io/utf8.h"
#include "server/library/entry_rules.h"
#include "server/library/guard.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ScanWalk {
  AppState& state;
  std::uint64_t generation;
  std::vector<LibraryEntry> pending;
  std::vector<FileId> chain;  // the folders from the music folder down to the current one
  std::size_t published = 0;  // entries this scan has moved into the index

  void scan(const fs::path& folder, int depth) {
    if (depth >= kScanDepth || !state.library.is_current(generation)) return;
    std::error_code error;
    FolderReader reader(folder, error);
    if (error) return;
    std::vector<std::pair<fs::path, FileId>> subfolders;
    while (std::optional<FolderEntry> entry = reader.next()) {
      if (is_skipped_name(entry->name) || !is_dir_follow(*entry)) continue;
      const std::optional<FileId> id = file_id(entry->path);
      if (!id || std::find(chain.begin(), chain.end(), *id) != chain.end()) continue;
      pending.push_back(LibraryEntry{search_key(entry->name), entry->path});
      subfolders.emplace_back(std::move(entry->path), *id);
    }
    // Batches grow with the index, so a large library takes few snapshots.
    if (pending.size() >= std::max(kScanBatch, published / 4)) {
      if (const auto size = state.library.publish(generation, std::move(pending), false)) {
        published = *size;
      }
      pending.clear();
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
  // Ready is published with the last batch after the generation check, so a
  // scan superseded at this moment cannot mark the newer scan's index ready.
  const std::optional<std::size_t> count =
      state.library.publish(generation, std::move(walk.pending), true);
  if (!count) return;
  log_line(state, base::tr("Suche bereit: {} Ordner", "Search ready: {} folders", *count));
}

void start_library_scan(const SharedState& state) {
  const std::uint64_t generation = state->library.restart();
  // The freed index goes back to the system: a large one would otherwise
  // stay in the allocator's free lists after every new setup. (An index that
  // a search still walks is freed when the search drops it.)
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

std::string search_key(std::string_view text) {
  static constexpr std::string_view kFinalSigma = "\u03C2";
  static constexpr std::string_view kSigma = "\u03C3";
  std::string key = lower_case(text);
  for (std::size_t at = key.find(kFinalSigma); at != std::string::npos;
       at = key.find(kFinalSigma, at + kSigma.size())) {
    key.replace(at, kFinalSigma.size(), kSigma);
  }
  return key;
}

std::vector<std::string> search_words(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    std::size_t cut = kMaxQueryBytes;
    // Not inside a character: back off over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0u) == 0x80u) --cut;
    query = query.substr(0, cut);
  }
  const std::u32string text = io::decode_utf8_lossy(search_key(query));
  std::vector<std::string> words;
  std::u32string word;
  const auto take = [&] {
    if (word.empty()) return;
    std::string encoded = io::encode_utf8(word);
    word.clear();
    if (std::find(words.begin(), words.end(), encoded) == words.end()) {
      words.push_back(std::move(encoded));
    }
  };
  for (char32_t c : text) {
    if (words.size() == kMaxSearchWords) break;
    if (io::is_unicode_whitespace(c)) {
      take();
    } else {
      word.push_back(c);
    }
  }
  if (words.size() < kMaxSearchWords) take();
  return words;
}

std::vector<const LibraryEntry*> search_matches(const LibrarySnapshot& index,
                                                const std::vector<std::string>& words) {
  std::vector<const LibraryEntry*> hits;
  if (words.empty()) return hits;
  index.for_each([&](const LibraryEntry& entry) {
    const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
      return entry.key.find(word) != std::string::npos;
    });
    if (all) hits.push_back(&entry);
    return hits.size() < kMaxSearchHits;
  });
  return hits;
}

json search_reply(const AppState& state, std::string_view query) {
  const std::vector<std::string> words = search_words(query);
  // Held for the walk: a rescan meanwhile swaps in a new index and leaves
  // this one whole.
  const std::shared_ptr<const LibrarySnapshot> index = state.library.snapshot();
  json hits = json::array();
  for (const LibraryEntry* entry : search_matches(*index, words)) {
    hits.push_back(name_path_entry(shown(entry->path.filename()), entry->path));
  }
  return json{{"hits", std::move(hits)}, {"ready", index->ready}};
}

}  // namespace tessarine::server
