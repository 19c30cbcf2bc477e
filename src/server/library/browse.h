// Library browsing: the music folders one level at a time.
//
// `browse_reply` answers GET "/api/browse": with the empty text it lists the
// music folders themselves, with a path (checked by the shared-path guard
// against the music folders) the sub-folders and music files of that folder,
// each track with its facts. Nothing is cached; every call reads the folder
// and the facts of every listed track anew (metadata only, no decoding).
//
// Thread-safe: takes only the setup read lock, inside `setup_libraries`.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/state/app_state.h"

namespace tessarine::server {

// The reply object {dirs, name, parent, path, tracks} (no `name` for the
// empty text). Throws base::Error with the guard's message for a refused path,
// or the system's text alone when the folder cannot be listed.
nlohmann::json browse_reply(const AppState& state, std::string_view path_text);

// One track object {album, artist, bits, file, no, path, rate, seconds,
// title}. Only a regular file (links followed) is opened: anything else, and a
// file whose facts cannot be read, is listed with rate 0, nulls, empty tags
// and its file name as title.
nlohmann::json track_json(const std::filesystem::path& path);

}  // namespace tessarine::server
