// Test helper: a shared server state whose setup names given folders, and
// small ways to build the trees that the library-and-storage tests read.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/state/app_state.h"
#include "support/scratch_folder.h"

namespace tessarine::test {

// A state with the resolved folders set directly (as the setup would).
inline server::SharedState storage_state(std::vector<std::filesystem::path> music,
                                         std::optional<std::filesystem::path> output = {},
                                         std::optional<std::filesystem::path> archive = {}) {
  auto state = std::make_shared<server::AppState>();
  server::SetupState setup;
  setup.music_folders = std::move(music);
  setup.output_folder = std::move(output);
  setup.archive_folder = std::move(archive);
  state->setup.replace(std::move(setup));
  return state;
}

// A scratch folder (canonical path) with the places of an output folder and an
// archive in it; neither is created.
struct StorageFolders {
  ScratchFolder scratch;
  std::filesystem::path base = std::filesystem::canonical(scratch.path());
  std::filesystem::path out = base / "out";
  std::filesystem::path archive = base / "archive";
};

// Creates the file (and its folders) holding `bytes` characters.
inline void make_file(const std::filesystem::path& path, std::size_t bytes, char fill = 'x') {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

}  // namespace tessarine::test
