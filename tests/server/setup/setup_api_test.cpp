// The setup and language API on a real folder tree: the checks in their
// order, what a refused setup leaves behind, and what a successful one changes.
#include "server/setup/setup_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "server/setup/setup_file.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/language.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"
#include "support/test_server.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
// Inside a test body, `Setup` names GoogleTest's misspelling guard.
using SetupRecord = Setup;

// Builds a setup record as a request body would carry it, with its texts left untrimmed. An
// archive left at nullopt means the record has no archive at all, not an empty one.
SetupRecord request(std::vector<std::string> libraries, std::string output,
                    std::optional<std::string> archive = std::nullopt) {
  SetupRecord setup;
  setup.libraries = std::move(libraries);
  setup.output = std::move(output);
  setup.archiv = std::move(archive);
  return setup;
}

// Runs apply_setup and returns the short text of the base::Error it throws, in the language in
// force, or "accepted" when it returns; the reply JSON is dropped.
std::string refusal(const SharedState& state, const SetupRecord& setup) {
  try {
    apply_setup(state, setup);
  } catch (const base::Error& error) {
    return error.short_text();
  }
  return "accepted";
}

// A scratch tree with two music folders and the setup file's place.
struct Tree {
  ScratchFolder root;
  // Members are initialised in declaration order, so root exists before music, music2 and state
  // are built from its path.
  fs::path music = root / "music";
  fs::path music2 = root / "music2";
  // The setup file lies directly in root and is only written by a saved setup, so tests can check
  // that it is absent after refusals.
  SharedState state = test::fresh_state(root / "setup.json");
  // Only music/Album and music2 are made. out, nas and archive are left for apply_setup to create
  // or refuse.
  Tree() {
    fs::create_directories(music / "Album");
    fs::create_directories(music2);
  }
};

TEST(SetupApi, LibrariesAreTrimmedAndDirectRepeatsDropped) {
  Tree tree;
  const std::string m = tree.music.string();
  const std::string n = tree.music2.string();
  // Leading and trailing spaces are trimmed and the empty entry is dropped. Only a repeat of the
  // entry just before it goes: the second m is dropped, but the m after n stays, giving m, n, m.
  const nlohmann::json reply = apply_setup(
      tree.state, request({"  " + m + " ", m, "", n, m}, " " + (tree.root / "out").string()));
  EXPECT_EQ(tree.state->setup.get().setup.libraries, (std::vector<std::string>{m, n, m}));
  EXPECT_EQ(tree.state->setup.get().music_folders,
            (std::vector<fs::path>{tree.music, tree.music2, tree.music}));
  EXPECT_EQ(tree.state->setup.get().setup.output, (tree.root / "out").string());
  EXPECT_EQ(tree.state->setup.get().output_folder, tree.root / "out");
  EXPECT_EQ(reply["libraries"].size(), 3u);
  EXPECT_EQ(reply["output"]["path"], (tree.root / "out").string());
  EXPECT_TRUE(reply["output"]["ok"].get<bool>());
  // A total above zero shows the reply reads the disk of the target that the setup has just
  // created.
  EXPECT_TRUE(reply["output"]["disk"]["total"].get<std::uint64_t>() > 0);
  EXPECT_EQ(reply["config"], (tree.root / "setup.json").string());
  // With no archive given, the archive block reports an empty path, not ok, no disk and automatic
  // archiving off.
  EXPECT_EQ(reply["archive"],
            (nlohmann::json{{"auto", false}, {"disk", nullptr}, {"ok", false}, {"path", ""}}));
  const SetupRecord written =
      parse_json_text<SetupRecord>(test::read_file(tree.root / "setup.json"));
  EXPECT_EQ(written.libraries, tree.state->setup.get().setup.libraries);
  EXPECT_EQ(written.output, tree.state->setup.get().setup.output);
  // The saved file also carries the sound settings in force under klang, so one file holds both.
  EXPECT_EQ(written.klang, std::optional<engine::Settings>(tree.state->settings.get()));
  {
    // The scan that the change started may have logged its end already.
    ASSERT_GE(tree.state->log.lines().size(), 1u);
    // The first log line names the libraries in their stored order, repeats included, and the
    // trimmed target.
    EXPECT_EQ(tree.state->log.lines().front(), "Einrichtung geändert: Musik aus " + m + ", " + n + ", " +
                                           m + ", Ziel " + (tree.root / "out").string());
    // Any later lines come from the scan the change started. Their number depends on timing, so
    // only their prefix is checked.
    for (std::size_t i = 1; i < tree.state->log.lines().size(); ++i) {
      EXPECT_TRUE(tree.state->log.lines()[i].starts_with("Suche bereit: ")) << tree.state->log.lines()[i];
    }
  }
  // The write test's file must be gone once the setup has been accepted.
  EXPECT_FALSE(fs::exists(tree.root / "out" / ".tessarine-schreibtest"));
}

