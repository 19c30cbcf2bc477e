/*
 * Tests the folder picker reply: dirs_reply turns a path into JSON, an empty path giving a start
 * list of likely places checked through an injected SystemView, a bare network host name giving a
 * mount hint as an error, and any other folder being resolved and listed with its visible
 * subfolders. Errors are read as text through test::error_text, in German by default and in
 * English while a test::Language(true) is alive.
 */
#include "server/library/dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/language.h"
#include "support/error_text.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the real system view except for two hooks: HOME is the given value, unset when nullopt,
// and only the listed paths count as folders.
engine::SystemView fake_system(std::optional<std::string> home, std::set<std::string> folders) {
  engine::SystemView system = engine::real_system();
  system.environment = [home](const char* name) -> std::optional<std::string> {
    return std::string(name) == "HOME" ? home : std::nullopt;
  };
  // The match is on the exact native string, so "/mnt/" would not count as "/mnt".
  system.is_directory = [folders](const fs::path& path) { return folders.contains(path.native()); };
  return system;
}

std::string error_text(std::string_view path) {
  return test::error_text([&] { dirs_reply(path); });
}

std::vector<std::string> names_of(const json& reply) {
  std::vector<std::string> names;
  for (const json& entry : reply["dirs"]) names.push_back(entry["name"]);
  return names;
}

TEST(FolderPicker, StartListOffersTheLikelyPlacesThatExist) {
  const json reply = dirs_reply("", fake_system("/home/anna", {"/mnt", "/dev/shm"}));
  EXPECT_EQ(reply, json::parse(R"({"dirs":[{"name":"/","path":"/"},
      {"name":"Benutzerordner","path":"/home/anna"},{"name":"/mnt","path":"/mnt"},
      {"name":"/dev/shm","path":"/dev/shm"}],"network":false,"parent":null,"path":""})"));
  const test::Language english(true);
  EXPECT_EQ(names_of(dirs_reply("", fake_system(std::nullopt, {"/media", "/run/media"}))),
            (std::vector<std::string>{"/", "/media", "/run/media"}));
  // A set but empty HOME still yields the home entry at index 1, though no folder is reported to
  // exist.
  EXPECT_EQ(names_of(dirs_reply("", fake_system("", {})))[1], "Home folder");
}

TEST(FolderPicker, BareNetworkHostsGetTheMountHint) {
  const std::string hint = "Netzwerkfreigaben von nas erst einhängen (mount), dann den Ordner hier wählen";
  // Any number of trailing backslashes still leaves a bare host.
  for (const char* text : {R"(\\nas)", R"(\\nas\)", R"(\\nas\\\)"}) EXPECT_EQ(error_text(text), hint) << text;
  EXPECT_EQ(error_text(R"(\\nas\music)"), R"(nicht gefunden: \\nas\music: No such file or directory)");
  // With no host name after the backslashes, the path is treated as an ordinary missing one.
  EXPECT_EQ(error_text(R"(\\)"), R"(nicht gefunden: \\: No such file or directory)");
  const test::Language english(true);
  EXPECT_EQ(error_text(R"(\\nas)"), "mount the network shares of nas first, then choose the folder here");
  EXPECT_EQ(error_text("/no/such"), "not found: /no/such: No such file or directory");
}

TEST(FolderPicker, ListsVisibleSubfoldersOfAnyFolderByName) {
  const test::ScratchFolder scratch;
  const fs::path base = fs::canonical(scratch.path());
  for (const char* dir : {"b", "A", "c", ".hidden", "#recycle", "$x", "@eaDir", "System Volume Information"}) {
    fs::create_directories(base / "pick" / dir);
  }
  test::make_file(base / "pick" / "a-file", 1);
  fs::create_directory_symlink(base / "pick", base / "via-link");

  // Listing through a folder link reports the resolved path and its real parent, and the plain
  // file is not listed.
  const json reply = dirs_reply((base / "via-link").native());
  EXPECT_EQ(reply["path"], (base / "pick").native());
  EXPECT_EQ(reply["parent"], base.native());
  EXPECT_EQ(names_of(reply), (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(reply["dirs"][0]["path"], (base / "pick" / "A").native());
  EXPECT_FALSE(reply.contains("network"));

  const json root = dirs_reply("/");
  // The root's parent is the empty path, the same path that asks for the start list.
  EXPECT_EQ(root["parent"], "");
  EXPECT_EQ(root["path"], "/");
  const std::vector<std::string> top = names_of(root);
  EXPECT_NE(std::find(top.begin(), top.end(), "tmp"), top.end());

  EXPECT_EQ(error_text((base / "pick" / "a-file").native()), "Not a directory");
}

}  // namespace
}  // namespace tessarine::server
