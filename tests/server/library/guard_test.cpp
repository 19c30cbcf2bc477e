/*
 * Tests the shared-folder guard and the helpers around it. These cover resolve_shared_path against
 * a fixture tree in a scratch folder, is_skipped_name, the folder listing and its filters, and the
 * name ordering of JSON entries. The Guard fixture builds a music root with a link that leads out
 * and a link elsewhere that leads back in, so cases can contrast lexical names with canonical
 * targets. Every path case goes through outcome, which folds either result into one string, so
 * each table row names the expected path or the exact message.
 */
#include "server/library/guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/library/entry_rules.h"
#include "support/error_text.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the guard answered: the accepted path, or the error's text.
std::string outcome(std::string_view text, const std::vector<fs::path>& roots) {
  std::string accepted;
  const std::string error = test::error_text([&] { accepted = resolve_shared_path(text, roots).native(); });
  // error_text gives "no error" only when the lambda did not throw, so only then does accepted
  // hold a path; the "ok " prefix keeps an accepted path from ever equalling an error message.
  return error == "no error" ? "ok " + accepted : error;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalizing first keeps the expected strings equal to what the guard returns, even when
    // the scratch folder itself sits behind a link.
    base_ = fs::canonical(scratch_.path());
    fs::create_directories(base_ / "music" / "Album" / "CD1");
    // music2 begins with the same text as music, to show that containment goes by path component
    // and not by string prefix.
    fs::create_directories(base_ / "music2" / "a");
    fs::create_directories(base_ / "elsewhere" / "x");
    std::ofstream(base_ / "music" / "Album" / "01.flac") << "x";
    // link-out sits inside the root but points elsewhere; link-in, on the next line, sits outside
    // and points back to music/Album.
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "music" / "link-out");
    fs::create_directory_symlink(base_ / "music" / "Album", base_ / "elsewhere" / "link-in");
    // Only music is shared, so elsewhere and music2 stay outside.
    roots_ = {base_ / "music"};
  }
  test::ScratchFolder scratch_;
  fs::path base_;
  std::vector<fs::path> roots_;
};

TEST_F(Guard, AttackTable) {
  // Every case is built on this text of the root, so accepted paths can be compared byte for byte.
  const std::string m = (base_ / "music").native();
  const std::string not_found = "Pfad nicht gefunden: No such file or directory";
  const std::string outside = "Pfad liegt außerhalb der freigegebenen Ordner";
  struct Case {
    std::string text, expected;
  };
  // Any ".." is refused even when the result would land inside. An empty text is not found. The
  // length arguments keep the embedded NUL, so the guard sees the bytes after it: ".." behind a
  // NUL is still refused, and a NUL alone makes the lookup fail with Invalid argument.
  const std::vector<Case> cases = {
      {m, "ok " + m},                                            // a root itself
      {m + "/Album/", "ok " + m + "/Album"},                     // trailing separator
      {m + "//Album/./CD1", "ok " + m + "/Album/CD1"},           // doubled separator and "."
      {m + "/Album/../Album", "ungültiger Pfad"},                // ".." even when it ends inside
      {m + "/..", "ungültiger Pfad"},
      {"..", "ungültiger Pfad"},
      {m + "/%2e%2e/x", not_found},                              // never percent-decoded here
      {(base_ / "music2" / "a").native(), outside},              // /music2 is not inside /music
      {(base_ / "elsewhere").native(), outside},
      {m + "/missing", not_found},
      {"", not_found},
      {m + std::string("\0/../../etc", 11), "ungültiger Pfad"},  // ".." behind a NUL
      {m + std::string("\0x", 2), "Pfad nicht gefunden: Invalid argument"},  // no cut at NUL
      {m + "/" + std::string(5000, 'a'), "Pfad nicht gefunden: File name too long"},
      // A link inside that leads elsewhere: accepted under its own (lexical) name.
      {m + "/link-out/x", "ok " + m + "/link-out/x"},
      // A link elsewhere that leads inside: accepted as the canonical path.
      {(base_ / "elsewhere" / "link-in").native(), "ok " + m + "/Album"},
  };
  // Streaming c.text names the failing row, since the whole table runs in one test.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text, roots_), c.expected) << c.text;
}

TEST_F(Guard, EmptyRootsRefuseEverythingAndMessagesFollowTheLanguage) {
  // With no roots nothing can be inside, so even an existing folder is refused as outside.
  EXPECT_EQ(outcome((base_ / "music").native(), {}),
            "Pfad liegt außerhalb der freigegebenen Ordner");
  // While english lives, the same kinds of failure come back in English instead of the German
  // texts used above.
  const test::Language english(true);
  // "/a/../b" is refused for its ".." alone, whether or not it exists on disk.
  EXPECT_EQ(outcome("/a/../b", roots_), "invalid path");
  EXPECT_EQ(outcome((base_ / "music2").native(), roots_), "path lies outside the shared folders");
  EXPECT_EQ(outcome((base_ / "nope").native(), roots_), "path not found: No such file or directory");
}

TEST_F(Guard, RelativeTextIsTakenFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The working folder is process-wide and is put back at the end; EXPECT failures do not return
  // early, so the restore still runs.
  fs::current_path(base_);
  // Relative text is joined to the working folder and "." drops out; the link keeps its lexical
  // name, as in the table.
  EXPECT_EQ(outcome("music/./Album", roots_), "ok " + (base_ / "music" / "Album").native());
  EXPECT_EQ(outcome("music/link-out", roots_), "ok " + (base_ / "music" / "link-out").native());
  fs::current_path(before);
}