// The write test never opens an entry that lies under its name: it writes a
// fresh file of its own beside it (created exclusively, a unique name) and
// removes only that. A link to a file elsewhere (that file keeps its
// content), a FIFO (not waited on) and a hard link to a finished result
// (never cut to "ok") all stay as they were, and the setup is accepted.
TEST(SetupApi, TheWriteTestNeverWritesThroughWhatLiesUnderItsName) {
  Tree tree;
  const fs::path out = tree.root / "out";
  fs::create_directories(out / "Album");
  test::write_bytes(tree.root / "elsewhere", std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
  test::write_bytes(out / "Album" / "01.flac", std::vector<std::uint8_t>{'f', 'L', 'a', 'C', '1'});
  const fs::path name = out / ".tessarine-schreibtest";
  const test::TestServer server(tree.state);
  const auto setup = [&] {
    return test::http_exchange(
        server.port(), "POST", "/api/setup",
        nlohmann::json{{"libraries", {tree.music.string()}}, {"output", out.string()}}.dump());
  };
  const auto names_in_output = [&] {
    std::vector<std::string> names;
    // Sorted so the listing compares equal whatever order the directory yields.
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Only the planted entry and Album may remain, so no helper file of the write test is left
  // behind.
  const std::vector<std::string> planted{".tessarine-schreibtest", "Album"};

  // A hard link from the test's name to a finished result: writing through it would change
  // 01.flac. The unchanged "fLaC1" and a link count still at 2 show the name was neither opened
  // for writing nor unlinked.
  fs::create_hard_link(out / "Album" / "01.flac", name);
  test::HttpResponse reply = setup();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(test::read_file(out / "Album" / "01.flac"), "fLaC1");
  EXPECT_EQ(fs::hard_link_count(name), 2u);
  EXPECT_EQ(names_in_output(), planted);

  fs::remove(name);
  // A symlink under the test's name pointing to a file outside the target; "keep" must survive
  // unchanged.
  fs::create_symlink(tree.root / "elsewhere", name);
  reply = setup();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(test::read_file(tree.root / "elsewhere"), "keep");
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(names_in_output(), planted);

  fs::remove(name);
  // Opening a FIFO for writing blocks until a reader appears, so a reply arriving at all shows the
  // FIFO was never opened.
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  reply = setup();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_TRUE(fs::is_fifo(name));
  EXPECT_EQ(names_in_output(), planted);

  // With nothing there, the test's own name is used and gone afterwards.
  fs::remove(name);
  // Only here does the name end up used and removed, leaving Album alone.
  EXPECT_EQ(setup().status, 200u);
  EXPECT_EQ(names_in_output(), std::vector<std::string>{"Album"});
}

TEST(SetupApi, RefusalsInTheirOrderChangeNothing) {
  Tree tree;
  const std::string m = tree.music.string();
  fs::path file = tree.root / "file.txt";
  test::write_bytes(file, std::vector<std::uint8_t>{'x'});
  struct Case {
    SetupRecord setup;
    std::string german;
  };
  // Each case passes every check before its own, so the table pins the order: libraries given,
  // target given, libraries exist and are folders, target creatable, target holding a music
  // folder, pseudo file system, archive creatable, archive against target, archive against music.
  // The library cases use "/x" as target because the library check fails first. The three-byte
  // text with an embedded NUL is reported as not found, and the message keeps all three bytes.
  // file/out fails with "Not a directory" because its parent is a plain file. Archive checks run
  // both ways: an archive holding the target (root) and one inside a music folder are both
  // refused.
  const std::vector<Case> cases = {
      {request({" ", ""}, ""), "mindestens einen Musikordner angeben"},
      {request({m}, "   "), "ein Ziel angeben (z. B. die RAM-Disk)"},
      {request({m, (tree.root / "none").string()}, "/x"),
       "Musikordner nicht gefunden: " + (tree.root / "none").string() +
           ": No such file or directory"},
      {request({std::string("a\0b", 3)}, "/x"),
       "Musikordner nicht gefunden: " + std::string("a\0b", 3) + ": No such file or directory"},
      {request({file.string()}, "/x"), "kein Ordner: " + file.string()},
      {request({m}, (file / "out").string()),
       "Ziel lässt sich nicht anlegen: " + (file / "out").string() + ": Not a directory"},
      {request({m}, m), "das Ziel " + m + " enthält den Musikordner " + m +
                            ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk"},
      {request({(tree.music / "Album").string()}, m),
       "das Ziel " + m + " enthält den Musikordner " + (tree.music / "Album").string() +
           ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk"},
      {request({m}, "/proc"),
       "/proc liegt auf dem Systemdateisystem proc und taugt nicht als Musikordner, Ziel oder "
       "Archiv"},
      {request({m}, (tree.root / "out").string(), (file / "a").string()),
       "Archiv lässt sich nicht anlegen: " + (file / "a").string() + ": Not a directory"},
      {request({m}, (tree.root / "out").string(), (tree.root / "out" / "archive").string()),
       "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner "
       "wählen, "
       "z. B. auf dem NAS"},
      {request({m}, (tree.root / "out").string(), tree.root.path().string()),
       "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner "
       "wählen, "
       "z. B. auf dem NAS"},
      {request({m}, (tree.root / "out").string(), m),
       "das Archiv " + m + " und der Musikordner " + m +
           " liegen ineinander. Bitte ein eigenes Archiv wählen, z. B. auf dem NAS"},
      {request({m}, (tree.root / "out").string(), (tree.music / "Archiv").string()),
       "das Archiv " + (tree.music / "Archiv").string() + " und der Musikordner " + m +
           " liegen ineinander. Bitte ein eigenes Archiv wählen, z. B. auf dem NAS"},
      {request({(tree.music / "Album").string()}, (tree.root / "out").string(), m),
       "das Archiv " + m + " und der Musikordner " + (tree.music / "Album").string() +
           " liegen ineinander. Bitte ein eigenes Archiv wählen, z. B. auf dem NAS"},
  };
  // All cases run against one state, so any change a refusal left behind would show in the checks
  // after the loop.
  for (const Case& c : cases) EXPECT_EQ(refusal(tree.state, c.setup), c.german);
  // Archives are only created after all their checks pass; the target out may still have been made
  // by its own check.
  EXPECT_FALSE(fs::exists(tree.root / "out" / "archive")) << "never created for the check";
  EXPECT_FALSE(fs::exists(tree.music / "Archiv")) << "never created for the check";
  // No refusal writes the setup file or the log, or changes the folders in force.
  EXPECT_FALSE(fs::exists(tree.root / "setup.json"));
  EXPECT_TRUE(tree.state->log.lines().empty());
  EXPECT_TRUE(tree.state->setup.get().music_folders.empty());
  // Language switches messages to English for its scope; the same checks then give English texts.
  const test::Language english(true);
  EXPECT_EQ(refusal(tree.state, request({m}, "")), "enter a target (e.g. the RAM disk)");
  EXPECT_EQ(refusal(tree.state, request({m}, (tree.root / "out").string(), m)),
            "the archive " + m + " and the music folder " + m +
                " lie inside each other. Please choose a separate archive, e.g. on the NAS");
}

TEST(SetupApi, AnExistingNestedArchiveStays) {
  Tree tree;
  fs::create_directories(tree.root / "out" / "archive");
  // An archive that already exists inside the target is refused just like a missing one, and the
  // refusal leaves it in place.
  EXPECT_EQ(refusal(tree.state, request({tree.music.string()}, (tree.root / "out").string(),
                                        (tree.root / "out" / "archive").string())),
            "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner "
            "wählen, z. B. auf dem NAS");
  EXPECT_TRUE(fs::exists(tree.root / "out" / "archive"));
}

// Nothing is created for a refused setup: neither a nested archive with its
// missing parents nor a target that holds a music folder.
TEST(SetupApi, ARefusedSetupCreatesNoFolders) {
  Tree tree;
  const std::string out = (tree.root / "out").string();
  // The archive has missing parents under out and is refused as lying inside the target; the next
  // case is refused for lying inside the music folder. Neither neu folder may appear.
  EXPECT_NE(refusal(tree.state, request({tree.music.string()}, out, out + "/neu/archiv")),
            "accepted");
  EXPECT_NE(refusal(tree.state,
                    request({tree.music.string()}, out, (tree.music / "neu" / "archiv").string())),
            "accepted");
  EXPECT_FALSE(fs::exists(tree.root / "out" / "neu"));
  EXPECT_FALSE(fs::exists(tree.music / "neu"));
}

// Folders of the kernel's pseudo file systems hold millions of entries or
// refuse every write: none is taken as music folder, target or archive, and
// nothing is created on the way to the refusal.
TEST(SetupApi, FoldersOnPseudoFileSystemsAreRefused) {
  Tree tree;
  const std::string m = tree.music.string();
  const std::string out = (tree.root / "out").string();
  const auto refused = [](const std::string& place, const std::string& type) {
    return place + " liegt auf dem Systemdateisystem " + type +
           " und taugt nicht als Musikordner, Ziel oder Archiv";
  };
  // One pseudo-file-system folder among real libraries refuses the whole setup; sysfs is named as
  // the type for /sys/kernel.
  EXPECT_EQ(refusal(tree.state, request({m, "/proc"}, out)), refused("/proc", "proc"));
  EXPECT_EQ(refusal(tree.state, request({"/sys/kernel"}, out)), refused("/sys/kernel", "sysfs"));
  // /proc/neu does not exist, yet it is refused with type proc rather than with an error from
  // creating it.
  EXPECT_EQ(refusal(tree.state, request({m}, "/proc/neu")), refused("/proc/neu", "proc"));
  EXPECT_EQ(refusal(tree.state, request({m}, out, "/sys/neu/archiv")),
            refused("/sys/neu/archiv", "sysfs"));
  // None of these refusals installs music folders.
  EXPECT_TRUE(tree.state->setup.get().music_folders.empty());
  const test::Language english(true);
  EXPECT_EQ(refusal(tree.state, request({m}, "/proc")),
            "/proc lies on the system file system proc and cannot serve as music folder, target or "
            "archive");
}

// A target below a music folder is accepted, while a target holding a music folder is refused.
TEST(SetupApi, ATargetBelowAMusicFolderIsAccepted) {
  Tree tree;
  EXPECT_EQ(refusal(tree.state, request({tree.music.string()}, (tree.music / "hires").string())),
            "accepted");
}

TEST(SetupApi, ArchiveIsStoredTrimmedAndWithoutItAutomaticArchivingIsOff) {
  Tree tree;
  SetupRecord with_archive = request({tree.music.string()}, (tree.root / "out").string(),
                                     "  " + (tree.root / "nas").string() + " ");
  with_archive.archiv_auto = true;
  const nlohmann::json reply = apply_setup(tree.state, with_archive);
  EXPECT_EQ(tree.state->setup.get().setup.archiv, (tree.root / "nas").string());
  EXPECT_EQ(tree.state->setup.get().archive_folder, tree.root / "nas");
  EXPECT_TRUE(reply["archive"]["auto"].get<bool>());
  EXPECT_TRUE(reply["archive"]["ok"].get<bool>());
  // An archive of spaces only counts as none; automatic archiving is then turned off even though
  // it was asked for.
  SetupRecord without = request({tree.music.string()}, (tree.root / "out").string(), "  ");
  without.archiv_auto = true;
  apply_setup(tree.state, without);
  EXPECT_FALSE(tree.state->setup.get().setup.archiv);
  EXPECT_FALSE(tree.state->setup.get().setup.archiv_auto);
  EXPECT_FALSE(tree.state->setup.get().archive_folder);
  // The pattern ends in a quote, so it matches the key "archiv" but not "archiv_auto"; the archive
  // key is left out of the file.
  EXPECT_EQ(test::read_file(tree.root / "setup.json").find("archiv\""), std::string::npos);
}

TEST(SetupApi, TheLanguageChangesOnlyThroughItsRoute) {
  Tree tree;
  SetupRecord english = request({tree.music.string()}, (tree.root / "out").string());
  // A sprache in the setup body is ignored: not stored, not switched and not written to the file.
  english.sprache = "en";
  apply_setup(tree.state, english);
  EXPECT_FALSE(tree.state->setup.get().setup.sprache);
  EXPECT_FALSE(base::english());
  EXPECT_EQ(test::read_file(tree.root / "setup.json").find("sprache"), std::string::npos);
}

TEST(SetupApi, SetLanguageTrimsLowerCasesAndStores) {
  Tree tree;
  // restore starts in German and resets the language when it leaves scope.
  const test::Language restore(false);
  // " EN " is trimmed and lower-cased to "en"; the language switches, is stored in the state and
  // the file, and is logged in the new language.
  EXPECT_EQ(set_language(*tree.state, PathBody{" EN "}), (nlohmann::json{{"lang", "en"}}));
  EXPECT_TRUE(base::english());
  EXPECT_EQ(tree.state->setup.get().setup.sprache, std::optional<std::string>("en"));
  EXPECT_EQ(parse_json_text<SetupRecord>(test::read_file(tree.root / "setup.json")).sprache,
            std::optional<std::string>("en"));
  EXPECT_EQ(tree.state->log.lines().back(), "Language: English");
  try {
    set_language(*tree.state, PathBody{"fr"});
    ADD_FAILURE();
  } catch (const base::Error& error) {
    // The refusal text uses the language in force, here English; after switching to German the
    // same refusal reads "Sprache: de oder en".
    EXPECT_EQ(error.short_text(), "language: de or en");
  }
  EXPECT_EQ(set_language(*tree.state, PathBody{"De"}), (nlohmann::json{{"lang", "de"}}));
  EXPECT_FALSE(base::english());
  EXPECT_EQ(tree.state->log.lines().back(), "Sprache: Deutsch");
  try {
    // Only the exact codes pass after trimming and lower-casing; "en-GB" is refused.
    set_language(*tree.state, PathBody{"en-GB"});
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_EQ(error.short_text(), "Sprache: de oder en");
  }
}

// Language requests at the same time: whichever is stored last is also the
// language in use. (The setup file's folder is missing, so the saves fail at
// once; the language stays in force in memory all the same.)
TEST(SetupApi, TheLanguageInUseAlwaysMatchesTheStoredOne) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "missing" / "setup.json");
  const test::Language restore(false);
  int disagreeing = 0;
  for (int round = 0; round < 30; ++round) {
    // The latch releases all eight requests at once, four for de and four for en. Each save throws
    // because the file's folder is missing. After the joins, the language in use must equal the
    // stored one; 30 rounds give the interleavings a chance to differ.
    std::latch start(8);
    std::vector<std::thread> requests;
    for (int i = 0; i < 8; ++i) {
      requests.emplace_back([&, i] {
        start.arrive_and_wait();
        EXPECT_THROW(set_language(*state, PathBody{i % 2 == 0 ? "de" : "en"}), base::Error);
      });
    }
    for (std::thread& request : requests) request.join();
    if (base::english() != (state->setup.get().setup.sprache == std::optional<std::string>("en"))) {
      ++disagreeing;
    }
  }
  EXPECT_EQ(disagreeing, 0);
}

TEST(SetupApi, ALanguageThatCannotBeSavedStaysInForce) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "missing" / "setup.json");
  const test::Language restore(false);
  // The save fails, yet the language is in use and stored in the state. The empty log shows the
  // change is logged only after a successful save.
  EXPECT_THROW(set_language(*state, PathBody{"en"}), base::Error);
  EXPECT_TRUE(base::english());
  EXPECT_EQ(state->setup.get().setup.sprache, std::optional<std::string>("en"));
  EXPECT_TRUE(state->log.lines().empty());
}

