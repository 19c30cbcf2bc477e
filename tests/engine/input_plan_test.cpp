/*
 * Tests the planner that turns input files and folders into source-to-destination pairs under an
 * output folder, and the path helpers it relies on. InputPlanTest builds real files in a scratch
 * folder and calls plan_outputs through plan(). The tests then compare the jobs, extras,
 * repeated-folder and looped-folder lists with expected pairs. Several tests change the working
 * folder to check relative inputs, so SetUp and TearDown save and restore it. Errors are checked
 * by the short text of base::Error, with a Language object choosing the message language.
 */
#include "engine/input_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "engine/path_order.h"
#include "support/language.h"
#include "support/scratch_folder.h"
#include "support/time_bound.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;

using test::Language;

// A fresh folder per test, removed afterwards; the working folder is restored.
class InputPlanTest : public ::testing::Test {
 protected:
  // Saving the working folder here matters because tests that call fs::current_path would
  // otherwise leave later tests resolving relative names from a folder that may no longer exist.
  void SetUp() override { saved_cwd_ = fs::current_path(); }
  void TearDown() override { fs::current_path(saved_cwd_); }

  // Creates an empty file (and its folders) below the test folder.
  fs::path touch(const fs::path& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file exists on disk before
    // its path is returned.
    std::ofstream(path).put('x');
    return path;
  }

  // "/out" need not exist: expected destinations are built only by joining names onto it, and Flac
  // is the default, so most expected destinations end in .flac.
  OutputPlan plan(std::vector<fs::path> inputs, Format format = Format::Flac) {
    Settings settings;
    settings.format = format;
    return plan_outputs(inputs, out(), settings);
  }

  // Returning "(no error)" makes an unexpected success fail the caller's EXPECT_EQ with a readable
  // value instead of throwing out of the test.
  std::string plan_error(std::vector<fs::path> inputs) {
    try {
      plan(std::move(inputs));
    } catch (const base::Error& e) {
      return e.short_text();
    }
    return "(no error)";
  }

  fs::path out() const { return "/out"; }
  const fs::path& root() const { return root_; }

 private:
  test::ScratchFolder scratch_;
  // Initialising root_ from scratch_ relies on scratch_ being declared first, since members
  // initialise in declaration order.
  fs::path root_ = scratch_.path();
  fs::path saved_cwd_;
};

// Gives a braced list the concrete std::vector<PathPair> type, so EXPECT_EQ can compare it against
// a plan's jobs or extras.
std::vector<PathPair> pairs(std::initializer_list<PathPair> list) { return list; }

TEST(PathOrder, ComponentsAndComparisons) {
  using V = std::vector<std::string>;
  // Empty and "." parts are dropped except a leading "."; any number of leading slashes collapses
  // to the single root component "/".
  EXPECT_EQ(path_components("a//b/./c/"), (V{"a", "b", "c"}));
  EXPECT_EQ(path_components("./a"), (V{".", "a"}));
  EXPECT_EQ(path_components("/tmp/"), (V{"/", "tmp"}));
  EXPECT_EQ(path_components("///"), (V{"/"}));
  EXPECT_EQ(path_components("//tmp//x"), (V{"/", "tmp", "x"}));
  EXPECT_TRUE(same_path("/", "///"));
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_TRUE(same_path("/tmp", "/tmp/"));
  EXPECT_FALSE(same_path("/tmp", "tmp"));
  // Order goes component by component. Byte-wise, "A-B/…" would sort first because '-' (0x2D) is
  // below '/' (0x2F), but "A" is a prefix of "A-B" and so comes first.
  EXPECT_TRUE(path_less("A/x.flac", "A-B/y.flac"));
  EXPECT_FALSE(path_less("A-B/y.flac", "A/x.flac"));
  // 'B' is 0x42 and 'a' is 0x61, so upper-case names sort before lower-case ones.
  EXPECT_TRUE(path_less("B/x", "a/x"));  // bytes, not letters
  EXPECT_TRUE(path_less("a", "a/b"));
  EXPECT_TRUE(path_starts_with("/mnt/ram/x", "/mnt/ram/"));
  // Prefixes match whole components only: "ramdisk" is not "ram".
  EXPECT_FALSE(path_starts_with("/mnt/ramdisk", "/mnt/ram"));
}

