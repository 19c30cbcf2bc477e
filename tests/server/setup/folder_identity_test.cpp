// Folders told apart by identity: a target, archive or music folder that is
// a second name of another one, or of a folder around it (a bind mount), is
// refused at start and by POST "/api/setup", where the path texts alone would
// let it pass and a deletion in the RAM tab would reach the user's music.
// The server runs as a child with bind mounts that only it sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ServerProcess;

TEST(FolderIdentity, SecondNamesOfOneFolderAreRefusedAtStartAndInTheSetup) {
  if (!ServerProcess::bind_mounts_possible()) GTEST_SKIP() << "no mount namespace here";
  const test::ScratchFolder scratch;
  const fs::path base = fs::canonical(scratch.path());
  const fs::path music = base / "music";
  const fs::path out = base / "out";
  fs::create_directories(music / "Album");
  std::ofstream(music / "Album" / "01.flac") << "original";
  fs::create_directories(out);
  // Second names that only the server sees: of the music folder, of the
  // folder around it, and of the target.
  const fs::path ram = base / "ram";
  const fs::path above = base / "above";
  const fs::path nas = base / "nas";
  for (const fs::path& name : {ram, above, nas}) fs::create_directories(name);
  std::ofstream(base / "setup.json")
      << json{{"libraries", {music.string()}}, {"output", ram.string()}}.dump();

  ServerProcess::Options options;
  options.bind_mounts = {{music, ram}, {base, above}, {out, nas}};
  ServerProcess server({"--config", (base / "setup.json").string(), "--bind", "127.0.0.1",
                        "--port", "0"},
                       options);
  const std::string holds_music =
      "das Ziel " + ram.string() + " enthält den Musikordner " + music.string() +
      ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk";
  EXPECT_NE(server.err().find("Ziel abgelehnt: " + ram.string() + " (" + holds_music + ")"),
            std::string::npos)
      << server.err();
  EXPECT_NE(server.out().find("Ausgabe: noch nicht eingestellt"), std::string::npos);

  const auto setup = [&](const json& body) {
    return test::http_exchange(server.port(), "POST", "/api/setup", body.dump());
  };
  const auto refusal = [&](const json& body) {
    const test::HttpResponse reply = setup(body);
    EXPECT_EQ(reply.status, 400u) << body.dump();
    return reply.status == 400 ? json::parse(reply.body)["error"].get<std::string>() : reply.body;
  };
  const json libraries = {music.string()};
  // The target is the music folder under another name.
  EXPECT_EQ(refusal({{"libraries", libraries}, {"output", ram.string()}}), holds_music);
  // The target is the folder around the music folder under another name.
  const fs::path above_music = above;
  EXPECT_EQ(refusal({{"libraries", libraries}, {"output", above_music.string()}}),
            "das Ziel " + above_music.string() + " enthält den Musikordner " + music.string() +
                ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk");
  // The archive is the target under another name, or the music folder.
  EXPECT_EQ(refusal({{"libraries", libraries}, {"output", out.string()}, {"archiv", nas.string()}}),
            "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner "
            "wählen, z. B. auf dem NAS");
  EXPECT_EQ(refusal({{"libraries", libraries}, {"output", out.string()}, {"archiv", ram.string()}}),
            "das Archiv " + ram.string() + " und der Musikordner " + music.string() +
                " liegen ineinander. Bitte ein eigenes Archiv wählen, z. B. auf dem NAS");
  // Folders apart from each other stay accepted.
  fs::create_directories(base / "archive");
  EXPECT_EQ(setup({{"libraries", libraries},
                   {"output", out.string()},
                   {"archiv", (base / "archive").string()}})
                .status,
            200u);
  EXPECT_TRUE(fs::exists(music / "Album" / "01.flac"));
}

}  // namespace
}  // namespace tessarine::server
