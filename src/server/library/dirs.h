// The folder picker of the setup tab: GET "/api/dirs".
//
// With the empty text it offers a start list of likely places; with a path it
// lists the sub-folders of that folder (canonical, any folder the server
// process can read — the picker is not limited to the shared folders). Only
// folders are offered, never files, and hidden and system names
// (`is_skipped_name`) are left out. A bare Windows-style network host
// ("\\nas") gets the hint to mount its shares first.
//
// Uses no server state and takes no lock. The environment (HOME) and the
// folder tests of the start list come from `system`, so tests can set them.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/memory_plan.h"

namespace tessarine::server {

// The start list {dirs, network: false, parent: null, path: ""} for the empty
// text, else {dirs, parent, path}. Throws base::Error: the mount hint, "nicht
// gefunden: {}" / "not found: {}" with the text as context on the system's
// text, or the system's text alone for a path that cannot be listed.
nlohmann::json dirs_reply(std::string_view path_text,
                          const engine::SystemView& system = engine::real_system());

}  // namespace tessarine::server
