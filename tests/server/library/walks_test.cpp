// The server's walks over trees that cost the old walks memory quadratic in
// their depth or time exponential in their links: a tree far deeper than a
// path can name in the target (swept at start and deleted under a limit of the
// address space), a ladder of links in the target (listed) and in a music
// folder (indexed). The server runs as a child process, so a walk that never
// ends is ended with it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "server/library/listings.h"
#include "support/deep_tree.h"
#include "support/error_text.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/storage_state.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ServerProcess;

// A server on `base`/setup.json with the music folder `music` and the
// target `out`.
std::vector<std::string> server_args(const fs::path& base, const fs::path& music,
                                     const fs::path& out) {
  std::ofstream(base / "setup.json")
      << json{{"libraries", {music.string()}}, {"output", out.string()}}.dump();
  return {"--config", (base / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"};
}

// Collects the server's output until `line` has arrived (at most 20 s).
bool wait_for_line(ServerProcess& server, const std::string& line) {
  for (int i = 0; i < 400 && server.out().find(line) == std::string::npos; ++i) {
    server.collect_for(std::chrono::milliseconds(50));
  }
  return server.out().find(line) != std::string::npos;
}

// Folders `prefix`0 … `prefix``rungs` in `folder`, each holding `links`
// links "l0", "l1", … to the next and the file `file`.
void make_ladder(const fs::path& folder, const std::string& prefix, int rungs, int links,
                 const std::string& file) {
  for (int rung = 0; rung <= rungs; ++rung) {
    const fs::path here = folder / (prefix + std::to_string(rung));
    fs::create_directories(here);
    std::ofstream(here / file) << "abc";
    if (rung == rungs) continue;
    for (int link = 0; link < links; ++link) {
      fs::create_directory_symlink(folder / (prefix + std::to_string(rung + 1)),
                                   here / ("l" + std::to_string(link)));
    }
  }
}

// The address space a process has mapped now, in bytes (VmSize).
rlim_t mapped_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    rlim_t kb = 0;
    if (key == "VmSize:" && status >> kb) return kb * 1024;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// 2 000 levels of 250-byte names in the target, a writer's leftover at the
// bottom. Holding the path at every level cost memory quadratic in the depth
// (about 1 GB for this tree): the delete failed with std::bad_alloc and left
// the tree half deleted under a limit of the address space 512 MB above what
// the server maps when it is ready, which the walks by name and descriptor
// never come near.
TEST(ServerWalks, ATreeFarDeeperThanAPathIsSweptAndDeletedUnderAMemoryLimit) {
  constexpr std::size_t kLevels = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kLevels + 256) {
    GTEST_SKIP() << "descriptor limit " << files.rlim_max;
  }
  const test::ScratchFolder scratch;
  const fs::path base = fs::canonical(scratch.path());
  fs::create_directories(base / "music");
  fs::create_directories(base / "out");
  const std::string name(250, 'd');
  test::make_chain(base / "out", kLevels, name, "01.part", "fLaC unfinished");

  ServerProcess server(server_args(base, base / "music", base / "out"));
  EXPECT_TRUE(wait_for_line(server, "1 liegengebliebene Teil- und Kopierdateien entfernt\n"))
      << server.out();
  const rlim_t limit = mapped_bytes(server.pid()) + (rlim_t{512} << 20);
  const rlimit address_space{limit, limit};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &address_space, nullptr), 0);

  const test::HttpResponse reply =
      test::http_exchange(server.port(), "POST", "/api/output/delete",
                          json{{"path", (base / "out" / name).string()}}.dump());
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_empty(base / "out"));

  // Whatever is left goes here: the scratch folder's removal works by path.
  const rlimit before = files;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  test::remove_chain(base / "out", name);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// Folders n0 … n40 in the target, each holding two links to the next: no
// loop, but 2^40 ways down. The listing never answered; now each folder
// counts once a walk.
TEST(ServerWalks, ALadderOfLinksInTheTargetIsListed) {
  const test::ScratchFolder scratch;
  const fs::path base = fs::canonical(scratch.path());
  fs::create_directories(base / "music");
  make_ladder(base / "out", "n", 40, 2, "x.flac");
  ServerProcess server(server_args(base, base / "music", base / "out"));

  test::HttpConnection connection(server.port(), std::chrono::seconds(30));
  const test::HttpResponse reply = connection.exchange("GET", "/api/output");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const json items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 41u);
  EXPECT_EQ(items[0]["name"], "n0");
  EXPECT_EQ(items[0]["size"], 41 * 3);
  EXPECT_EQ(items[0]["files"].size(), 41u);
  EXPECT_EQ(items[40]["name"], "n9");
  EXPECT_EQ(items[40]["size"], 32 * 3);  // n9 … n40
}

// Seven folders in a music folder, each holding twelve links to the next:
// the scan indexed every way down (12^6 of them) and grew without end. Now
// each folder is walked once; the links are indexed under their names, and
// the log says how many folders were reached again.
TEST(ServerWalks, ALadderOfLinksInAMusicFolderIsIndexedOnce) {
  const test::ScratchFolder scratch;
  const fs::path base = fs::canonical(scratch.path());
  make_ladder(base / "music", "L", 7, 12, "x.txt");
  fs::create_directories(base / "out");
  ServerProcess server(server_args(base, base / "music", base / "out"));
  // L0 … L7 on top, and the twelve links of each of L0 … L6 (every rung is
  // a top folder too, so each is entered within the seven levels).
  EXPECT_TRUE(wait_for_line(server, "Suche bereit: 92 Ordner\n")) << server.out();
  EXPECT_TRUE(wait_for_line(server, "Suche: ")) << server.out();
}

// A listing whose client has gone ends its walks: nobody reads its reply.
TEST(ServerWalks, AListingEndsWhenItsClientHasGone) {
  test::StorageFolders folders;
  test::make_file(folders.out / "Album" / "01.flac", 10);
  test::make_file(folders.archive / "Album" / "01.flac", 10);
  const SharedState state = test::storage_state({}, folders.out, folders.archive);
  int asked = 0;
  const auto gone = [&] { return ++asked > 0; };
  EXPECT_EQ(test::error_text([&] { list_output(*state, gone); }), "Anfrage abgebrochen");
  EXPECT_EQ(test::error_text([&] { list_archive(*state, gone); }), "Anfrage abgebrochen");
  EXPECT_EQ(list_output(*state)["items"].size(), 1u);
}

}  // namespace
}  // namespace tessarine::server
