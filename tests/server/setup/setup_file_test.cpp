// The setup file as written: its bytes, and how a save replaces it.
#include "server/setup/setup_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "support/file_bytes.h"
#include "support/language.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchFolder;
// Inside a test body, `Setup` names GoogleTest's misspelling guard.
using SetupRecord = Setup;

// Passes the string's bytes through unchanged, so a UTF-8 name such as "/m/ä" reaches the file as
// its raw multibyte sequence.
void write_text(const fs::path& path, const std::string& text) {
  test::write_bytes(path,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Only the two fields these tests check are set; every other field keeps its default, so "archiv"
// and "sprache" stay absent.
SetupRecord folders(std::vector<std::string> libraries, std::string output) {
  SetupRecord setup;
  setup.libraries = std::move(libraries);
  setup.output = std::move(output);
  return setup;
}

// save_setup takes the lock as an argument rather than taking it itself, so the helper holds it
// from state.saves for exactly the length of one save.
void save(AppState& state, const SetupRecord& setup) {
  const SaveLock lock = state.saves.hold();
  save_setup(state, setup, lock);
}

// The "klang" block a save writes for a fresh state's settings, indented two spaces and ending in
// a comma and newline, so it splices between the "output" line and the keys after it in the
// expected texts.
const char* const kDefaultKlang = R"(  "klang": {
    "format": "dsf",
    "target": "8fs",
    "family": "auto",
    "dsd": 128,
    "filter": "nyquist",
    "gain": "auto",
    "dither": true,
    "noise_shaping": true,
    "bits": 24,
    "dsd_order": 7,
    "dsd_hinf": 1.45,
    "gapless": false
  },
)";

// Pins the exact bytes: two-space indentation, "ä" left as raw UTF-8, the quote, tab and backslash
// escaped as \", \t and \\, the spaces around " /o " kept, and no newline after the closing brace.
TEST(SetupFile, SavedBytesExactly) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  SetupRecord setup;
  setup.libraries = {"/m/ä", "/n \"q\"\t\\"};
  setup.output = " /o ";
  setup.klang = engine::Settings{};  // replaced by the settings in force
  setup.archiv = "/a";
  setup.archiv_auto = true;
  setup.sprache = "en";
  save(*state, setup);
  EXPECT_EQ(read_file(folder / "setup.json"),
            std::string("{\n  \"libraries\": [\n    \"/m/ä\",\n    \"/n \\\"q\\\"\\t\\\\\"\n  ],\n"
                        "  \"output\": \" /o \",\n") +
                kDefaultKlang +
                "  \"archiv\": \"/a\",\n  \"archiv_auto\": true,\n  \"sprache\": \"en\"\n}");
}

// An empty record still writes "libraries" as "[]" on one line, "output" as "" and "archiv_auto"
// as false; the unset "archiv" and "sprache" are left out rather than written as null.
TEST(SetupFile, AbsentKeysAreLeftOutAndAnEmptyListIsShort) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  save(*state, SetupRecord{});
  EXPECT_EQ(read_file(folder / "setup.json"),
            std::string("{\n  \"libraries\": [],\n  \"output\": \"\",\n") + kDefaultKlang +
                "  \"archiv_auto\": false\n}");
}

// The request carries neither a language nor the changed settings, yet the file must end up with
// the language stored in the state and the Flac/"dxd" settings in force.
TEST(SetupFile, SaveKeepsTheStoredLanguageAndWritesTheSettingsInForce) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  state->setup.update([](SetupState& setup) { setup.setup.sprache = "en"; });
  engine::Settings settings = state->settings.get();
  settings.format = engine::Format::Flac;
  settings.target = "dxd";
  state->settings.set(settings);
  SetupRecord request;
  // A second fresh state only supplies default settings that differ from the ones in force; it is
  // never saved.
  request.klang = test::fresh_state("x")->settings.get();
  save(*state, request);
  // Compared after parsing, not byte for byte, so only these two fields matter.
  const SetupRecord written = parse_json_text<SetupRecord>(read_file(folder / "setup.json"));
  EXPECT_EQ(written.sprache, std::optional<std::string>("en"));
  EXPECT_EQ(written.klang, std::optional<engine::Settings>(state->settings.get()));
}

