// GET and POST "/api/settings": the current sound settings for new jobs.
//
// GET answers a copy of the settings (taken under their lock) in their JSON
// form. POST checks the new settings (a refused record changes nothing and is
// the error), puts them in force for new jobs, and stores them in the setup
// file; a failed save is logged ("Klang-Einstellungen nicht gespeichert: …")
// and the request still succeeds. Queued jobs keep their own copies.
// Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/settings.h"
#include "server/state/app_state.h"

namespace tessarine::server {

nlohmann::json settings_reply(const AppState& state);

nlohmann::json store_settings(AppState& state, const engine::Settings& settings);

}  // namespace tessarine::server
