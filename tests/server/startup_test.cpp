// Start-up of the tessarine-server program, run as a child process: its
// notes and banner in both languages, the folder checks, the stale-folder
// clean-up, the exit statuses and the accept loop under a descriptor shortage.
#include "server/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/intermediate.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
using test::ServerProcess;

// Passes the string's bytes through unchanged.
void write_text(const fs::path& path, const std::string& text) {
  test::write_bytes(path,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Splits at '\n'. A final newline adds no empty last line, because the loop stops once start
// reaches the size: "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and "" gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The server's standard output without the lines of other threads and
// programs: the library scan's lines, which its thread prints whenever it
// finishes, and the note of removed stage-1 folders, which a crashed run of
// any program may cause by leaving folders in /var/tmp (a folder the clean-up
// looks at whatever TMPDIR says).
std::vector<std::string> printed(const ServerProcess& server) {
  // Lines are matched by their fixed beginnings or endings, so any count in the clean-up note does
  // not matter.
  std::vector<std::string> lines;
  for (std::string& line : lines_of(server.out())) {
    if (line.starts_with("Suche bereit: ") || line.starts_with("Search ready: ") ||
        line.starts_with("library scan: ") ||
        line.ends_with(" liegengebliebene Zwischenordner im Temp-Ordner entfernt")) {
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The machine's names as uname(2) reports them: the node name and the
// ".local" name of its first label.
std::vector<std::string> machine_names() {
  // If the node name has no dot, find returns npos and substr takes the whole name: "nas" gives
  // {"nas", "nas.local"}, and "nas.home" gives {"nas.home", "nas.local"}.
  utsname system{};
  ::uname(&system);
  const std::string node = system.nodename;
  return {node, node.substr(0, node.find('.')) + ".local"};
}

// Each line ends in '\n', so a search may span two lines, as the note followed by "Sprache:
// Deutsch" does.
std::string printed_text(const ServerProcess& server) {
  std::string text;
  for (const std::string& line : printed(server)) text += line + "\n";
  return text;
}

// The German banner, which is the first printed line whenever no stored language overrides it.
std::string first_line(std::uint16_t port) {
  return "Tessarine-Oberfläche läuft auf http://127.0.0.1:" + std::to_string(port) +
         "/ (im Heimnetz: http://<IP dieses Rechners>:" + std::to_string(port) + "/)";
}

// The arguments of a test server: its setup file in `folder`, loopback, a
// port of the kernel's choice.
std::vector<std::string> args_in(const ScratchFolder& folder, std::vector<std::string> more = {}) {
  // Port 0 lets the kernel pick a free port; server.port() reports the one it chose.
  std::vector<std::string> args = {
      "--config", (folder / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Puts TMPDIR and the working folder inside the scratch folder, so stage-1 folders and relative
// paths in each run stay in it.
ServerProcess::Options in_temp(const ScratchFolder& folder) {
  fs::create_directories(folder / "tmp");
  ServerProcess::Options options;
  options.environment = {"TMPDIR=" + (folder / "tmp").string()};
  options.working_folder = folder.path();
  return options;
}

// Without a setup file, none is written at start, and the settings route returns the defaults with
// keys in alphabetical order.
TEST(Startup, WithoutSetupFileOrOptions) {
  ScratchFolder folder;
  ServerProcess server(args_in(folder), in_temp(folder));
  EXPECT_EQ(printed(server),
            (std::vector<std::string>{
                first_line(server.port()), "Bibliothek: ",
                "Ausgabe: noch nicht eingestellt – im Browser den Reiter „Einrichtung“ öffnen"}));
  EXPECT_EQ(server.err(), "");
  EXPECT_FALSE(fs::exists(folder / "setup.json"));
  EXPECT_EQ(test::http_exchange(server.port(), "GET", "/api/settings").body,
            R"({"bits":24,"dither":true,"dsd":128,"dsd_hinf":1.45,"dsd_order":7,"family":"auto",)"
            R"("filter":"nyquist","format":"dsf","gain":"auto","gapless":false,)"
            R"("noise_shaping":true,"target":"8fs"})");
}

// -l and --library add to one list in order, and the duplicate m1 is kept. The banner drops m2's
// trailing slash, but /api/setup keeps the path as given; the output folder is created.
TEST(Startup, CommandLineFoldersServeOnlyWithoutASetupFile) {
  ScratchFolder folder;
  fs::create_directories(folder / "m1");
  fs::create_directories(folder / "m2");
  ServerProcess server(
      args_in(folder, {"-l", (folder / "m1").string(), "--library", (folder / "m2").string() + "/",
                       "-l", (folder / "m1").string(), "-o", (folder / "out").string()}),
      in_temp(folder));
  const std::string m1 = (folder / "m1").string();
  EXPECT_EQ(printed(server), (std::vector<std::string>{
                                 first_line(server.port()),
                                 "Bibliothek: " + m1 + ", " + (folder / "m2").string() + ", " + m1,
                                 "Ausgabe: " + (folder / "out").string()}));
  EXPECT_TRUE(fs::is_directory(folder / "out"));
  EXPECT_FALSE(fs::exists(folder / "setup.json"));
  const test::HttpResponse setup = test::http_exchange(server.port(), "GET", "/api/setup");
  // Finds the slash-ended path as given, not the shortened form the banner prints.
  EXPECT_NE(setup.body.find("\"path\":\"" + (folder / "m2").string() + "/\""), std::string::npos);
}

// With a setup file present, the command-line "-l /ignored" is not used. The output " " counts as
// not set, and the unreachable library is reported and left out, so "Library: " stays empty.
TEST(Startup, EnglishSetupFile) {
  ScratchFolder folder;
  write_text(
      folder / "setup.json",
      R"({"libraries": ["/nowhere"], "output": " ", "sprache": "en", "klang": {"dsd": 100}})");
  ServerProcess server(args_in(folder, {"-l", "/ignored"}), in_temp(folder));
  EXPECT_EQ(printed(server),
            (std::vector<std::string>{
                "Setup from " + (folder / "setup.json").string(), first_line(server.port()),
                "Library: ", "Output: not set yet – open the Setup tab in the browser"}));
  EXPECT_EQ(server.err(),
            "Music folder not reachable, skipped: /nowhere (No such file or directory)\n");
  // The stored settings fail the check: the start-up defaults, without a word.
  EXPECT_NE(test::http_exchange(server.port(), "GET", "/api/settings").body.find("\"dsd\":128"),
            std::string::npos);
}

// The text lacks "output"; the parser notices at the closing brace, which is column 39. Start-up
// falls back to the -l folder and writes nothing. The first save, caused here by the language
// request, keeps the old text as ".defekt", and the keep note is printed before the language line.
TEST(Startup, UnreadableSetupFileGivesTheDefaultsAndIsKeptAtTheFirstSave) {
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  const std::string text = "{\"libraries\": [\"/mine\"], \"archiv\": \"x\"}";
  write_text(folder / "setup.json", text);
  ServerProcess server(args_in(folder, {"-l", (folder / "m").string()}), in_temp(folder));
  EXPECT_EQ(server.err(), "Einrichtung in " + (folder / "setup.json").string() +
                              " nicht lesbar, nehme die Vorgaben: missing field `output` at line 1 "
                              "column 39\n");
  EXPECT_EQ(printed(server)[1], "Bibliothek: " + (folder / "m").string());
  EXPECT_EQ(test::read_file(folder / "setup.json"), text) << "nothing written at start";
  EXPECT_EQ(
      test::http_exchange(server.port(), "POST", "/api/language", "{\"path\": \"de\"}").status,
      200u);
  EXPECT_EQ(test::read_file(folder / "setup.json.defekt"), text);
  EXPECT_NE(test::read_file(folder / "setup.json").find("\"sprache\": \"de\""), std::string::npos);
  // Waits for the notes printed after the save.
  server.collect_for(std::chrono::milliseconds(300));
  EXPECT_NE(
      printed_text(server).find("Einrichtung in " + (folder / "setup.json").string() +
                                " war nicht lesbar, aufbewahrt als " +
                                (folder / "setup.json").string() + ".defekt\nSprache: Deutsch\n"),
      std::string::npos);
}

// A FIFO, a folder or a link to a FIFO where the setup file belongs is no
// setup file: the server starts with the defaults without waiting on a
// writer, and a save does not replace the entry. (No system device is used:
// a regression would replace it.)
TEST(Startup, OddEntriesAtTheSetupPathAreNoSetupFile) {
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(folder / "folder.json");
  ASSERT_EQ(::mkfifo((folder / "other-fifo").c_str(), 0600), 0);
  fs::create_symlink(folder / "other-fifo", folder / "link.json");
  // Each odd entry gets its own server; the library line coming from -l shows the entry was not
  // read as a setup file.
  for (const char* name : {"fifo.json", "folder.json", "link.json"}) {
    std::vector<std::string> args = {"--config", (folder / name).string(), "--bind", "127.0.0.1",
                                     "--port", "0", "-l", (folder / "m").string()};
    ServerProcess server(args, in_temp(folder));
    EXPECT_EQ(printed(server)[1], "Bibliothek: " + (folder / "m").string()) << name;
    EXPECT_EQ(server.err(), "") << name;
    // Nor is it replaced by a save: the entry stays what it was.
    const test::HttpResponse save =
        test::http_exchange(server.port(), "POST", "/api/language", R"({"path": "de"})");
    // Rejected with 400, and the message names the entry, instead of replacing it.
    EXPECT_EQ(save.status, 400u) << name;
    EXPECT_NE(save.body.find("Einrichtung lässt sich nicht speichern: " + (folder / name).string()),
              std::string::npos)
        << save.body;
  }
  EXPECT_TRUE(fs::is_fifo(folder / "fifo.json"));
  EXPECT_TRUE(fs::is_directory(folder / "folder.json"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.json"));
  EXPECT_TRUE(fs::is_fifo(folder / "other-fifo"));
}

// The library list names m twice and a plain file once: the file is skipped and both m entries
// stay. The target is reported with its spaces as given, but the archive's leading spaces are
// trimmed. Messages come in the order libraries, target, archive.
TEST(Startup, FolderProblemsAreReportedAndLeftOut) {
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  fs::create_directories(folder / "blocked");
  write_text(folder / "file", "x");
  write_text(folder / "blocked" / "x", "x");
  const std::string m = (folder / "m").string();
  const std::string bad_target = " " + (folder / "file" / "out").string() + " ";
  const std::string bad_archive = (folder / "file" / "arch").string();
  write_text(folder / "setup.json",
             nlohmann::json{{"libraries", {m, (folder / "file").string(), m}},
                            {"output", bad_target},
                            {"archiv", "  " + bad_archive}}
                 .dump());
  ServerProcess server(args_in(folder), in_temp(folder));
  EXPECT_EQ(server.err(),
            "Musikordner ist kein Ordner, übersprungen: " + (folder / "file").string() +
                "\nZiel nicht erreichbar: " + bad_target +
                " (Not a directory)\nArchiv nicht erreichbar: " + bad_archive +
                " (Not a directory)\n");
  // Index 2 because the setup-file note and the banner come first.
  EXPECT_EQ(printed(server)[2], "Bibliothek: " + m + ", " + m);
}

// The target holds the music folder and the archive lies inside it, so both are refused and each
// falls back to not set, which /api/setup reports as ok false with no disk.
TEST(Startup, TargetOrArchiveAroundTheMusicIsRefused) {
  ScratchFolder folder;
  fs::create_directories(folder / "lib" / "m");
  const std::string m = (folder / "lib" / "m").string();
  const std::string lib = (folder / "lib").string();
  write_text(folder / "setup.json",
             nlohmann::json{{"libraries", {m}}, {"output", lib}, {"archiv", m + "/archiv"}}.dump());
  ServerProcess server(args_in(folder), in_temp(folder));
  EXPECT_EQ(server.err(),
            "Ziel abgelehnt: " + lib + " (das Ziel " + lib + " enthält den Musikordner " + m +
                ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk)\nArchiv abgelehnt: " + m +
                "/archiv (das Archiv " + m + "/archiv und der Musikordner " + m +
                " liegen ineinander. Bitte ein eigenes Archiv wählen, z. B. auf dem NAS)\n")
      << "standard output: " << server.out();
  EXPECT_EQ(printed(server).back(),
            "Ausgabe: noch nicht eingestellt – im Browser den Reiter „Einrichtung“ öffnen");
  const std::string setup = test::http_exchange(server.port(), "GET", "/api/setup").body;
  EXPECT_NE(setup.find("\"output\":{\"disk\":null,\"ok\":false"), std::string::npos) << setup;
  EXPECT_NE(setup.find("\"archive\":{\"auto\":false,\"disk\":null,\"ok\":false"),
            std::string::npos);
}

// The same folder check as the setup route, before anything is created: an
// archive inside the target is refused, and a refused archive's folders are
// never made.
TEST(Startup, NestedFoldersAreRefusedBeforeAnythingIsCreated) {
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  const std::string out = (folder / "out").string();
  const std::string in_target = out + "/archiv";
  const std::string in_music = (folder / "m" / "neu" / "archiv").string();
  // One archive inside the target, one under a music subfolder that does not exist; both runs must
  // refuse the archive.
  for (const std::string& archive : {in_target, in_music}) {
    write_text(folder / "setup.json",
               nlohmann::json{
                   {"libraries", {(folder / "m").string()}}, {"output", out}, {"archiv", archive}}
                   .dump());
    ServerProcess server(args_in(folder), in_temp(folder));
    EXPECT_TRUE(server.err().starts_with("Archiv abgelehnt: " + archive + " (")) << server.err();
    const std::string setup = test::http_exchange(server.port(), "GET", "/api/setup").body;
    EXPECT_NE(setup.find("\"archive\":{\"auto\":false,\"disk\":null,\"ok\":false"),
              std::string::npos)
        << setup;
  }
  // Neither the archive nor its missing parent was made, so the check comes before any creation.
  EXPECT_FALSE(fs::exists(folder / "out" / "archiv"));
  EXPECT_FALSE(fs::exists(folder / "m" / "neu"));
}

// Pseudo file systems are refused at start as by the setup route, in the
// stored language.
TEST(Startup, FoldersOnPseudoFileSystemsAreRefused) {
  // "/sys/neu" does not exist but is still refused by the file system it would lie on. Messages
  // use "proc" and "sysfs" as type names and are in English because the stored language is "en".
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  const std::string m = (folder / "m").string();
  write_text(folder / "setup.json", nlohmann::json{{"libraries", {"/proc", m}},
                                                   {"output", "/sys/neu"},
                                                   {"archiv", "/proc/archiv"},
                                                   {"sprache", "en"}}
                                        .dump());
  ServerProcess server(args_in(folder), in_temp(folder));
  const auto refused = [](const std::string& place, const std::string& type) {
    return place + " lies on the system file system " + type +
           " and cannot serve as music folder, target or archive";
  };
  EXPECT_EQ(server.err(), "Music folder refused, skipped: /proc (" + refused("/proc", "proc") +
                              ")\nTarget refused: /sys/neu (" + refused("/sys/neu", "sysfs") +
                              ")\nArchive refused: /proc/archiv (" +
                              refused("/proc/archiv", "proc") + ")\n");
  EXPECT_EQ(printed(server)[2], "Library: " + m);
}

TEST(Startup, LeftoverStageOneFoldersAreRemovedAndLogged) {
  ScratchFolder folder;
  const ServerProcess::Options options = in_temp(folder);
  // Each folder gets an "inner" child, so the clean-up must remove whole trees, not just empty
  // folders.
  for (int i = 1; i <= 3; ++i) {
    fs::create_directories(folder / "tmp" / core::stage_one_folder_name(2147483000, i) / "inner");
  }
  ServerProcess server(args_in(folder), options);
  // Three, or more when a crashed run left some in /var/tmp as well.
  const std::string note = lines_of(server.out()).front();
  EXPECT_TRUE(note.ends_with(" liegengebliebene Zwischenordner im Temp-Ordner entfernt")) << note;
  // std::stoul reads the leading count and stops at the first space.
  EXPECT_GE(std::stoul(note), 3u) << note;
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// After kill -9 during a conversion or a copy, the part and copy files stay.
// At start those that no process holds are removed in the background, in the
// output folder and the archive alike, with one log line; a held one, a link
// and anything else stay. Only what the programs' writers leave counts: a
// "{name}.part" that begins as a Tessarine output does, and ".{name}.kopie";
// another program's or the user's part file stays. Every folder a
// conversion may write into is swept ("@Live", "#…"), none that is hidden.
TEST(Startup, LeftoverPartAndCopyFilesThatNobodyHoldsAreRemoved) {
  // Seven are meant to go: 01.part, .02.flac.kopie, x.part, both archive files, @Live/03.part and
  // #Bonus/05.part. Nine are meant to stay: the locked one, 04.flac, the one in .hidden, the other
  // program's film part, NOTES.PART, the empty file, the nameless ".part", the file outside and
  // the link.
  ScratchFolder folder;
  fs::create_directories(folder / "m");
  const fs::path out = folder / "out";
  const fs::path archive = folder / "archiv";
  const std::vector<std::pair<fs::path, std::string>> files = {
      {out / "Album" / "01.part", "fLaC data"},
      {out / "Album" / ".02.flac.kopie", "data"},
      {out / "x.part", "RIFF data"},
      {out / "Album" / "held.part", "fLaC data"},
      {archive / "Album" / ".01.flac.kopie", "data"},
      {archive / "Album" / "03.part", "fLaC data"},  // a copy took it along
      {out / "Album" / "04.flac", "fLaC data"},
      {out / "@Live" / "03.part", "DSD data"},
      {out / "#Bonus" / "05.part", "RF64 data"},
      {out / ".hidden" / "06.part", "fLaC data"},
      {out / "Docs" / "film.mkv.part", "\x1a\x45\xdf\xa3 data"},
      {out / "Docs" / "NOTES.PART", "fLaC data"},
      {out / "Docs" / "empty.part", ""},
      {out / "Docs" / ".part", "fLaC data"},
      {folder / "elsewhere.part", "fLaC data"}};
  for (const auto& [file, text] : files) {
    fs::create_directories(file.parent_path());
    write_text(file, text);
  }
  fs::create_symlink(folder / "elsewhere.part", out / "Album" / "link.part");
  // A conversion still writing: another process holds its part file.
  const base::UniqueFd held(::open((out / "Album" / "held.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  write_text(folder / "setup.json", nlohmann::json{{"libraries", {(folder / "m").string()}},
                                                   {"output", out.string()},
                                                   {"archiv", archive.string()}}
                                        .dump());
  ServerProcess server(args_in(folder), in_temp(folder));
  const std::string note = "7 liegengebliebene Teil- und Kopierdateien entfernt\n";
  // The sweep runs in the background, so the test polls up to 200 × 50 ms, or 10 s, for the note.
  for (int i = 0; i < 200 && server.out().find(note) == std::string::npos; ++i) {
    server.collect_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(server.out().find(note), std::string::npos) << server.out();
  std::vector<std::string> left;
  // The iterator does not follow links, so link.part is listed as itself and elsewhere.part only
  // once. setup.json is the one file expected outside the sweep.
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (!entry.is_directory())
      left.push_back(entry.path().lexically_relative(folder.path()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "elsewhere.part", "out/.hidden/06.part", "out/Album/04.flac",
                      "out/Album/held.part", "out/Album/link.part", "out/Docs/.part",
                      "out/Docs/NOTES.PART", "out/Docs/empty.part", "out/Docs/film.mkv.part",
                      "setup.json"}));
}

TEST(Startup, ExitStatuses) {
  ScratchFolder folder;
  const std::string binary = test::server_binary().string();
  // An empty in_out or in_err matches any output, since find("") returns 0.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;
    std::string in_err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Browser-Oberfläche für den Tessarine (nur fürs Heimnetz).", ""},
      {{"--help"}, 0, "z. B. R:\\ (die RAM-Disk)", ""},
      {{"-V"}, 0, "0.1.0", ""},
      {{"--port", "65536"}, 2, "", "65536"},
      {{"--port", "-1"}, 2, "", ""},
      {{"--frobnicate"}, 2, "", "--frobnicate"},
      {{"--library"}, 2, "", ""},
      {{"--config", (folder / "s.json").string(), "--bind", "192.0.2.1", "--port", "0"},
       1,
       "",
       "Error: Server auf 192.0.2.1:0: Cannot assign requested address\n"},
      {{"--config", (folder / "s.json").string(), "--bind", "no-such-host.invalid", "--port", "0"},
       1,
       "",
       "Error: Server auf no-such-host.invalid:0: "},
  };
  for (const Case& c : cases) {
    const test::Outcome outcome =
        test::run_shell(test::command_line(binary, c.args), folder.path());
    EXPECT_EQ(outcome.status, c.status) << c.args.front();
    EXPECT_NE(outcome.out.find(c.in_out), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find(c.in_err), std::string::npos) << outcome.err;
  }
}

// The first server holds the port. Second runs with de.json, which does not exist, speak German,
// while en.json stores English.
TEST(Startup, AnAddressInUseEndsWithStatusOneInTheStoredLanguage) {
  ScratchFolder folder;
  ServerProcess first(args_in(folder), in_temp(folder));
  write_text(folder / "en.json", R"({"libraries": [], "output": "", "sprache": "en"})");
  const std::string port = std::to_string(first.port());
  for (const auto& [config, message] : std::vector<std::pair<std::string, std::string>>{
           {"de.json", "Error: Server auf 127.0.0.1:" + port + ": Address already in use\n"},
           {"en.json", "Error: server on 127.0.0.1:" + port + ": Address already in use\n"}}) {
    ServerProcess::Options options = in_temp(folder);
    // A server that fails to bind prints no banner, so waiting for one would never end.
    options.wait_for_banner = false;
    ServerProcess second(
        {"--config", (folder / config).string(), "--bind", "127.0.0.1", "-p", port}, options);
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.err(), message);
    EXPECT_EQ(second.out().find("läuft auf"), std::string::npos);
  }
  // The failed second starts leave the first server running.
  EXPECT_TRUE(first.running());
}

TEST(Startup, RunningOutOfDescriptorsDoesNotEndTheServer) {
  ScratchFolder folder;
  ServerProcess::Options options = in_temp(folder);
  // 24 descriptors, then 40 idle connections in the block below, so accept runs out of descriptors
  // while they are open.
  options.max_open_files = 24;
  ServerProcess server(args_in(folder), options);
  {
    // More idle connections than the server may hold descriptors for: its
    // accept fails with EMFILE until some of them close.
    std::vector<std::unique_ptr<test::HttpConnection>> idle;
    for (int i = 0; i < 40; ++i)
      idle.push_back(std::make_unique<test::HttpConnection>(server.port()));
    // Gives the accept loop time to hit the limit before the liveness check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server.running());
  }
  // Once the idle connections close at the end of the block, a new request is served again.
  EXPECT_EQ(test::http_exchange(server.port(), "GET", "/api/settings").status, 200u);
  EXPECT_TRUE(server.running());
}

// The open-file soft limit, 1024 on many systems, would let slow clients fill
// the descriptor table: the server raises it to the hard limit at start.
TEST(Startup, TheOpenFileSoftLimitIsRaisedToTheHardLimit) {
  ScratchFolder folder;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // A hard limit of 64 or less would leave nothing to raise.
  ASSERT_GT(own.rlim_max, rlim_t{64});
  ServerProcess::Options options = in_temp(folder);
  options.open_files_soft_limit = 64;
  ServerProcess server(args_in(folder), options);
  // The "Max open files" line lists the soft and hard limits after its name; the name is cut off
  // and the next two words are read.
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string line;
  std::string open_files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) open_files = line;
  }
  std::istringstream words(open_files.substr(std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, hard) << open_files;
  // The child inherits the test's hard limit, and /proc prints an infinite limit as "unlimited".
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
}

// The names the server answers to come from the machine, --host-name and
// --allow-host; any other name is refused, whatever the request.
TEST(Startup, TheServerAnswersOnlyToItsOwnAndTheAllowedNames) {
  ScratchFolder folder;
  ServerProcess server(args_in(folder, {"--host-name", "Wohnzimmer", "--allow-host",
                                        "music.example", "--allow-host", "proxy"}),
                       in_temp(folder));
  const std::string port = ":" + std::to_string(server.port());
  // Shows that names may come with or without the port, are compared without regard to case, and
  // may end in a dot.
  std::vector<std::string> allowed = {"127.0.0.1" + port, "localhost" + port, "Wohnzimmer",
                                      "MUSIC.example." + port, "proxy"};
  for (const std::string& name : machine_names()) allowed.push_back(name + port);
  for (const std::string& host : allowed) {
    test::HttpConnection connection(server.port());
    connection.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(connection.receive().status, 200u) << host;
  }
  // The names refused are an unrelated one, an allowed name with a suffix added, and the .local
  // form of --host-name, which is not added. Any path is refused, /api/dirs included.
  for (const std::string host : {"rebind.example", "music.example.evil", "wohnzimmer.local"}) {
    test::HttpConnection connection(server.port());
    connection.send("GET /api/dirs?path=/ HTTP/1.1\r\nHost: " + host + port + "\r\n\r\n");
    EXPECT_EQ(connection.receive().status, 403u) << host;
  }
}

// The order checked: an explicit --host-name, even an empty one, then the trimmed file, then
// COMPUTERNAME, then HOSTNAME, then "Tessarine". A blank file is passed over, but an empty
// COMPUTERNAME is taken.
TEST(Startup, HostNameTakesTheFirstThatApplies) {
  ScratchFolder folder;
  write_text(folder / "hostname", "  nas-1 \n");
  write_text(folder / "blank", "\n");
  Args args;
  EXPECT_EQ(host_name(args, folder / "hostname"), "nas-1");
  args.host_name = "";
  EXPECT_EQ(host_name(args, folder / "hostname"), "");
  args.host_name.reset();
  // The environment is saved here and restored at the end, so later tests see it unchanged.
  const char* computer = std::getenv("COMPUTERNAME");
  const char* host = std::getenv("HOSTNAME");
  const std::optional<std::string> saved_computer =
      computer ? std::optional<std::string>(computer) : std::nullopt;
  const std::optional<std::string> saved_host =
      host ? std::optional<std::string>(host) : std::nullopt;
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(host_name(args, folder / "blank"), "Tessarine");
  ::setenv("HOSTNAME", "from-hostname", 1);
  EXPECT_EQ(host_name(args, folder / "missing"), "from-hostname");
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(host_name(args, folder / "blank"), "");
  ::setenv("COMPUTERNAME", "\xFF", 1);
  EXPECT_EQ(host_name(args, folder / "blank"), "from-hostname");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  if (saved_computer) ::setenv("COMPUTERNAME", saved_computer->c_str(), 1);
  if (saved_host) ::setenv("HOSTNAME", saved_host->c_str(), 1);
}

TEST(Startup, SetupFileLiesBesideTheProgramUnlessConfigured) {
  Args args;
  // /proc/self/exe is the running program, here the test binary, so the default lies beside it.
  EXPECT_EQ(setup_file_path(args),
            fs::read_symlink("/proc/self/exe").parent_path() / "tessarine-einrichtung.json");
  args.config = "relative/setup.json";
  // A relative --config is kept as given, not made absolute.
  EXPECT_EQ(setup_file_path(args), fs::path("relative/setup.json"));
}

TEST(Startup, OptionsAndTheirDefaults) {
  const auto parse = [](std::vector<std::string> words) {
    return base::cmdline::parse(build_server_command(), words);
  };
  const Args defaults = args_from_parsed(parse({}).args);
  EXPECT_EQ(defaults.port, 8484);
  EXPECT_EQ(defaults.bind, "0.0.0.0");
  EXPECT_TRUE(defaults.library.empty());
  EXPECT_FALSE(defaults.output || defaults.config || defaults.host_name);
  const Args given = args_from_parsed(
      parse({"-l", "a", "--library=b", "-o", "out", "--config", "c", "-p", "0", "--bind", "::1",
             "--host-name", "Wohnzimmer", "--allow-host", "nas.example", "--allow-host=proxy"})
          .args);
  EXPECT_EQ(given.library, (std::vector<fs::path>{"a", "b"}));
  EXPECT_EQ(given.output, std::optional<fs::path>("out"));
  EXPECT_EQ(given.config, std::optional<fs::path>("c"));
  EXPECT_EQ(given.port, 0);
  EXPECT_EQ(given.bind, "::1");
  EXPECT_EQ(given.host_name, std::optional<std::string>("Wohnzimmer"));
  EXPECT_EQ(given.allow_hosts, (std::vector<std::string>{"nas.example", "proxy"}));
  EXPECT_TRUE(defaults.allow_hosts.empty());
  std::vector<std::string> names = machine_names();
  names.insert(names.end(), {"Wohnzimmer", "nas.example", "proxy"});
  // Machine names come first, then --host-name, then each --allow-host in order.
  EXPECT_EQ(allowed_host_names(given), names);
  EXPECT_EQ(allowed_host_names(defaults), machine_names());
  EXPECT_EQ(parse({"--allow-host"}).exit_status, 2);
  // 65535 is the highest port accepted; 65536 and "80x" end with status 2, as does --allow-host
  // given without a value.
  EXPECT_EQ(parse({"--port", "65535"}).kind, base::cmdline::ParseOutcome::Kind::Parsed);
  EXPECT_EQ(parse({"--port", "65536"}).exit_status, 2);
  EXPECT_EQ(parse({"--port", "80x"}).exit_status, 2);
}

}  // namespace
}  // namespace tessarine::server