TEST(SetupApi, ASetupThatCannotBeSavedIsNotApplied) {
  ScratchFolder folder;
  fs::create_directories(folder / "music");
  const SharedState state = test::fresh_state(folder / "missing" / "setup.json");
  // A save that fails leaves the folders in force untouched. The error names the file and the
  // system's reason.
  EXPECT_EQ(refusal(state, request({(folder / "music").string()}, (folder / "out").string())),
            "Einrichtung lässt sich nicht speichern: " +
                (folder / "missing" / "setup.json").string() + ": No such file or directory");
  EXPECT_TRUE(state->setup.get().music_folders.empty());
  EXPECT_FALSE(state->setup.get().output_folder);
  EXPECT_TRUE(fs::exists(folder / "out")) << "a target created by the check stays";
}

TEST(SetupApi, ReplyShowsTheStoredTextsAndTheirStateNow) {
  Tree tree;
  // The state is set directly, bypassing apply_setup, so the stored texts stay untrimmed and point
  // to folders that are missing.
  tree.state->setup.update([&](SetupState& setup) {
    setup.setup = request({tree.music.string(), "/nowhere"}, " /not/made ", "/nas");
    setup.setup.archiv_auto = true;
  });
  // The reply shows each stored text as it is, spaces included. ok and disk come from the folders
  // as they are at the time of the call.
  const nlohmann::json reply = setup_reply(*tree.state);
  EXPECT_EQ(reply["libraries"],
            (nlohmann::json::array({{{"ok", true}, {"path", tree.music.string()}},
                                    {{"ok", false}, {"path", "/nowhere"}}})));
  EXPECT_EQ(reply["output"],
            (nlohmann::json{{"disk", nullptr}, {"ok", false}, {"path", " /not/made "}}));
  EXPECT_EQ(reply["archive"],
            (nlohmann::json{{"auto", true}, {"disk", nullptr}, {"ok", false}, {"path", "/nas"}}));
  // Removing the music folder turns its ok to false on the next reply, so the state is read afresh
  // on each call.
  fs::remove(tree.music / "Album");
  fs::remove(tree.music);
  EXPECT_FALSE(setup_reply(*tree.state)["libraries"][0]["ok"].get<bool>());
}

