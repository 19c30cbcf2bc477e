/*
 * Tests the folder-name search and the library scan that fills its index. The search tests fill an
 * AppState by hand with LibraryEntry values whose name is lower-cased, then call search_reply
 * directly. The Scan fixture builds a real tree in a scratch folder and either runs
 * library_scan_thread on the test's own thread or starts it through start_library_scan. A scan
 * writes its results only while its generation number still equals the state's, and the
 * superseding tests depend on that rule.
 */
#include "server/library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/text.h"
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

// Builds the entry the way the index keys it: the folder's own name lower-cased with lower_case,
// next to the path unchanged.
void add_entry(AppState& state, const fs::path& path) {
  state.library.entries.push_back(LibraryEntry{lower_case(path.filename().native()), path});
}

TEST(Search, WordsInAnyOrderWithinOneFolderName) {
  AppState state;
  add_entry(state, "/m/Abbey Road (Remastered)");
  add_entry(state, "/m/Road/Abbey");
  add_entry(state, "/m/die ärzte");
  add_entry(state, "/m/İstanbul");
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  };
  // Every word of the query must occur within one entry's own name, in any order. Hits keep the
  // index order, and an empty or blank query gives no hits.
  const Case cases[] = {
      {"road abbey", {"Abbey Road (Remastered)"}},
      {"abbey road", {"Abbey Road (Remastered)"}},  // never Road/Abbey: one folder's own name
      {"ÄRZTE", {"die ärzte"}},
      {"  DIE\u3000 ärz ", {"die ärzte"}},  // any Unicode white space separates words
      {"İST", {"İstanbul"}},
      {"abbey", {"Abbey Road (Remastered)", "Abbey"}},
      {"", {}},
      {" \t ", {}},
      {"zzz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hit_names(search_reply(state, c.query)), c.hits) << c.query;
  // Before the scan is ready the reply still has the same shape: an empty "hits" and "ready" set
  // to false. Setting ready changes only that flag.
  const json reply = search_reply(state, "  ");
  EXPECT_EQ(reply.dump(), R"({"hits":[],"ready":false})");
  state.library.ready = true;
  EXPECT_EQ(search_reply(state, "ärzte").dump(),
            R"({"hits":[{"name":"die ärzte","path":"/m/die ärzte"}],"ready":true})");
}

// All 100 entries match "live", but only the first 60 are returned, taken from the front of the
// index.
TEST(Search, StopsAtSixtyHitsInIndexOrder) {
  AppState state;
  for (int i = 0; i < 100; ++i) add_entry(state, "/m/Live " + std::to_string(i));
  const std::vector<std::string> names = hit_names(search_reply(state, "live"));
  ASSERT_EQ(names.size(), 60u);
  EXPECT_EQ(names.front(), "Live 0");
  EXPECT_EQ(names.back(), "Live 59");
}

// The tree has nine nested levels, a hidden dot folder, a "#recycle" folder, an album with one
// file, and a link from inside the album back to the music root. The libraries list names a
// missing folder first, and the scan has to pass over it.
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
  std::vector<std::string> all_names() {
    std::vector<std::string> names;
    const std::lock_guard lock(state_->library.mutex);
    for (const LibraryEntry& entry : state_->library.entries) names.push_back(entry.path.filename());
    return names;
  }
  test::ScratchFolder scratch_;
  fs::path music_;
  SharedState state_;
};

// The state's generation and the thread's both equal 1, so this scan counts. It should index 8
// names: level1 to level7 under the seven-level limit, plus Abbey Road. The hidden folder, the
// "#recycle" folder, the file and the loop link are all skipped.
TEST_F(Scan, IndexesSevenLevelsOfVisibleFoldersAndSkipsCycles) {
  state_->library.generation = 1;
  library_scan_thread(*state_, 1);
  EXPECT_TRUE(state_->library.ready);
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
  ASSERT_FALSE(state_->log.empty());
  EXPECT_EQ(state_->log.back(), "Suche bereit: 8 Ordner");
}

// The thread runs with generation 1 while the state is already at 2. It therefore writes nothing:
// no entries, ready stays false, and no log line.
TEST_F(Scan, SupersededScanLeavesTheIndexAndReadyAlone) {
  state_->library.generation = 2;
  library_scan_thread(*state_, 1);
  EXPECT_TRUE(all_names().empty());
  EXPECT_FALSE(state_->library.ready);
  EXPECT_TRUE(state_->log.empty());
}

TEST_F(Scan, StartedScanEmptiesTheIndexAndBecomesReady) {
  add_entry(*state_, "/old/Stale");
  state_->library.ready = true;
  // Starting a scan clears the old index at once, before the scan thread has finished.
  start_library_scan(state_);
  // Right after the start the old entries are gone.
  EXPECT_TRUE(hit_names(search_reply(*state_, "stale")).empty());
  test::finishes_within(std::chrono::seconds(30), "library scan", [&] {
    while (!state_->library.ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(search_reply(*state_, "abbey road")["ready"], true);
  EXPECT_EQ(hit_names(search_reply(*state_, "abbey road")), (std::vector<std::string>{"Abbey Road"}));

  // Two scans started back to back: only the newer one fills the index.
  start_library_scan(state_);
  start_library_scan(state_);
  // Three starts, each adding one to the generation, leave it at 3. Only the newest scan fills the
  // index, so it ends with the same 8 names and no doubles from the superseded scan.
  EXPECT_EQ(state_->library.generation, 3u);
  test::finishes_within(std::chrono::seconds(30), "second library scan", [&] {
    while (!state_->library.ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(all_names().size(), 8u);
}

}  // namespace
}  // namespace tessarine::server