TEST(HasExtension, Table) {
  struct Case {
    const char* path;
    bool audio;
  };
  // The extension is taken after the last dot of the final component and compared without regard
  // to case. Trailing "/" or "/." is ignored, but ".." leaves no file name. A lone leading dot
  // belongs to the name, so ".flac" has no extension while "..flac" has one. Names whose extension
  // holds bytes beyond ASCII never match.
  const Case cases[] = {
      {"a.flac", true},
      {"dir/Track.FLAC", true},
      {"x.Wav", true},
      {"x.aif", true},
      {"x.AIFF", true},
      {"x.m4a", true},
      {"a.b.wav", true},
      {"..flac", true},
      {"a.flac/", true},
      {"a.flac/.", true},
      {".flac", false},
      {"a.fla", false},
      {"a.flacc", false},
      {"a", false},
      {"a.", false},
      {"dir.flac/..", false},
      {"/", false},
      {"", false},
      {"a.mp3", false},
      {"a.fl\xff"
       "ac",
       false},
      {"a.fla\xc3\xa7", false},
      {"a.\xef\xac\x82"
       "ac",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_extension(c.path, kPlanAudioExtensions), c.audio) << '"' << c.path << '"';
  }
  // An empty extension in the list still needs a dot, so "a." matches and "a" does not.
  const std::string_view empty[] = {""};
  EXPECT_TRUE(has_extension("a.", empty));
  EXPECT_FALSE(has_extension("a", empty));
  EXPECT_TRUE(has_extension("cover.JPG", kExtraExtensions));
  EXPECT_TRUE(has_extension("booklet.pdf", kExtraExtensions));
  EXPECT_FALSE(has_extension("notes.txt", kExtraExtensions));
}

TEST(SourceFolder, Table) {
  struct Case {
    const char* source;
    const char* folder;
  };
  // The folder is the lexically normalised parent. A bare name gives "." rather than an empty
  // path, and "/" has no parent, which gives an empty path.
  const Case cases[] = {
      {"01.flac", "."},        {"./01.flac", "."}, {"/music/Album/01.flac", "/music/Album"},
      {"a/./b/x.flac", "a/b"}, {"/01.flac", "/"},  {"/", ""},
      {"../01.flac", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_folder(c.source), fs::path(c.folder)) << c.source;
  }
}

// The tree is headed by the input folder's own name, "Album". Jobs take the .dsf extension, extras
// keep their name and case, and notes.txt is neither audio nor extra, so it is dropped.
TEST_F(InputPlanTest, FolderRebuildsTheTree) {
  const fs::path track = touch("music/Album/CD1/01.flac");
  const fs::path cover = touch("music/Album/CD1/cover.JPG");
  touch("music/Album/notes.txt");
  const OutputPlan result = plan({root() / "music/Album"}, Format::Dsf);
  EXPECT_EQ(result.jobs, pairs({{track, "/out/Album/CD1/01.dsf"}}));
  EXPECT_EQ(result.extras, pairs({{cover, "/out/Album/CD1/cover.JPG"}}));
}

TEST_F(InputPlanTest, SingleFileLandsWhereItsFolderWould) {
  const fs::path track = touch("music/Album/01.flac");
  // A file named alone lands under its folder's name, exactly as when that folder is the input.
  EXPECT_EQ(plan({track}).jobs, pairs({{track, "/out/Album/01.flac"}}));
  EXPECT_EQ(plan({root() / "music/Album"}).jobs, pairs({{track, "/out/Album/01.flac"}}));
  // The source keeps its "./" spelling, while the destination is normalised.
  EXPECT_EQ(plan({root() / "music/Album/./01.flac"}, Format::Wav).jobs,
            pairs({{root() / "music/Album/./01.flac", "/out/Album/01.wav"}}));
}

