// The setup file "tessarine-einrichtung.json": reading the `Setup` record and
// writing it whole.
//
// Reading: one JSON object (the strict record reader, json_reader.h): unknown
// keys skipped, a key twice refused, `libraries` and `output` required,
// `klang`, `archiv` and `sprache` optional (null = absent), `archiv_auto`
// false when missing. The same reader reads the body of POST "/api/setup".
//
// Writing (`save_setup`): the keys in the order libraries, output, klang,
// archiv, archiv_auto, sprache; `archiv` and `sprache` left out when absent;
// two-blank indentation, no line feed after the closing brace; `klang` is
// always the sound settings in force and a missing `sprache` is taken from the
// stored setup. The file is replaced atomically: written to a temporary file
// beside it (mode, and owner where the process may set it, of the old file
// kept), flushed to disk and renamed over it, so a failed or interrupted save
// leaves the old file whole. Where no file can be made beside it (its folder
// is not writable) but the file itself is, it is written in place and flushed. A setup path that
// is a symbolic link is written through to the link's target. The caller holds
// the save hold (`AppState::saves`) for its whole read-modify-save, so saves
// never interleave and the file always holds the last one. A file that could not be
// read as a setup at start is first kept beside it under the name
// "{file}.defekt" (a free variant of it), with one log line, so that the
// first save does not destroy what the user had written.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "server/http/json_reader.h"
#include "server/state/app_state.h"

namespace tessarine::server {

inline constexpr std::string_view kSetupFileName = "tessarine-einrichtung.json";

// The setup object at the cursor ("struct Setup" in type errors).
Setup read_setup(JsonCursor& in);

template <>
Setup parse_json_text<Setup>(std::string_view text);

// The file's bytes for `setup`, exactly as written.
std::string setup_file_text(const Setup& setup);

// Writes the setup file at `state.config_path` from `setup` (see above).
// Throws base::Error "Einrichtung lässt sich nicht speichern: {path}" caused by
// the system's error. Reads the settings and the stored language one after
// the other; holds no lock but the save hold while writing.
void save_setup(AppState& state, const Setup& setup, const SaveLock& held);

}  // namespace tessarine::server
