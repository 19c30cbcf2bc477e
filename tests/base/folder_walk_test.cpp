// The bounded folder walk on real trees: ladders and loops of links, the
// depth bound, the order, the stop, and the removal of a tree deeper than a
// path can name.
#include "base/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/deep_tree.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::base {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Records what a walk does; enters every folder it is shown.
class Recorder : public WalkVisitor {
 public:
  void enter(const WalkLevel& folder) override {
    entered.push_back(folder.path());
    events.push_back("enter " + folder.name());
    deepest = std::max(deepest, folder.depth());
  }
  Step visit(const WalkEntry& entry) override {
    events.push_back("visit " + entry.name());
    if (!entry.is_folder()) files.push_back(entry.path());
    return Step::Enter;
  }
  void passed_over(const WalkEntry& entry, PassedOver why) override {
    passed.emplace_back(entry.path(), why);
  }
  std::vector<fs::path> entered;
  std::vector<fs::path> files;
  std::vector<std::string> events;
  std::vector<std::pair<fs::path, PassedOver>> passed;
  std::size_t deepest = 0;
};

class FolderWalkTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch_;
  fs::path root_ = fs::canonical(scratch_.path());
};

// Folders n0 … n30, each holding two links a and b to the next: no loop, but
// 2^30 ways down. Following links, each folder is entered once and every
// second way is named.
TEST_F(FolderWalkTest, ALadderOfLinksIsWalkedOnceAFolder) {
  constexpr int kRungs = 30;
  for (int rung = 0; rung <= kRungs; ++rung) {
    const fs::path folder = root_ / ("n" + std::to_string(rung));
    fs::create_directories(folder);
    touch(folder / "t.flac");
    if (rung == kRungs) continue;
    const fs::path next = root_ / ("n" + std::to_string(rung + 1));
    fs::create_directory_symlink(next, folder / "a");
    fs::create_directory_symlink(next, folder / "b");
  }
  Recorder recorder;
  const Folder top = Folder::open(root_ / "n0");
  EXPECT_EQ(walk_folder(top, WalkOptions{.links = WalkLinks::Follow, .order = WalkOrder::ByName},
                        recorder),
            WalkEnd::Finished);
  EXPECT_EQ(recorder.entered.size(), std::size_t{kRungs} + 1);
  EXPECT_EQ(recorder.files.size(), std::size_t{kRungs} + 1);
  ASSERT_EQ(recorder.passed.size(), std::size_t{kRungs});
  // The last way passed over is the first rung's second link.
  EXPECT_EQ(recorder.passed.back(), std::pair(root_ / "n0" / "b", PassedOver::Entered));
  EXPECT_EQ(recorder.deepest, std::size_t{kRungs});

  // Staying off links, the ladder is not climbed at all.
  Recorder staying;
  walk_folder(top, WalkOptions{}, staying);
  EXPECT_EQ(staying.entered, std::vector<fs::path>{root_ / "n0"});
  EXPECT_EQ(staying.files.size(), 3u);  // t.flac and the two links themselves
}

TEST_F(FolderWalkTest, ALoopIsNamedAsSuchAndTheWalkGoesOn) {
  touch(root_ / "up" / "inner" / "b.flac");
  fs::create_directory_symlink("..", root_ / "up" / "inner" / "back");
  Recorder recorder;
  walk_folder(Folder::open(root_ / "up"), WalkOptions{.links = WalkLinks::Follow}, recorder);
  ASSERT_EQ(recorder.passed.size(), 1u);
  EXPECT_EQ(recorder.passed[0], std::pair(root_ / "up" / "inner" / "back", PassedOver::OnPath));
  const test::Language english(true);
  EXPECT_EQ(passed_over_note(PassedOver::OnPath, root_ / "x"),
            "folder loop skipped: " + (root_ / "x").string());
  EXPECT_EQ(passed_over_note(PassedOver::Entered, root_ / "x"),
            "folder already walked on another way, skipped: " + (root_ / "x").string());
}

TEST_F(FolderWalkTest, TheDepthIsBoundedWithAClearMessage) {
  test::make_chain(root_, 12, "d", "bottom.flac", "x");
  Recorder recorder;
  walk_folder(Folder::open(root_), WalkOptions{.max_depth = 5}, recorder);
  EXPECT_EQ(recorder.deepest, 5u);
  ASSERT_EQ(recorder.passed.size(), 1u);
  EXPECT_EQ(recorder.passed[0].second, PassedOver::TooDeep);
  EXPECT_EQ(recorder.passed[0].first, root_ / "d/d/d/d/d/d");
  const test::Language english(true);
  EXPECT_EQ(too_deep_error(root_ / "x", 5).short_text(),
            "folder nested too deeply (more than 5 levels): " + (root_ / "x").string());
  test::remove_chain(root_, "d");
}

// All entries of a folder are visited before the first of its sub-folders is
// entered; ByName visits in byte order.
TEST_F(FolderWalkTest, EntriesComeBeforeTheirSubfolders) {
  touch(root_ / "b" / "inner.flac");
  touch(root_ / "a" / "x.flac");
  touch(root_ / "c.flac");
  Recorder recorder;
  walk_folder(Folder::open(root_), WalkOptions{.order = WalkOrder::ByName}, recorder);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"enter ", "visit a", "visit b", "visit c.flac", "enter a",
                                      "visit x.flac", "enter b", "visit inner.flac"}));
}

TEST_F(FolderWalkTest, AStopEndsTheWalk) {
  for (int i = 0; i < 5; ++i) touch(root_ / ("f" + std::to_string(i)) / "x.flac");
  Recorder recorder;
  int asked = 0;
  const WalkOptions options{.stop = [&] { return ++asked > 2; }};
  EXPECT_EQ(walk_folder(Folder::open(root_), options, recorder), WalkEnd::Stopped);
  EXPECT_EQ(recorder.entered.size(), 3u);  // the root and two folders
}

TEST(HiddenNames, BeginWithADotAndAreValidText) {
  EXPECT_TRUE(is_hidden_name(".git"));
  EXPECT_TRUE(is_hidden_name(".01.flac.kopie"));
  EXPECT_FALSE(is_hidden_name("@Live"));
  EXPECT_FALSE(is_hidden_name("#recycle"));
  EXPECT_FALSE(is_hidden_name("a.flac"));
  EXPECT_FALSE(is_hidden_name(""));
  EXPECT_FALSE(is_hidden_name(".\xff"));  // not text: never hidden
}

// 1 000 levels of 200-byte names: a path of 200 KB, far past PATH_MAX. The
// removal holds a name and a descriptor a level, never a path.
TEST_F(FolderWalkTest, ATreeDeeperThanAPathIsRemoved) {
  constexpr std::size_t kLevels = 1000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kLevels + 64) {
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  }
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string name(200, 'n');
  fs::create_directories(root_ / "out");
  test::make_chain(root_ / "out", kLevels, name, "01.part", "fLaC");
  ASSERT_EQ(test::chain_depth(root_ / "out", name), kLevels);
  Folder::open(root_ / "out").remove_tree(name);
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tessarine::base