TEST_F(InputPlanTest, BareFileNameHasTheCurrentFolder) {
  touch("music/Album/01.flac");
  fs::current_path(root() / "music/Album");
  // Its folder is ".", which has no name of its own: the file goes to the top.
  EXPECT_EQ(source_folder("01.flac"), fs::path("."));
  EXPECT_TRUE(fs::is_directory(source_folder("01.flac")));
  // The folder "." contributes no name, so the file goes straight under /out.
  EXPECT_EQ(plan({"01.flac"}, Format::Dsf).jobs, pairs({{"01.flac", "/out/01.dsf"}}));
  EXPECT_EQ(plan({"./01.flac"}).jobs, pairs({{"./01.flac", "/out/01.flac"}}));
  fs::current_path(root() / "music/Album/..");
  // Here the relative path's parent normalises to "../music/Album", whose last name "Album" heads
  // the destination.
  EXPECT_EQ(plan({"../music/Album/01.flac"}).jobs,
            pairs({{"../music/Album/01.flac", "/out/Album/01.flac"}}));
}

TEST_F(InputPlanTest, SingleFileIsAlwaysAJob) {
  const fs::path song = touch("music/Other/song.mp3");
  // song.mp3 is not a planned audio extension, yet a file named directly is always a job; walking
  // its folder skips it.
  EXPECT_EQ(plan({song}).jobs, pairs({{song, "/out/Other/song.flac"}}));
  EXPECT_TRUE(plan({root() / "music/Other"}).jobs.empty());
}

TEST_F(InputPlanTest, HiddenNamesAreNotWalked) {
  const fs::path track = touch("A/Track.FLAC");
  touch("A/.flac");
  touch("A/.hidden/x.flac");
  touch("A/.cover.jpg");
  // A name starting with "." that is not valid UTF-8 is not hidden.
  const fs::path odd = touch("A/.\xff.wav");
  // ".flac", the ".hidden" folder and ".cover.jpg" are skipped. The odd name sorts first because
  // '.' (0x2E) is below 'T' (0x54).
  const OutputPlan result = plan({root() / "A"}, Format::Dsf);
  EXPECT_EQ(result.jobs, pairs({{odd, "/out/A/.\xff.dsf"}, {track, "/out/A/Track.dsf"}}));
  EXPECT_TRUE(result.extras.empty());
}

TEST(InputPlanNames, HiddenNames) {
  EXPECT_TRUE(is_hidden_name(".flac"));
  EXPECT_TRUE(is_hidden_name(".hidden"));
  // "." counts as hidden, while the empty name does not.
  EXPECT_TRUE(is_hidden_name("."));
  EXPECT_FALSE(is_hidden_name("Track.flac"));
  EXPECT_FALSE(is_hidden_name(""));
  EXPECT_FALSE(is_hidden_name(".\xff.wav"));  // not valid UTF-8
}

TEST_F(InputPlanTest, PathOrderWithinAFolder) {
  const fs::path ab = touch("top/A-B/y.flac");
  const fs::path a = touch("top/A/x.flac");
  const fs::path lower = touch("top/a.flac");
  const fs::path upper = touch("top/B.flac");
  // Files and subfolders share one order: "A" < "A-B" by components, then "B.flac" < "a.flac" by
  // bytes.
  const OutputPlan result = plan({root() / "top"});
  EXPECT_EQ(result.jobs, pairs({{a, "/out/top/A/x.flac"},
                                {ab, "/out/top/A-B/y.flac"},
                                {upper, "/out/top/B.flac"},
                                {lower, "/out/top/a.flac"}}));
}

TEST_F(InputPlanTest, CollidingDestinationsBothStay) {
  const fs::path flac = touch("F/a.flac");
  const fs::path wav = touch("F/a.wav");
  // Both sources map to /out/F/a.flac and the plan keeps both, in byte order of their names.
  EXPECT_EQ(plan({root() / "F"}).jobs, pairs({{flac, "/out/F/a.flac"}, {wav, "/out/F/a.flac"}}));
}