TEST(SetupApi, ConcurrentSavesLeaveTheFileAndTheStateAgreeing) {
  Tree tree;
  const std::string a = (tree.root / "out-a").string();
  const std::string b = (tree.root / "out-b").string();
  for (int round = 0; round < 10; ++round) {
    // Two setups race with a language change. Whichever setup lands last must appear in both the
    // file and the state. Since apply_setup ignores sprache, the file holds the language of the
    // round.
    std::thread first([&] { apply_setup(tree.state, request({tree.music.string()}, a)); });
    std::thread second([&] { apply_setup(tree.state, request({tree.music2.string()}, b)); });
    std::thread third([&] { set_language(*tree.state, PathBody{round % 2 == 0 ? "de" : "en"}); });
    first.join();
    second.join();
    third.join();
    const SetupRecord written =
        parse_json_text<SetupRecord>(test::read_file(tree.root / "setup.json"));
    EXPECT_TRUE(written.output == a || written.output == b) << written.output;
    EXPECT_EQ(written.output, tree.state->setup.get().setup.output);
    EXPECT_EQ(written.libraries, tree.state->setup.get().setup.libraries);
    EXPECT_EQ(written.sprache, std::optional<std::string>(round % 2 == 0 ? "de" : "en"));
  }
  // This test has no Language guard, so the global language is reset to German by hand.
  base::set_english(false);
}

}  // namespace
}  // namespace tessarine::server
