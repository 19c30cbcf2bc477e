/*
 * Tests browse_reply, which turns a path into a JSON listing of subfolders and tracks, or into an
 * error that error_text captures. The fixture builds a scratch tree with a music folder and a
 * second shared folder. Inside the music folder's Album it places visible, hidden and system-named
 * folders, a link into the second folder, real FLAC files, a non-audio file with an audio name,
 * and a picture. Each test browses that shared state and checks the reply's order, fields and
 * refusals.
 */
#include "server/library/browse.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSources = fs::path(TESSARINE_TEST_DATA) / "sources";

// Collects the field key of each entry in reply order, so a comparison checks order as well as
// membership; at() throws if an entry lacks the key.
std::vector<std::string> names_of(const json& list, const char* key) {
  std::vector<std::string> names;
  for (const json& entry : list) names.push_back(entry.at(key).get<std::string>());
  return names;
}

// Gives the message browse_reply raised for path, so refusals can be compared as text.
std::string error_text(const AppState& state, std::string_view path) {
  return test::error_text([&] { browse_reply(state, path); });
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because replies carry canonical paths; a scratch folder reached through a link
    // would otherwise never match the expected strings.
    base_ = fs::canonical(scratch_.path());
    music_ = base_ / "music";
    other_ = base_ / "other";
    album_ = music_ / "Album";
    // Only A, b and c appear in the listing; the three other names are left out of dirs.
    for (const char* dir : {"b", "A", "c", ".hidden", "@eaDir", "System Volume Information"}) {
      fs::create_directories(album_ / dir);
    }
    fs::create_directories(other_ / "Linked");
    // Browsing this link resolves into the second shared folder.
    fs::create_directory_symlink(other_ / "Linked", album_ / "Z-link");
    fs::copy_file(kSources / "tagged16.flac", album_ / "b.flac");
    fs::copy_file(kSources / "plain24.flac", album_ / "A.FLAC");
    // Real audio, yet its "._" name keeps it out of the tracks list.
    fs::copy_file(kSources / "plain24.flac", album_ / "._01.flac");
    test::make_file(album_ / "a.flac", 100);  // not audio: listed with defaults
    test::make_file(album_ / "cover.jpg", 10);
    // The order given here is the order of dirs in the empty-path reply.
    state_ = test::storage_state({music_, other_});
  }
  test::ScratchFolder scratch_;
  fs::path base_, music_, other_, album_;
  SharedState state_;
};

TEST_F(Browse, EmptyPathListsTheMusicFoldersInSetupOrder) {
  const json reply = browse_reply(*state_, "");
  EXPECT_EQ(reply, json::parse(R"({"dirs":[{"name":")" + music_.native() + R"(","path":")" +
                               music_.native() + R"("},{"name":")" + other_.native() +
                               R"(","path":")" + other_.native() +
                               R"("}],"parent":null,"path":"","tracks":[]})"));
  // With no shared folders, the root lists an empty array instead of failing.
  EXPECT_EQ(browse_reply(*test::storage_state({}), "")["dirs"], json::array());
}

TEST_F(Browse, FolderListsSubfoldersByNameAndTracksByBytes) {
  // The trailing slash is accepted, and the reply's path comes back without it.
  const json reply = browse_reply(*state_, album_.native() + "/");
  EXPECT_EQ(reply["path"], album_.native());
  EXPECT_EQ(reply["name"], "Album");
  EXPECT_EQ(reply["parent"], music_.native());
  // Folders sort regardless of case, so Z-link comes last.
  EXPECT_EQ(names_of(reply["dirs"], "name"), (std::vector<std::string>{"A", "b", "c", "Z-link"}));
  EXPECT_EQ(reply["dirs"][3]["path"], (album_ / "Z-link").native());
  // Tracks compare raw bytes, and 'A' (0x41) sorts before 'a' (0x61), so A.FLAC precedes a.flac.
  EXPECT_EQ(names_of(reply["tracks"], "file"),
            (std::vector<std::string>{"A.FLAC", "a.flac", "b.flac"}));

  const json& tagged = reply["tracks"][2];
  EXPECT_EQ(tagged["title"], "Erster Titel");
  EXPECT_EQ(tagged["artist"], "Anna");
  EXPECT_EQ(tagged["no"], "7");  // the tag reader writes numbers as plain decimals
  EXPECT_EQ(tagged["rate"], 44100);
  EXPECT_EQ(tagged["bits"], 16);
  EXPECT_TRUE(tagged["seconds"].is_number());
  EXPECT_EQ(tagged["path"], (album_ / "b.flac").native());

  // A damaged file is listed, with the defaults.
  EXPECT_EQ(reply["tracks"][1], json::parse(R"({"album":"","artist":"","bits":null,"file":"a.flac",
      "no":"","path":")" + (album_ / "a.flac").native() + R"(","rate":0,"seconds":null,"title":"a.flac"})"));
}

TEST_F(Browse, MusicFolderHasNoParentAndLinkedFoldersAreBrowsedUnderTheirName) {
  EXPECT_TRUE(browse_reply(*state_, music_.native())["parent"].is_null());
  const json linked = browse_reply(*state_, (album_ / "Z-link").native());
  // The canonical path lies in the second music folder and is the answer.
  EXPECT_EQ(linked["path"], (other_ / "Linked").native());
  EXPECT_EQ(linked["parent"], other_.native());
}

TEST_F(Browse, RefusalsAndListingFailuresAreTheReply) {
  EXPECT_EQ(error_text(*state_, (album_ / "b.flac").native()), "Not a directory");
  EXPECT_EQ(error_text(*state_, base_.native()), "Pfad liegt außerhalb der freigegebenen Ordner");
  // The ".." step is refused even though it leads back to the same folder.
  EXPECT_EQ(error_text(*state_, album_.native() + "/../Album"), "ungültiger Pfad");
}

TEST_F(Browse, SpecialFilesWithAudioNamesNeverBlock) {
  // Reading a FIFO or /dev/zero as audio could block or never end; the time bound catches that,
  // and both files are still listed with rate 0.
  ASSERT_EQ(::mkfifo((album_ / "fifo.flac").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", album_ / "zero.wav");
  json reply;
  test::finishes_within(std::chrono::seconds(20), "browse with a FIFO and /dev/zero",
                        [&] { reply = browse_reply(*state_, album_.native()); });
  std::vector<std::string> files = names_of(reply["tracks"], "file");
  EXPECT_EQ(files, (std::vector<std::string>{"A.FLAC", "a.flac", "b.flac", "fifo.flac", "zero.wav"}));
  EXPECT_EQ(reply["tracks"][3]["rate"], 0);
  EXPECT_EQ(reply["tracks"][4]["rate"], 0);
}

}  // namespace
}  // namespace tessarine::server