TEST(SkippedNames, HiddenAndSystemNamesOnly) {
  // Each of these is skipped, including a dot followed by a byte that is not valid UTF-8. The next
  // list shows that matching is case-sensitive, that a leading underscore or tilde is not enough,
  // and that an empty name is kept.
  for (const char* name : {"#recycle", "$RECYCLE.BIN", ".git", "@eaDir", "System Volume Information",
                           ".\xff"}) {
    EXPECT_TRUE(is_skipped_name(name)) << name;
  }
  for (const char* name : {"system volume information", "_old", "~tmp", "Album", "", "a.b"}) {
    EXPECT_FALSE(is_skipped_name(name)) << name;
  }
}

TEST(FolderEntries, FoldersAndLinksToFoldersFollow) {
  const test::ScratchFolder scratch;
  fs::create_directory(scratch / "dir");
  std::ofstream(scratch / "file") << "x";
  fs::create_directory_symlink(scratch / "dir", scratch / "link-dir");
  fs::create_symlink(scratch / "file", scratch / "link-file");
  fs::create_symlink(scratch / "gone", scratch / "broken");
  // A FIFO, a link to a file and a broken link sit beside the real folder, to show that only
  // folders and links to folders count.
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  std::vector<std::string> folders;
  for (const FolderEntry& entry : list_folder(scratch.path())) {
    if (is_dir_follow(entry)) folders.push_back(entry.name);
    // A listing that does not report types reads the status itself.
    FolderEntry unknown = entry;
    // Forcing Unknown makes is_dir_follow read the status itself, and it must agree with the type
    // the listing reported.
    unknown.type = EntryType::Unknown;
    EXPECT_EQ(is_dir_follow(unknown), is_dir_follow(entry)) << entry.name;
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"dir", "link-dir"}));

  // A regular file cannot be listed; the try block repeats the call to check the short text of the
  // base::Error.
  EXPECT_THROW(list_folder(scratch / "file"), base::Error);
  try {
    list_folder(scratch / "file");
  } catch (const base::Error& error) {
    EXPECT_EQ(error.short_text(), "Not a directory");
  }
}

TEST(FolderEntries, ListingStepsFilterByNameAndExtension) {
  // Types are set by hand. The audio filter keeps d.flac although it is a folder, so it goes by
  // extension alone and ignores case (b.FLAC); cover.jpg and Sub are dropped.
  const std::vector<FolderEntry> entries = {
      {"b.FLAC", "/m/b.FLAC", EntryType::Other},  {"x.dsf", "/m/x.dsf", EntryType::Other},
      {"cover.jpg", "/m/cover.jpg", EntryType::Other}, {"d.flac", "/m/d.flac", EntryType::Folder},
      {".h", "/m/.h", EntryType::Folder},          {"Sub", "/m/Sub", EntryType::Folder},
  };
  EXPECT_EQ(audio_file_paths(entries),
            (std::vector<fs::path>{"/m/b.FLAC", "/m/x.dsf", "/m/d.flac"}));
  // Subfolders keep their given order and leave out the hidden .h.
  const auto folders = list_subfolders(entries);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].first, "d.flac");
  EXPECT_EQ(folders[1].first, "Sub");
  EXPECT_EQ(entry_paths(entries).size(), entries.size());
  // z.mp3 is not an accepted extension and "/" has no file name, so neither gives a name.
  const std::vector<fs::path> results = {"/a/x.dsf", "/a/y.WAV", "/a/z.mp3", "/a/c/01.flac", "/"};
  EXPECT_EQ(result_file_names(results), (std::vector<std::string>{"x.dsf", "y.WAV", "01.flac"}));
}

TEST(NameOrder, LowerCasedFullMappingStable) {
  std::vector<json> entries;
  // The sort lower-cases with full case mapping and is stable, so "A" stays before "a", which
  // compares equal to it.
  for (const char* name : {"b", "A", "Äpfel", "a", "apfel", "İ", "i", "zebra"}) {
    entries.push_back(name_path_entry(name, fs::path("/m") / name));
  }
  // An entry with no name or a non-text name compares as the empty string and so sorts first, in
  // insertion order.
  entries.push_back(json{{"path", "/m/no-name"}});
  entries.push_back(json{{"name", 7}});
  sort_by_name(entries);
  std::vector<std::string> order;
  // dump keeps the quotes of strings, so the number 7 shows bare and a missing name shows as "-".
  for (const json& e : entries) order.push_back(e.value("name", json("-")).dump());
  // No text name sorts first (""). "İ" lower-cases to "i" + U+0307, after "i";
  // "ä" (C3 A4) sorts after every ASCII letter.
  EXPECT_EQ(order, (std::vector<std::string>{"\"-\"", "7", "\"A\"", "\"a\"", "\"apfel\"", "\"b\"",
                                             "\"i\"", "\"İ\"", "\"zebra\"", "\"Äpfel\""}));
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // No later entry may compare less than the one before it, which checks the sorted order
    // against the comparator itself.
    EXPECT_FALSE(compare_by_name(entries[i], entries[i - 1])) << i;
  }
  EXPECT_TRUE(compare_by_name(json{{"name", "apfel"}}, json{{"name", "Äpfel"}}));
  // Equal after lower-casing, so neither "a" nor "A" is less than the other.
  EXPECT_FALSE(compare_by_name(json{{"name", "a"}}, json{{"name", "A"}}));
}

TEST(NameOrder, EntryTextReplacesInvalidBytes) {
  // An invalid byte is replaced in both name and path, so the entry dumps as valid JSON text.
  const json entry = name_path_entry("x\xff", "/m/x\xff");
  EXPECT_EQ(entry.dump(), "{\"name\":\"x\xef\xbf\xbd\",\"path\":\"/m/x\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tessarine::server
