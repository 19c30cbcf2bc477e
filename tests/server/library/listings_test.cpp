/*
 * Tests the output and archive listings, folder_size and delete_output_entry on a pair of scratch
 * folders that the Listings fixture fills. The output and archive trees share some names with
 * matching or differing sizes, so each listing can show which entries have a twin on the other
 * side. Delete extends the fixture with links that lead out of the output folder and links that
 * stay inside it. Its tests check which requests are refused and what is removed, and that cached
 * covers of removed paths are dropped too.
 */
#include "server/library/listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/error_text.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_text;
using test::make_file;

// Returns a pointer into reply, valid only while reply lives, or null when no item has that exact
// name.
const json* item_named(const json& reply, const std::string& name) {
  for (const json& item : reply["items"]) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    make_file(out_ / "Album" / "CD1" / "01.flac", 100);
    make_file(out_ / "Album" / "CD2" / "01.flac", 100);
    make_file(out_ / "Album" / "cover.jpg", 10);
    make_file(out_ / "Album" / ".hidden" / "x.dsf", 5);  // counts in size, not in files
    make_file(out_ / "x.flac", 7);
    make_file(out_ / "Partial" / "a.wav", 50);
    make_file(out_ / "Bigger" / "a.wav", 50);
    // #recycle and @eaDir are skipped names, so neither appears among the listed items.
    make_file(out_ / "#recycle" / "old.flac", 1);
    fs::create_directories(out_ / "@eaDir");
    make_file(archive_ / "Album" / "CD1" / "01.flac", 100);
    make_file(archive_ / "Album" / "CD2" / "01.flac", 100);
    make_file(archive_ / "Album" / "cover.jpg", 15);  // archive's copy is larger
    // Partial is smaller in the archive (20 against 50) and Bigger is equal (50 each), which gives
    // the false and true archive marks checked below.
    make_file(archive_ / "Partial" / "a.wav", 20);
    make_file(archive_ / "Bigger" / "a.wav", 50);
    // Pictures holds no audio file, so the archive listing leaves it out.
    make_file(archive_ / "Pictures" / "front.jpg", 10);
    make_file(archive_ / "y.wav", 3);
  }
  test::StorageFolders folders_;
  // These references are bound after folders_, which is declared first, so they are valid by the
  // time SetUp runs.
  const fs::path& base_ = folders_.base;
  const fs::path& out_ = folders_.out;
  const fs::path& archive_ = folders_.archive;
};

TEST_F(Listings, OutputEntriesWithResultFilesAndArchiveMarks) {
  const json reply = list_output(*test::storage_state({}, out_, archive_));
  std::vector<std::string> names;
  for (const json& item : reply["items"]) names.push_back(item["name"]);
  // Items are sorted by name, with folders and files mixed; the skipped names are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"Album", "Bigger", "Partial", "x.flac"}));
  // The output's Album totals 100 + 100 + 10 + 5 = 215 and the archive's totals 100 + 100 + 15 =
  // 215 as well, and that twin is marked archived. files names the result files of both disc
  // folders.
  EXPECT_EQ(*item_named(reply, "Album"),
            json::parse(R"({"archived":true,"dir":true,"files":["01.flac","01.flac"],"name":"Album",
                "path":")" + (out_ / "Album").native() + R"(","size":215})"));
  EXPECT_EQ((*item_named(reply, "x.flac"))["dir"], false);
  EXPECT_EQ((*item_named(reply, "x.flac"))["files"], json::array());
  EXPECT_TRUE((*item_named(reply, "x.flac"))["archived"].is_null());  // no twin in the archive
  EXPECT_EQ((*item_named(reply, "Partial"))["archived"], false);
  EXPECT_EQ((*item_named(reply, "Bigger"))["archived"], true);
  // The disk figures depend on the machine, so only their presence is checked.
  EXPECT_TRUE(reply["disk"].contains("total") && reply["disk"].contains("free") &&
              reply["disk"].contains("used"));

  // With no archive set, every item carries a null archived mark.
  const json without_archive = list_output(*test::storage_state({}, out_));
  for (const json& item : without_archive["items"]) EXPECT_TRUE(item["archived"].is_null());
}

TEST_F(Listings, ArchiveEntriesWithResultCountsAndOutputMarks) {
  const json reply = list_archive(*test::storage_state({}, out_, archive_));
  std::vector<std::string> names;
  for (const json& item : reply["items"]) names.push_back(item["name"]);
  // The archive listing counts result files instead of naming them. on_ram is true for Album,
  // which the output folder also has, and false for y.wav, which it lacks.
  EXPECT_EQ(names, (std::vector<std::string>{"Album", "Bigger", "Partial", "y.wav"}));  // no Pictures
  EXPECT_EQ(*item_named(reply, "Album"),
            json::parse(R"({"files":2,"name":"Album","on_ram":true,"path":")" +
                        (archive_ / "Album").native() + R"(","size":215})"));
  EXPECT_EQ((*item_named(reply, "y.wav"))["files"], 1);
  EXPECT_EQ((*item_named(reply, "y.wav"))["on_ram"], false);
  // With no output folder set, on_ram is false for every item.
  const json without_output = list_archive(*test::storage_state({}, {}, archive_));
  for (const json& item : without_output["items"]) EXPECT_EQ(item["on_ram"], false);
}