TEST_F(InputPlanTest, InputsKeepTheirOrder) {
  const fs::path one = touch("X/1.flac");
  const fs::path two = touch("Y/2.flac");
  const fs::path jpg = touch("Y/front.jpg");
  // Jobs follow the order of the inputs; sorting applies only within each walked input.
  const OutputPlan result = plan({root() / "Y", one});
  EXPECT_EQ(result.jobs, pairs({{two, "/out/Y/2.flac"}, {one, "/out/X/1.flac"}}));
  EXPECT_EQ(result.extras, pairs({{jpg, "/out/Y/front.jpg"}}));
}

TEST_F(InputPlanTest, FolderWithoutAudioIsNoError) {
  touch("empty/readme.txt");
  fs::create_directories(root() / "empty/sub");
  // A folder with no audio gives an empty plan, unlike a missing input, which throws.
  const OutputPlan result = plan({root() / "empty"});
  EXPECT_TRUE(result.jobs.empty());
  EXPECT_TRUE(result.extras.empty());
}

TEST_F(InputPlanTest, FolderNameComesFromTheNormalisedPath) {
  const fs::path track = touch("music/Album/01.flac");
  touch("music/Other/02.flac");
  // "Album/.." is the music folder: its name, not "..", heads the tree.
  const OutputPlan up = plan({root() / "music/Album/.."});
  ASSERT_EQ(up.jobs.size(), 2u);
  EXPECT_EQ(up.jobs[0].second, fs::path("/out/music/Album/01.flac"));
  EXPECT_EQ(up.jobs[1].second, fs::path("/out/music/Other/02.flac"));
  for (const PathPair& job : up.jobs) {
    // No destination escapes the output folder after normalising, even though the input contained
    // "..".
    EXPECT_TRUE(path_starts_with(job.second.lexically_normal(), out())) << job.second;
  }
  // A trailing slash does not change the folder's name.
  EXPECT_EQ(plan({root() / "music/Album/"}).jobs, pairs({{track, "/out/Album/01.flac"}}));
  fs::current_path(root() / "music/Album");
  // The current folder named "." has no name of its own: its files land where
  // they land when named alone, with the bare file name.
  for (const char* current : {".", "./", ".//"}) {
    // Walking "." joins each entry name onto the input as given, so the source is "./01.flac".
    EXPECT_EQ(plan({current}).jobs, pairs({{"./01.flac", "/out/01.flac"}})) << current;
  }
  // The same file named twice gives two jobs with one destination; duplicates are not merged.
  EXPECT_EQ(plan({"01.flac", "."}).jobs,
            pairs({{"01.flac", "/out/01.flac"}, {"./01.flac", "/out/01.flac"}}));
  const OutputPlan parent = plan({".."});
  ASSERT_EQ(parent.jobs.size(), 2u);
  // The input ".." is the music folder, so its name heads the tree, while the source is spelt from
  // ".." onward.
  EXPECT_EQ(parent.jobs[0], (PathPair{"../Album/01.flac", "/out/music/Album/01.flac"}));
}

TEST_F(InputPlanTest, OutputFolderInsideAnInputIsNotWalked) {
  const fs::path track = touch("music/Album/01.flac");
  touch("music/Album/out/Album/01.flac");  // the result of an earlier run
  touch("music/Album/out/Album/cover.jpg");
  const std::vector<fs::path> album = {root() / "music/Album"};
  const Settings settings;
  // With the output folder inside the input, the walk skips it, so the earlier run's results are
  // not planned again.
  const OutputPlan inside = plan_outputs(album, root() / "music/Album/out", settings);
  EXPECT_EQ(inside.jobs, pairs({{track, root() / "music/Album/out/Album/01.flac"}}));
  EXPECT_TRUE(inside.extras.empty());
  // Named another way (through a link) it is the same folder.
  fs::create_directory_symlink(root() / "music/Album/out", root() / "results");
  EXPECT_EQ(plan_outputs(album, root() / "results", settings).jobs.size(), 1u);
  // A folder that is only named like it is walked; the walk's own top never
  // counts as left out.
  EXPECT_EQ(plan_outputs(album, "/out", settings).jobs.size(), 2u);
  EXPECT_EQ(plan_outputs(album, root() / "music/Album", settings).jobs.size(), 2u);
}

