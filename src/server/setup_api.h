// The setup and language API: POST and GET "/api/setup", POST "/api/language",
// and the folder checks that start-up shares with them.
//
// `apply_setup` checks a new setup against the file system (music folders
// exist, the target can be created and written and holds no music folder, the
// archive can be created and written and lies neither inside the target nor
// around it, nor inside, around or at a music folder), saves it, makes it the
// current one, empties the cover cache and starts a new library scan. Its
// first failing check is its error, and nothing of the state has changed then.
// `setup_reply` shows the stored texts with their current state;
// `set_language` switches the message language and stores it.
//
// Messages exist in German and English (the language in force when the error
// is made); a cause, where named, is the system's error text. Thread-safe:
// each takes the setup lock only for its copies and its replacement, and the
// save lock around its read-modify-save of the setup file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/error.h"
#include "server/app_state.h"
#include "server/request_bodies.h"

namespace tessarine::server {

nlohmann::json apply_setup(const SharedState& state, Setup setup);

nlohmann::json setup_reply(const AppState& state);

// `request.path` carries the language code ("de" or "en", trimmed and
// lower-cased first). Gives {"lang": code}.
nlohmann::json set_language(AppState& state, const PathReq& request);

// The first music folder that lies inside `target` or equals it (component
// by component), if any.
std::optional<std::filesystem::path> music_inside_target(
    const std::vector<std::filesystem::path>& music_folders, const std::filesystem::path& target);

// "das Ziel {} enthält den Musikordner {}. Bitte ein eigenes Ziel wählen, …".
base::Error target_holds_music_error(const std::filesystem::path& target,
                                     const std::filesystem::path& music_folder);

// The first music folder that `archive` lies inside, equals or contains, if
// any: archive copies there could overwrite the sources.
std::optional<std::filesystem::path> music_nested_with_archive(
    const std::vector<std::filesystem::path>& music_folders, const std::filesystem::path& archive);

// "das Archiv {} und der Musikordner {} liegen ineinander. Bitte …".
base::Error archive_holds_music_error(const std::filesystem::path& archive,
                                      const std::filesystem::path& music_folder);

}  // namespace tessarine::server
