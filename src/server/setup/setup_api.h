// Folder server/setup: the setup file, the setup, language and sound
// settings routes and the settings JSON. It includes from server/http,
// server/state and server/library (the folder checks).
//
// The setup and language API: POST and GET "/api/setup", POST "/api/language",
// and the folder checks that start-up shares with them.
//
// `apply_setup` checks a new setup against the file system (music folders
// exist, the target can be created and written and holds no music folder, the
// archive can be created and written and lies neither inside the target nor
// around it, nor inside, around or at a music folder, and none of them lies
// on a pseudo file system such as /proc or /sys), saves it, makes it the
// current one, empties the cover cache and starts a new library scan. Its
// first failing check is its error, and nothing of the state has changed
// then. Where a target or archive lies is checked before it is created
// (folders.h `place_folder`), so a refused setup creates no folder; start-up
// runs the same checks (`check_music_place`, `check_target_place`,
// `check_archive_place`).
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
#include "server/http/request_bodies.h"
#include "server/state/app_state.h"

namespace tessarine::server {

nlohmann::json apply_setup(const SharedState& state, Setup setup);

nlohmann::json setup_reply(const AppState& state);

// `request.path` carries the language code ("de" or "en", trimmed and
// lower-cased first). Gives {"lang": code}.
nlohmann::json set_language(AppState& state, const PathBody& request);

// The first music folder that lies inside `target` or equals it, by path
// (component by component) or by identity (folders.h `lies_inside`: a bind
// mount or other second name of the target or of a folder around it), if any.
std::optional<std::filesystem::path> music_inside_target(
    const std::vector<std::filesystem::path>& music_folders, const std::filesystem::path& target);

// "das Ziel {} enthält den Musikordner {}. Bitte ein eigenes Ziel wählen, …".
base::Error target_holds_music_error(const std::filesystem::path& target,
                                     const std::filesystem::path& music_folder);

// The first music folder that `archive` lies inside, equals or contains, by
// path or by identity (`lies_inside`, both ways round), if any: archive
// copies there could overwrite the sources.
std::optional<std::filesystem::path> music_nested_with_archive(
    const std::vector<std::filesystem::path>& music_folders, const std::filesystem::path& archive);

// "das Archiv {} und der Musikordner {} liegen ineinander. Bitte …".
base::Error archive_holds_music_error(const std::filesystem::path& archive,
                                      const std::filesystem::path& music_folder);

// The folder checks that start-up and POST "/api/setup" share; each throws
// its refusal as base::Error in the language in force. Every folder: not on a
// pseudo file system ("{} liegt auf dem Systemdateisystem {} und taugt nicht
// als Musikordner, Ziel oder Archiv" / "{} lies on the system file system {}
// and cannot serve as music folder, target or archive"). The target: holds no
// music folder (a target below a music folder is allowed). The archive: lies
// neither inside the target nor around it (when there is a target), nor
// inside, around or at a music folder. "Inside" is tested by the path texts
// and by the identity of each folder and its ancestors (`lies_inside`), so
// a bind mount gives no second way in.
void check_music_place(const std::filesystem::path& music_folder);
void check_target_place(const std::vector<std::filesystem::path>& music_folders,
                        const std::filesystem::path& target);
void check_archive_place(const std::vector<std::filesystem::path>& music_folders,
                         const std::optional<std::filesystem::path>& target,
                         const std::filesystem::path& archive);

}  // namespace tessarine::server
