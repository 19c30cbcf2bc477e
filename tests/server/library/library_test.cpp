#include "server/library/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/state/text.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> hit_names(const json& reply) {
  std::vector<std::string> names;
  for (const json& hit : reply["hits"]) names.push_back(hit["name"].get<std::string>());
  return names;
}

// Publishes one entry, keyed as the scan keys it, into the current scan.
void add_entry(AppState& state, const fs::path& path) {
  state.library.publish(state.library.generation(),
                        {LibraryEntry{search_key(path.filename().native()), path}}, false);
}

void mark_ready(AppState& state) { state.library.publish(state.library.generation(), {}, true); }

std::vector<std::string> names_in(const LibrarySnapshot& index) {
  std::vector<std::string> names;
  index.for_each([&](const LibraryEntry& entry) {
    names.push_back(entry.path.filename());
    return true;
  });
  return names;
}

TEST(Search, WordsInAnyOrderWithinOneFolderName) {
  AppState state;
  add_entry(state, "/m/Abbey Road (Remastered)");
  add_entry(state, "/m/Road/Abbey");
  add_entry(state, "/m/die ärzte");
  add_entry(state, "/m/İstanbul");
  add_entry(state, "/m/ΟΔΟΣ");
  add_entry(state, "/m/ΟΔΟΣΗΜΑΝΣΗ");
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"road abbey", {"Abbey Road (Remastered)"}},
      {"abbey road", {"Abbey Road (Remastered)"}},  // never Road/Abbey: one folder's own name
      {"ÄRZTE", {"die ärzte"}},
      {"  DIE\u3000 ärz ", {"die ärzte"}},  // any Unicode white space separates words
      {"İST", {"İstanbul"}},
      // The final sigma of a lower-cased word (ς) is the same letter as σ.
      {"ΟΔΟΣ", {"ΟΔΟΣ", "ΟΔΟΣΗΜΑΝΣΗ"}},
      {"οδοσ", {"ΟΔΟΣ", "ΟΔΟΣΗΜΑΝΣΗ"}},
      {"abbey", {"Abbey Road (Remastered)", "Abbey"}},
      {"", {}},
      {" \t ", {}},
      {"zzz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_names(search_reply(state, c.query)), c.hits) << c.query;
  const json reply = search_reply(state, "  ");
  EXPECT_EQ(reply.dump(), R"({"hits":[],"ready":false})");
  mark_ready(state);
  EXPECT_EQ(search_reply(state, "ärzte").dump(),
            R"({"hits":[{"name":"die ärzte","path":"/m/die ärzte"}],"ready":true})");
}

TEST(Search, StopsAtSixtyHitsInIndexOrder) {
  AppState state;
  for (int i = 0; i < 100; ++i) add_entry(state, "/m/Live " + std::to_string(i));
  const std::vector<std::string> names = hit_names(search_reply(state, "live"));
  ASSERT_EQ(names.size(), 60u);
  EXPECT_EQ(names.front(), "Live 0");
  EXPECT_EQ(names.back(), "Live 59");
}

// A search cannot be made to walk without end: the query is cut at
// kMaxQueryBytes and only its first kMaxSearchWords distinct words count.
TEST(Search, QueryLengthAndWordsAreCapped) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
  const std::vector<std::string> words = search_words(many);
  ASSERT_EQ(words.size(), kMaxSearchWords);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_EQ(words.back(), "w31");
  std::string repeated;
  for (int i = 0; i < 300; ++i) repeated += "Ab ";
  EXPECT_EQ(search_words(repeated + "cd"), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(search_words(std::string(3000, 'x')),
            (std::vector<std::string>{std::string(kMaxQueryBytes, 'x')}));
  // Cut at a character boundary, never inside "ä" (two bytes).
  std::string umlauts = "x";
  for (int i = 0; i < 1000; ++i) umlauts += "ä";
  const std::vector<std::string> cut = search_words(umlauts);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut.front().size(), kMaxQueryBytes - 1);
  EXPECT_EQ(cut.front().find("\xEF\xBF\xBD"), std::string::npos);
}

// A search walks a snapshot: a rescan that starts meanwhile empties the index
// for later searches and leaves the walked snapshot whole.
TEST(Search, ASearchWalksASnapshotThatARescanLeavesWhole) {
  AppState state;
  state.library.restart();
  add_entry(state, "/m/Abbey Road");
  add_entry(state, "/m/Abbey");
  const std::shared_ptr<const LibrarySnapshot> walked = state.library.snapshot();
  const std::uint64_t rescan = state.library.restart();
  EXPECT_TRUE(hit_names(search_reply(state, "abbey")).empty());
  state.library.publish(rescan, {LibraryEntry{"new", "/m/New"}}, true);
  EXPECT_EQ(names_in(*walked), (std::vector<std::string>{"Abbey Road", "Abbey"}));
  EXPECT_EQ(walked->size, 2u);
  EXPECT_FALSE(walked->ready);
  EXPECT_EQ(names_in(*state.library.snapshot()), (std::vector<std::string>{"New"}));
  EXPECT_TRUE(state.library.ready());
  // A batch of the older scan no longer lands.
  EXPECT_FALSE(state.library.publish(rescan - 1, {LibraryEntry{"old", "/m/Old"}}, true));
}

