// Background copies between the output folder and the archive, and the tree
// copy that they and the job worker use.
//
// `copy_tree` copies a file or a folder tree, regular files only, skipping a
// file whose destination already has the same size. Every file is written
// under the hidden temporary name ".{name}.kopie" in the destination folder
// (made anew: whatever lay under that name is removed, never written
// through), forced to storage and closed with its errors checked, then renamed into
// place; a failure removes the temporary file, so a destination is either the
// old file or the complete new one. A process-wide set of destinations being
// written keeps two writers of one destination (a background copy and the
// worker's archiving) from sharing a temporary file: the second waits for the
// first, then finds the file complete and skips it as equal in size.
// Folders already on the walk's own path (link cycles) and anything that is
// neither folder nor regular file (FIFOs, devices, sockets) are passed over.
//
// POST "/api/archive/save" and "/api/archive/load" start at most one
// background copy at a time (`start_copy`); its progress and outcome live in
// `AppState::copy` under the copy lock, which is held only for short updates
// (never while a tree is measured or a log line is written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/app_state.h"

namespace tessarine::server {

// Called with the byte counter's new value after every increase.
using CopyProgress = std::function<void(std::uint64_t bytes)>;

// The progress callback of copies that nobody watches (the job worker's
// archive copies, the extras copied when tracks are queued): does nothing.
inline void ignore_progress(std::uint64_t /*bytes*/) {}

// Copies `source` (file or folder) to `destination`, adding every copied or
// skipped byte to `counter`. Hidden and system names inside a folder
// (`is_skipped_name`) are not copied. Throws base::Error with the system's
// text at the first failure; what was copied before stays.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
               std::uint64_t& counter, const CopyProgress& progress);

// The temporary name of a destination file: ".{name}.kopie" beside it.
std::filesystem::path temporary_copy_path(const std::filesystem::path& destination);

// Marks a destination as being written for the life of the object; waits while
// another claim on the same destination (same lexically normal path) exists.
class DestinationClaim {
 public:
  explicit DestinationClaim(const std::filesystem::path& destination);
  ~DestinationClaim();
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;

 private:
  std::string key_;
};

// Runs a thread body; throws (std::system_error) when the thread cannot start.
using CopyLauncher = std::function<void(std::function<void()> body)>;

// Starts `body` on a detached std::thread.
void launch_detached(std::function<void()> body);

// Measures `source`, then, under the copy lock, refuses while a copy runs ("es
// wird gerade schon kopiert, bitte kurz warten" / "a copy is already running,
// please wait a moment") or records a running copy and launches `copy_thread`.
// Gives {ok: true}. When the thread cannot start, the copy state ends
// "fehler" with the reason and the reason is thrown as base::Error.
nlohmann::json start_copy(const SharedState& state, const std::filesystem::path& source,
                          const std::filesystem::path& destination, std::string label,
                          const CopyLauncher& launch = launch_detached);

// The background copy: `copy_tree`, then the state "fertig" or "fehler" with
// its final text and a log line.
void copy_thread(const SharedState& state, const std::filesystem::path& source,
                 const std::filesystem::path& destination, const std::string& label);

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
