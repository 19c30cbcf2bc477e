#include "server/library/library.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/assert.h"
#include "base/folder.h"
#include "base/folder_walk.h"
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

// Folders reached again on another way that a scan names in its log line.
constexpr std::size_t kNamedRepeats = 3;

// One scan's walks: links followed, each folder entered once a music folder,
// levels 1 to kScanDepth indexed and levels 0 to kScanDepth - 1 listed.
class ScanWalk : public base::WalkVisitor {
 public:
  ScanWalk(AppState& state, std::uint64_t generation) : state_(state), generation_(generation) {}

  void enter(const base::WalkLevel& /*folder*/) override {
    // The listing before this folder is whole. Batches grow with the index,
    // so a large library takes few snapshots.
    if (pending_.size() >= std::max(kScanBatch, published_ / 4)) {
      if (const auto size = state_.library.publish(generation_, std::move(pending_), false)) {
        published_ = *size;
      }
      pending_.clear();
    }
  }

  base::Step visit(const base::WalkEntry& entry) override {
    if (is_skipped_name(entry.name()) || !entry.is_folder()) return base::Step::Pass;
    // A link back to a folder on its own path (a cycle) is left out.
    if (entry.listed_type() != base::ListedType::Folder &&
        entry.seen() == base::PassedOver::OnPath) {
      return base::Step::Pass;
    }
    pending_.push_back(LibraryEntry{search_key(entry.name()), entry.path()});
    return base::Step::Enter;
  }

  void passed_over(const base::WalkEntry& entry, base::PassedOver why) override {
    // Below the depth bound is where the index ends; a folder reached again
    // is indexed under this name too but walked only once.
    if (why != base::PassedOver::Entered) return;
    if (++repeats_ <= kNamedRepeats) repeat_names_.push_back(shown(entry.path()));
  }

  // Moves the rest into the index and marks it ready: the count of entries,
  // or nothing when a newer scan has taken over.
  std::optional<std::size_t> finish() {
    return state_.library.publish(generation_, std::move(pending_), true);
  }

  std::uint64_t repeats() const { return repeats_; }
  const std::vector<std::string>& repeat_names() const { return repeat_names_; }

 private:
  AppState& state_;
  std::uint64_t generation_;
  std::vector<LibraryEntry> pending_;
  std::size_t published_ = 0;  // entries this scan has moved into the index
  std::uint64_t repeats_ = 0;
  std::vector<std::string> repeat_names_;
};

}  // namespace

void library_scan_thread(AppState& state, std::uint64_t generation) {
  ScanWalk walk(state, generation);
  const base::WalkOptions options{
      .links = base::WalkLinks::Follow,
      .max_depth = std::size_t{kScanDepth - 1},
      .stop = [&state, generation] { return !state.library.is_current(generation); }};
  for (const fs::path& folder : setup_libraries(state)) {
    if (!state.library.is_current(generation)) break;
    std::error_code error;
    const std::optional<base::Folder> top = base::Folder::open(folder, error);
    if (!top) continue;
    base::walk_folder(*top, options, walk);
  }
  // Ready is published with the last batch after the generation check, so a
  // scan superseded at this moment cannot mark the newer scan's index ready.
  const std::optional<std::size_t> count = walk.finish();
  // The walks' listings and their record of entered folders go back to the
  // system rather than stay with this thread's arena.
  ::malloc_trim(0);
  if (!count) return;
  log_line(state, base::tr("Suche bereit: {} Ordner", "Search ready: {} folders", *count));
  if (walk.repeats() > 0) {
    log_line(state, base::tr("Suche: {} Ordner auf einem zweiten Weg erreicht und nur einmal "
                             "durchsucht, z. B. {}",
                             "Search: {} folders reached on a second way and walked once only, "
                             "e.g. {}",
                             walk.repeats(), fmt::join(walk.repeat_names(), ", ")));
  }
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
