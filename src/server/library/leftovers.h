// Removal of the part and copy files that a killed run left behind.
//
// A conversion writes its result as "{name}.part" and a copy as
// ".{name}.kopie", each held under an flock while it is written
// (base/folder.h `LockedFile`). After kill -9 such a file stays, and nothing
// else would ever remove it: the listings count it in an album's size, and a
// hidden copy file stays in the archive for good. At start the server walks
// the output folder and the archive by descriptor (base/folder_walk.h: never
// following a link, each folder once, the depth bounded) and removes, in
// every folder that a conversion or a copy may write into (it passes over
// only hidden folders, `base::is_hidden_name`, the rule of the input plan and
// the copies), what the programs' own writers leave and nothing else:
//   - "{name}.part" (the writers' extension, in its own case) whose first
//     bytes are those of a Tessarine output ("fLaC", "RIFF", "RF64", "DSD "):
//     another program's "film.mkv.part" or the user's "NOTES.PART" stays;
//   - ".{name}.kopie";
// each only when it is a regular file that no process holds: the lock test
// keeps the files of a running tessarine-cli or of another server. The
// archive is swept the same way: a part file that a copy took along before
// copies left them out is removed there too. This runs on a thread of its own
// and ends with one log line giving the count, when there was anything to
// remove, and the notes on the folders it passed over (a second way to a
// folder, a tree deeper than the walk's bound), at most kNamedFolders of them.
// Failures (a folder that cannot be read, a file that cannot be removed) only
// leave the file in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/state/app_state.h"

namespace tessarine::server {

// Passed-over folders named in the log, each with its note; more are counted.
inline constexpr std::size_t kNamedFolders = 5;

// What one sweep did.
struct SweepReport {
  std::uint64_t removed = 0;
  std::vector<std::string> notes;  // the first kNamedFolders passed-over folders
  std::uint64_t passed_over = 0;   // all of them
};

// True for a name that the programs' writers give a file while they write
// it: "{name}.part" (not the bare ".part") or ".{name}.kopie".
bool is_writer_leftover_name(const std::string& name);

// Removes the unheld leftovers below `root` (the root itself included).
// Never throws.
SweepReport remove_leftover_files(const std::filesystem::path& root);

// Starts the thread that removes the leftovers of the output folder and the
// archive in force now and logs "{} liegengebliebene Teil- und Kopierdateien
// entfernt" / "{} leftover part and copy files removed", then the notes of
// what it passed over. Throws std::system_error when the thread cannot be
// started.
void start_leftover_cleanup(const SharedState& state);

}  // namespace tessarine::server