TEST_F(InputPlanTest, SourceSetKnowsEverySourceOfThePlan) {
  const fs::path a = touch("music/A/01.flac");
  const fs::path b = touch("music/A/01.wav");
  touch("music/B/02.flac");
  fs::create_symlink(a, root() / "link.flac");
  const OutputPlan both = plan({root() / "music/A"});
  // contains matches by normalised name or by being the same file, as with the link.
  const SourceSet sources(both.jobs);
  EXPECT_TRUE(sources.contains(a));
  EXPECT_TRUE(sources.contains(b));
  EXPECT_TRUE(sources.contains(root() / "music/B/../A/01.wav"));
  EXPECT_TRUE(sources.contains(root() / "link.flac"));  // the same file
  EXPECT_FALSE(sources.contains(root() / "music/B/02.flac"));
  EXPECT_FALSE(sources.contains(root() / "music/A/01.part"));
  // A source gone by now is still known by its name.
  fs::remove(b);
  // After removal the name still matches, so the lookup does not depend on the file still
  // existing.
  EXPECT_TRUE(sources.contains(b));
  EXPECT_FALSE(SourceSet(both.jobs).contains(root() / "music/A/01.part"));
}

TEST_F(InputPlanTest, LinkedFoldersAreWalked) {
  const fs::path shared = touch("shared/z.flac");
  touch("album/a.flac");
  fs::create_directory_symlink(root() / "shared", root() / "album/linked");
  // A link to a sibling reached twice is no loop, but the folder is walked
  // once a plan, by the first way in path order; the second is named.
  fs::create_directory_symlink(root() / "shared", root() / "album/again");
  // "again" sorts before "linked", so shared is walked through "again" and "linked" is recorded as
  // repeated. "a.flac" comes first because '.' is below 'g'.
  const OutputPlan result = plan({root() / "album"});
  ASSERT_EQ(result.jobs.size(), 2u);
  EXPECT_EQ(result.jobs[1].second, fs::path("/out/album/again/z.flac"));
  EXPECT_TRUE(result.looped_folders.empty());
  EXPECT_EQ(result.repeated_folders, std::vector<fs::path>{root() / "album/linked"});
  Language english(true);
  // Language english(true) picks the English text of the note built from repeated_folders.
  EXPECT_EQ(plan_notes(result), std::vector<std::string>{"folder already walked on another way, "
                                                         "skipped: " +
                                                         (root() / "album/linked").string()});
}

// Folders n0 … n30, each holding two links to the next: no loop, but 2^30
// ways down, which the plan walked one by one. Each folder is walked once.
TEST_F(InputPlanTest, ALadderOfLinksIsPlannedOnceAFolder) {
  // Each n_k holds t.flac and links a and b to n_{k+1}. Through the a links every folder is walked
  // once, giving 31 jobs, and every b is recorded, giving 30 repeats.
  constexpr int kRungs = 30;
  for (int rung = 0; rung <= kRungs; ++rung) {
    const fs::path folder = root() / "ladder" / ("n" + std::to_string(rung));
    touch(folder.lexically_relative(root()) / "t.flac");
    if (rung == kRungs) continue;
    const fs::path next = root() / "ladder" / ("n" + std::to_string(rung + 1));
    fs::create_directory_symlink(next, folder / "a");
    fs::create_directory_symlink(next, folder / "b");
  }
  OutputPlan result;
  test::finishes_within(std::chrono::seconds(60), "the plan of a ladder of links",
                        [&] { result = plan({root() / "ladder" / "n0"}); });
  EXPECT_EQ(result.jobs.size(), std::size_t{kRungs} + 1);
  // Since "a" and "b" sort before "t.flac", deeper tracks come first and n0's own track is last.
  EXPECT_EQ(result.jobs.back().second, fs::path("/out/n0/t.flac"));
  EXPECT_EQ(result.repeated_folders.size(), std::size_t{kRungs});
}

