/*
 * Builds the two "not set" errors and the folder accessors over the setup store. Each throwing
 * form wraps its `try_` form and turns an absent folder into the matching error, so callers that
 * need a folder get a message instead of an empty optional.
 */
#include "server/state/app_state.h"

#include "base/error.h"
#include "base/messages.h"

namespace tessarine::server {

namespace fs = std::filesystem;

// base::tr picks the text when the error is built, so the language is the one in force at that
// moment, not when the message is shown.
base::Error no_target_error() {
  return base::Error(base::tr("kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)",
                              "no target set or not reachable (Setup tab)"));
}

base::Error no_archive_error() {
  return base::Error(base::tr("kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)",
                              "no archive set or not reachable (Setup tab)"));
}

std::vector<fs::path> setup_libraries(const AppState& state) {
  return state.setup.music_folders();
}

std::optional<fs::path> try_setup_output(const AppState& state) {
  return state.setup.output_folder();
}

std::optional<fs::path> try_setup_archive(const AppState& state) {
  return state.setup.archive_folder();
}

fs::path setup_output(const AppState& state) {
  std::optional<fs::path> folder = try_setup_output(state);
  if (!folder) throw no_target_error();
  return std::move(*folder);
}

fs::path setup_archive(const AppState& state) {
  std::optional<fs::path> folder = try_setup_archive(state);
  if (!folder) throw no_archive_error();
  return std::move(*folder);
}

}  // namespace tessarine::server
