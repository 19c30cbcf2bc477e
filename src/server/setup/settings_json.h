// The JSON form of the sound settings: the replies of GET and POST
// "/api/settings", the body of POST "/api/settings" and the `klang` member of
// the setup file.
//
// Written as an object with one member per field (enumerations as their
// lower-case words, `dsd_hinf` null when not finite). Read by the strict record
// reader (json_reader.h) as an object in any member order or an array in field
// order; every missing member takes its start-up default. Reading does not run
// the settings check: callers do. Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/settings.h"
#include "server/http/json_reader.h"

namespace tessarine::server {

// The sound settings the server starts with when its setup holds none that
// pass the check: DSD128 from "8fs", automatic family and level, Nyquist,
// dither and noise shaping on, 24 bit, order 7, bound 1.45, not gapless.
engine::Settings server_default_settings();

// Members sorted by key (the reply form).
nlohmann::json settings_to_json(const engine::Settings& settings);

// Members in field order (the setup file's `klang`).
nlohmann::ordered_json settings_to_ordered_json(const engine::Settings& settings);

// One `Settings` value at the cursor ("struct Settings" in type errors).
engine::Settings read_settings(JsonCursor& in);

template <>
engine::Settings parse_json_text<engine::Settings>(std::string_view text);

}  // namespace tessarine::server