// A link loop inside an album does not stop the planning: the loop is passed
// over and named, and every track is planned.
TEST_F(InputPlanTest, LinkLoopsArePassedOverAndNamed) {
  touch("self/a.flac");
  // The link target "." is relative to the link's folder, so "here" points back at self, a folder
  // already on the walk's path.
  fs::create_directory_symlink(".", root() / "self/here");
  OutputPlan result = plan({root() / "self"});
  ASSERT_EQ(result.jobs.size(), 1u);
  EXPECT_EQ(result.jobs[0].first, root() / "self/a.flac");
  EXPECT_EQ(result.looped_folders, std::vector<fs::path>{root() / "self/here"});

  touch("up/inner/b.flac");
  touch("up/c.flac");
  // "back" points to up, an ancestor of inner, so walking from up meets a loop at back.
  fs::create_directory_symlink("..", root() / "up/inner/back");
  result = plan({root() / "up"});
  ASSERT_EQ(result.jobs.size(), 2u);
  EXPECT_EQ(result.looped_folders, std::vector<fs::path>{root() / "up/inner/back"});
  // From inside, the loop is met one level further down.
  result = plan({root() / "up/inner"});
  ASSERT_EQ(result.jobs.size(), 2u);  // inner/b.flac, and up/c.flac through the link
  // Walking from inner, up is not on the path, so it is walked and c.flac is planned. The loop
  // then appears where inner is reached again through back.
  EXPECT_EQ(result.looped_folders, std::vector<fs::path>{root() / "up/inner/back/inner"});

  Language english(true);
  EXPECT_EQ(looped_folder_note(root() / "up/inner/back"),
            "folder loop skipped: " + (root() / "up/inner/back").string());
  std::vector<fs::path> list;
  // collect_files skips the loop too but records nothing about it.
  collect_files(root() / "self", list);  // the listings pass loops over without a word
  EXPECT_EQ(list, std::vector<fs::path>{root() / "self/a.flac"});
}

TEST_F(InputPlanTest, DanglingLinkCountsAsAFile) {
  touch("d/real.flac");
  fs::create_symlink(root() / "nowhere.flac", root() / "d/dangling.flac");
  const OutputPlan result = plan({root() / "d"});
  ASSERT_EQ(result.jobs.size(), 2u);
  // A link whose name ends in .flac is a job even with no target, and "dangling" sorts before
  // "real".
  EXPECT_EQ(result.jobs[0].first, root() / "d/dangling.flac");
  // Named directly, it cannot be read: not found.
  Language english(true);
  EXPECT_EQ(plan_error({root() / "d/dangling.flac"}),
            "not found: " + (root() / "d/dangling.flac").string());
}

TEST_F(InputPlanTest, MissingAndSpecialInputsAreNotFound) {
  const fs::path fifo = root() / "pipe.flac";
  // A pipe exists but is not a regular file, so naming it is reported as not found.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = root() / "missing.flac";
  const fs::path good = touch("ok/1.flac");
  {
    Language german(false);
    // The first missing input fails the whole plan, even after a good one; Language(false) picks
    // the other message set.
    EXPECT_EQ(plan_error({good, missing}), "nicht gefunden: " + missing.string());
  }
  Language english(true);
  EXPECT_EQ(plan_error({fifo}), "not found: " + fifo.string());
  // An empty input gives the message with nothing after the colon.
  EXPECT_EQ(plan_error({""}), "not found: ");
  // Shown as UTF-8: a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(plan_error({root() / "gone\xff.flac"}),
            "not found: " + root().string() + "/gone\uFFFD.flac");
}

TEST_F(InputPlanTest, ListingErrorIsTheSystemsMessage) {
  std::vector<fs::path> list;
  try {
    collect_files(root() / "absent", list);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // The short text is exactly the system's message for a missing path.
    EXPECT_EQ(e.short_text(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  const fs::path file = touch("plain.txt");
  // Listing a plain file also throws, and neither failure adds anything to the list.
  EXPECT_THROW(collect_files(file, list), base::Error);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace tessarine::engine