TEST_F(Listings, MissingFoldersAndEmptyOutput) {
  // Each listing fails with its own hint when its folder is not set.
  EXPECT_EQ(error_text([&] { list_output(*test::storage_state({})); }),
            "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)");
  EXPECT_EQ(error_text([&] { list_archive(*test::storage_state({}, out_)); }),
            "kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)");
  fs::create_directories(base_ / "empty");
  // An empty output folder lists no items rather than failing; a folder that does not exist fails
  // with the system's own text.
  EXPECT_EQ(list_output(*test::storage_state({}, base_ / "empty"))["items"], json::array());
  EXPECT_EQ(error_text([&] { list_output(*test::storage_state({}, base_ / "gone")); }),
            "No such file or directory");
}

TEST_F(Listings, FolderSizeSurvivesCyclesAndSpecialFiles) {
  // A file's size is its own, and a path that does not exist counts as zero.
  EXPECT_EQ(folder_size(out_ / "Album"), 215u);
  EXPECT_EQ(folder_size(out_ / "x.flac"), 7u);
  EXPECT_EQ(folder_size(base_ / "gone"), 0u);
  // The link back to out_ makes a cycle, the FIFO would block a reader and /dev/zero never ends;
  // the time bound catches a walk that hangs on any of them.
  fs::create_directory_symlink(out_, out_ / "Album" / "CD1" / "loop");
  ASSERT_EQ(::mkfifo((out_ / "Album" / "pipe.flac").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", out_ / "Album" / "zero.wav");
  std::uint64_t size = 0;
  // Through the loop, the output's x.flac (7), Partial (50), Bigger (50) and #recycle (1) add to
  // Album's 215 once each; the FIFO and the link to /dev/zero add nothing.
  test::finishes_within(std::chrono::seconds(20), "folder_size over a cycle and special files",
                        [&] { size = folder_size(out_ / "Album"); });
  // The loop leads to the output folder, which is not on Album's own path:
  // its other entries count once; Album inside it is where the walk stops.
  EXPECT_EQ(size, 215u + 7u + 50u + 50u + 1u);
}

class Delete : public Listings {
 protected:
  // Adds a folder outside the output folder, reached through link, and Album-link, which stays
  // inside and leads to Album.
  void SetUp() override {
    Listings::SetUp();
    outside_ = base_ / "outside";
    make_file(outside_ / "sub" / "keep.flac", 3);
    fs::create_directory_symlink(outside_, out_ / "link");
    fs::create_directory_symlink(out_ / "Album", out_ / "Album-link");
    state_ = test::storage_state({}, out_, archive_);
  }
  // Returns the error text of the delete, or "no error"; a call that returns anything other than
  // {"ok": true} also fails the EXPECT inside.
  std::string remove(const std::string& text) {
    const json ok{{"ok", true}};
    return error_text([&] { EXPECT_EQ(delete_output_entry(*state_, text), ok); });
  }
  fs::path outside_;
  SharedState state_;
};

TEST_F(Delete, AttackTable) {
  const std::string o = out_.native();
  const std::string outside = "Pfad liegt außerhalb der freigegebenen Ordner";
  // The output folder itself is refused however it is spelled, with a trailing separator or "."
  // alike.
  EXPECT_EQ(remove(o), "der Ausgabeordner selbst wird nicht gelöscht");
  EXPECT_EQ(remove(o + "/"), "der Ausgabeordner selbst wird nicht gelöscht");
  EXPECT_EQ(remove(o + "/."), "der Ausgabeordner selbst wird nicht gelöscht");
  // ".." is refused as invalid before any check of where the path would land.
  EXPECT_EQ(remove(o + "/Album/../../outside"), "ungültiger Pfad");
  EXPECT_EQ(remove(outside_.native()), outside);
  // A link in the middle of the path is resolved, and since it leaves the output folder the
  // request is refused.
  EXPECT_EQ(remove(o + "/link/sub"), outside);  // through a link that leaves the output folder
  EXPECT_EQ(remove(o + "/link/sub/keep.flac"), outside);
  EXPECT_EQ(remove(o + "/missing"), "Pfad nicht gefunden: No such file or directory");
  // None of the refused requests removed the file outside.
  EXPECT_TRUE(fs::exists(outside_ / "sub" / "keep.flac"));

  // A link as the last entry goes itself; its target stays.
  EXPECT_EQ(remove(o + "/link"), "no error");
  // exists on the symlink status looks at the link itself, so this is false only once the link is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "link")));
  EXPECT_TRUE(fs::exists(outside_ / "sub" / "keep.flac"));
  // Also when the link leads to a folder inside the output folder.
  EXPECT_EQ(remove(o + "/Album-link"), "no error");
  EXPECT_FALSE(fs::exists(fs::symlink_status(out_ / "Album-link")));
  EXPECT_TRUE(fs::exists(out_ / "Album" / "CD1" / "01.flac"));
  // A link in the parent that stays inside is resolved: the real entry goes.
  fs::create_directory_symlink(out_ / "Album", out_ / "Album-link");
  // Here the link is not the last component, so it is resolved and the real CD2 under Album is
  // deleted.
  EXPECT_EQ(remove(o + "/Album-link/CD2"), "no error");
  EXPECT_FALSE(fs::exists(out_ / "Album" / "CD2"));
}

TEST_F(Delete, RemovesTreesAndFilesAndDropsTheirCovers) {
  // Storing std::nullopt still makes a cache entry, so find can tell dropped paths from kept ones.
  for (const char* p : {"Album", "Album/CD1", "Albumx", "x.flac"}) state_->covers.store(out_ / p, std::nullopt);
  EXPECT_EQ(remove((out_ / "Album").native()), "no error");
  EXPECT_FALSE(fs::exists(out_ / "Album"));
  EXPECT_FALSE(state_->covers.find(out_ / "Album"));
  EXPECT_FALSE(state_->covers.find(out_ / "Album" / "CD1"));
  // Albumx shares Album's text but is not under it, so its cover stays: covers are dropped by path
  // component.
  EXPECT_TRUE(state_->covers.find(out_ / "Albumx"));
  EXPECT_EQ(remove((out_ / "x.flac").native()), "no error");
  EXPECT_FALSE(fs::exists(out_ / "x.flac"));
  EXPECT_FALSE(state_->covers.find(out_ / "x.flac"));
}

// Someone swaps a folder on the way for a link to a folder outside
// (renameat2 with RENAME_EXCHANGE) while deletions run: nothing outside the
// output folder is ever removed. Refused requests are asked again, up to a
// bounded number of requests.
TEST_F(Delete, AFolderSwappedForALinkDuringDeletionsRemovesNothingOutside) {
  constexpr int kVictims = 40;
  // The victim folders hold kFiles files each, and up to kRequests delete requests go round the
  // folders in turn.
  constexpr int kFiles = 20;  // each removed on its own: more moments for a swap to strike
  constexpr int kRequests = 2000;
  // swapped mirrors the victim names under d, so a delete that followed the swapped-in link would
  // find files to remove there.
  const fs::path swapped = base_ / "swapped";
  const auto victim = [](int i) { return "victim" + std::to_string(i); };
  for (int i = 0; i < kVictims; ++i) {
    for (int f = 0; f < kFiles; ++f) {
      make_file(out_ / "d" / victim(i) / (std::to_string(f) + ".flac"), 1);
      make_file(swapped / victim(i) / (std::to_string(f) + ".flac"), 1);
    }
  }
  // l is a link to swapped; exchanging d and l swaps the real folder and the link back and forth.
  fs::create_directory_symlink(swapped, out_ / "l");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The swapper exchanges the two names as fast as it can until stop is set; the large count
    // only bounds a loop that is never stopped.
    for (int i = 0; i < 100'000'000 && !stop; ++i) {
      ::renameat2(AT_FDCWD, (out_ / "d").c_str(), AT_FDCWD, (out_ / "l").c_str(), RENAME_EXCHANGE);
    }
  });
  std::vector<bool> deleted(kVictims, false);
  // Deleted victims are skipped, and a refused one is asked again on the next round, up to
  // kRequests in all.
  for (int request = 0, i = 0; request < kRequests; ++request, i = (i + 1) % kVictims) {
    if (deleted[i]) continue;
    try {
      delete_output_entry(*state_, (out_ / "d" / victim(i)).native());
      deleted[i] = true;
    } catch (const base::Error&) {
      // Refused while the link stood in the way: asked again later.
    }
  }
  // stop is set only after the requests are done, so the swapper runs for all of them.
  stop = true;
  swapper.join();
  // Any file missing under swapped would mean a delete reached outside the output folder.
  int removed_outside = 0;
  for (int i = 0; i < kVictims; ++i) {
    for (int f = 0; f < kFiles; ++f) {
      if (!fs::exists(swapped / victim(i) / (std::to_string(f) + ".flac"))) ++removed_outside;
    }
  }
  EXPECT_EQ(removed_outside, 0);
}

}  // namespace
}  // namespace tessarine::server
