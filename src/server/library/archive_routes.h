// Background copies between the output folder and the archive.
//
// POST "/api/archive/save" and "/api/archive/load" start at most one
// background copy at a time (`start_copy`); its progress and outcome live in
// `AppState::copy` (copy_status.h), whose lock is held only for short updates
// (never while a tree is measured or a log line is written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/library/copy.h"
#include "server/state/app_state.h"

namespace tessarine::server {

// Runs a thread body; throws (std::system_error) when the thread cannot start.
using CopyLauncher = std::function<void(std::function<void()> body)>;

// Starts `body` on a detached std::thread.
void launch_detached(std::function<void()> body);

// Measures `source`, then, under the copy lock, refuses while a copy runs ("es
// wird gerade schon kopiert, bitte kurz warten" / "a copy is already running,
// please wait a moment") or records a running copy and launches `copy_thread`.
// Gives {ok: true}. When the thread cannot start, the copy state ends
// "fehler" with the reason and the reason is thrown as base::Error.
nlohmann::json start_copy(const SharedState& state, const CopySource& source,
                          const CopyDestination& destination, std::string label,
                          const CopyLauncher& launch = launch_detached);

// The background copy: `copy_tree`, then the state "fertig" or "fehler" with
// its final text and a log line, after a line "{label}: {note}" for each of
// the copy's notes.
void copy_thread(const SharedState& state, const CopySource& source,
                 const CopyDestination& destination, const std::string& label);

// Sets the running copy's `done` to `bytes`.
void copy_progress(AppState& state, std::uint64_t bytes);

// POST "/api/archive/save": copies an entry of the output folder into the
// archive. POST "/api/archive/load": the other way. Each gives {ok: true}
// once the copy has started, or base::Error (setup getters, guard, "bitte ein
// Album oder Stück wählen" / "please choose an album or track", not enough
// space, a copy already running).
nlohmann::json archive_save(const SharedState& state, std::string_view path_text,
                            const CopyLauncher& launch = launch_detached);
nlohmann::json archive_load(const SharedState& state, std::string_view path_text,
                            const CopyLauncher& launch = launch_detached);

}  // namespace tessarine::server