// Searches and rescans on threads of their own all finish, each search seeing
// either an empty index or a whole batch.
TEST(Search, SearchesAndRescansRunSideBySide) {
  AppState state;
  std::atomic<bool> odd_reply{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::size_t hits = search_reply(state, "live")["hits"].size();
        if (hits != 0 && hits != 50) odd_reply = true;
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    const std::uint64_t generation = state.library.restart();
    std::vector<LibraryEntry> batch;
    for (int i = 0; i < 50; ++i) batch.push_back({"live " + std::to_string(i), "/m/Live"});
    state.library.publish(generation, std::move(batch), true);
  }
  for (std::thread& searcher : searchers) searcher.join();
  EXPECT_FALSE(odd_reply);
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = fs::canonical(scratch_.path()) / "music";
    fs::path deep = music_;
    for (int level = 1; level <= 9; ++level) {
      deep /= "level" + std::to_string(level);
      fs::create_directories(deep);
    }
    fs::create_directories(music_ / ".hidden" / "Hidden Album");
    fs::create_directories(music_ / "#recycle" / "Deleted Album");
    fs::create_directories(music_ / "Abbey Road");
    test::make_file(music_ / "Abbey Road" / "Abbey Road Track.flac", 10);
    // A link back to an ancestor would otherwise be walked to the depth limit.
    fs::create_directory_symlink(music_, music_ / "Abbey Road" / "loop");
    state_ = test::storage_state({music_ / "missing", music_});
  }
  std::vector<std::string> all_names() { return names_in(*state_->library.snapshot()); }
  test::ScratchFolder scratch_;
  fs::path music_;
  SharedState state_;
};

TEST_F(Scan, IndexesSevenLevelsOfVisibleFoldersAndSkipsCycles) {
  library_scan_thread(*state_, state_->library.restart());
  EXPECT_TRUE(state_->library.ready());
  const std::vector<std::string> names = all_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "level7"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "level8"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "loop"), 0);
  EXPECT_EQ(names.size(), 8u);  // level1..level7 and Abbey Road
  EXPECT_EQ(hit_names(search_reply(*state_, "level7")), (std::vector<std::string>{"level7"}));
  EXPECT_TRUE(hit_names(search_reply(*state_, "level8")).empty());
  EXPECT_TRUE(hit_names(search_reply(*state_, "hidden")).empty());
  EXPECT_TRUE(hit_names(search_reply(*state_, "deleted")).empty());
  EXPECT_TRUE(hit_names(search_reply(*state_, "track")).empty());  // files are never hits
  ASSERT_FALSE(state_->log.lines().empty());
  EXPECT_EQ(state_->log.lines().back(), "Suche bereit: 8 Ordner");
}

TEST_F(Scan, SupersededScanLeavesTheIndexAndReadyAlone) {
  const std::uint64_t first = state_->library.restart();
  state_->library.restart();
  library_scan_thread(*state_, first);
  EXPECT_TRUE(all_names().empty());
  EXPECT_FALSE(state_->library.ready());
  EXPECT_TRUE(state_->log.lines().empty());
}

TEST_F(Scan, StartedScanEmptiesTheIndexAndBecomesReady) {
  add_entry(*state_, "/old/Stale");
  mark_ready(*state_);
  start_library_scan(state_);
  // Right after the start the old entries are gone.
  EXPECT_TRUE(hit_names(search_reply(*state_, "stale")).empty());
  test::finishes_within(std::chrono::seconds(30), "library scan", [&] {
    while (!state_->library.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(search_reply(*state_, "abbey road")["ready"], true);
  EXPECT_EQ(hit_names(search_reply(*state_, "abbey road")), (std::vector<std::string>{"Abbey Road"}));

  // Two scans started back to back: only the newer one fills the index.
  start_library_scan(state_);
  start_library_scan(state_);
  EXPECT_EQ(state_->library.generation(), 3u);
  test::finishes_within(std::chrono::seconds(30), "second library scan", [&] {
    while (!state_->library.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(all_names().size(), 8u);
}

}  // namespace
}  // namespace tessarine::server