// The old file is 100,000 bytes, far longer than the new text, so an in-place write that left the
// tail would leave trailing 'x' bytes and fail the parse.
TEST(SetupFile, ReplacesTheFileWholeAndKeepsItsMode) {
  ScratchFolder folder;
  const fs::path file = folder / "setup.json";
  write_text(file, std::string(100'000, 'x'));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const SharedState state = test::fresh_state(file);
  save(*state, folders({"/m"}, "/o"));
  EXPECT_EQ(parse_json_text<SetupRecord>(read_file(file)).libraries,
            std::vector<std::string>{"/m"});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits of st_mode.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino) << "written beside and renamed, not truncated in place";
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  // One entry means no temporary file was left behind beside setup.json.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The file keeps its owner and group when the save may set them (as root).
TEST(SetupFile, ASaveKeepsTheFilesOwner) {
  // Only root may chown to another user; anyone else skips instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  ScratchFolder folder;
  const fs::path file = folder / "setup.json";
  write_text(file, "{}");
  // Numeric ids need not exist in the user database; the file made by the save must end up with
  // both of them.
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  save(*test::fresh_state(file), folders({"/m"}, "/o"));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 4322u);
}

// A folder in which no file can be made (for root: an immutable folder).
class UnwritableFolder {
 public:
  // The descriptor is opened before either way is tried, because the root way sets the inode flag
  // through it. Non-root takes the write bits away, which root would ignore; root sets
  // FS_IMMUTABLE_FL, and on a file system without flag support made_ stays false and the test
  // skips.
  explicit UnwritableFolder(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
    if (::geteuid() != 0) {
      made_ = ::chmod(folder.c_str(), 0555) == 0;
      // A non-empty path_ tells the destructor to undo the mode bits rather than the flag.
      path_ = folder;
      return;
    }
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    made_ = ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Undoes whichever change was made so the scratch folder can be removed afterwards. fd_ is
  // destroyed only after this body, so it is still open for the ioctl calls.
  ~UnwritableFolder() {
    if (!made_) return;
    if (!path_.empty()) {
      ::chmod(path_.c_str(), 0755);
      return;
    }
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool made() const { return made_; }

 private:
  base::UniqueFd fd_;
  fs::path path_;  // set when made by the mode bits
  // False when neither way took effect; nothing is undone then.
  bool made_ = false;
};

// The file is writable but its folder is not: no file can be made beside
// it, so the save writes the file in place.
TEST(SetupFile, AFileInAFolderThatCannotBeWrittenIsWrittenInPlace) {
  ScratchFolder folder;
  fs::create_directory(folder / "etc");
  const fs::path file = folder / "etc" / "setup.json";
  write_text(file, std::string(5000, ' '));
  // Declared after folder, so it is destroyed first and the folder is writable again before the
  // scratch folder is removed.
  const UnwritableFolder locked(folder / "etc");
  if (!locked.made()) GTEST_SKIP() << "the folder cannot be made unwritable here";
  // The folder must still hold exactly one entry afterwards, which shows nothing was made beside
  // the file.
  save(*test::fresh_state(file), folders({"/m"}, "/o"));
  EXPECT_EQ(parse_json_text<SetupRecord>(read_file(file)).output, "/o");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder / "etc")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The link's target is relative, so it resolves against the link's own folder. The link must still
// be a link afterwards, with the new text in real/setup.json.
TEST(SetupFile, ALinkedSetupPathIsWrittenThroughToItsTarget) {
  ScratchFolder folder;
  fs::create_directory(folder / "real");
  write_text(folder / "real" / "setup.json", "{}");
  fs::create_symlink("real/setup.json", folder / "link.json");
  const SharedState state = test::fresh_state(folder / "link.json");
  save(*state, folders({"/m"}, "/o"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.json"));
  EXPECT_EQ(parse_json_text<SetupRecord>(read_file(folder / "real" / "setup.json")).output, "/o");
}

TEST(SetupFile, FolderThatDoesNotExistFailsEverySaveAndIsNotCreated) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "missing" / "setup.json");
  // Each pass runs with the language set by the test::Language value made for it, so both the
  // German and the English error text are checked.
  for (const bool english : {false, true}) {
    const test::Language language(english);
    try {
      save(*state, SetupRecord{});
      ADD_FAILURE() << "saved";
    } catch (const base::Error& error) {
      const std::string path = (folder / "missing" / "setup.json").string();
      EXPECT_EQ(error.short_text(), (english ? "the setup cannot be saved: "
                                             : "Einrichtung lässt sich nicht speichern: ") +
                                        path + ": No such file or directory");
    }
  }
  // The save fails rather than creating the missing folder.
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

// "setup.json.defekt" already exists, so the unreadable text is kept as ".defekt-2" and the older
// keep is left untouched.
TEST(SetupFile, AnUnreadableFileIsKeptBesideItBeforeTheFirstSave) {
  ScratchFolder folder;
  const fs::path file = folder / "setup.json";
  write_text(file, "{\"libraries\": [\"/mine\"]");  // no output, no closing brace
  write_text(folder / "setup.json.defekt", "older");
  const SharedState state = test::fresh_state(file);
  // Marks the next save as the first after an unreadable file, which is what makes it keep the old
  // text before replacing it.
  state->saves.mark_unreadable();
  save(*state, folders({"/m"}, "/o"));
  EXPECT_EQ(read_file(folder / "setup.json.defekt"), "older");
  EXPECT_EQ(read_file(folder / "setup.json.defekt-2"), "{\"libraries\": [\"/mine\"]");
  EXPECT_EQ(parse_json_text<SetupRecord>(read_file(file)).output, "/o");
  ASSERT_EQ(state->log.lines().size(), 1u);
  EXPECT_EQ(state->log.lines().front(), "Einrichtung in " + file.string() +
                                    " war nicht lesbar, aufbewahrt als " + file.string() +
                                    ".defekt-2");
  // Only once: the next save replaces the now readable file.
  save(*state, folders({"/m"}, "/p"));
  EXPECT_FALSE(fs::exists(folder / "setup.json.defekt-3"));
  EXPECT_EQ(state->log.lines().size(), 1u);
}

}  // namespace
}  // namespace tessarine::server
