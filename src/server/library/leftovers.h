// Removal of the part and copy files that a killed run left behind.
//
// A conversion writes its result as "{name}.part" and a copy as
// ".{name}.kopie", each held under an flock while it is written
// (base/folder.h `LockedFile`). After kill -9 such a file stays, and nothing
// else would ever remove it: the listings count it in an album's size, and a
// hidden copy file stays in the archive for good. At start the server walks
// the output folder (part and copy files) and the archive (copy files) by
// descriptor, never following a link and passing over the names that copies
// never write into (`is_skipped_name`), and removes each such regular file
// that no process holds: the lock test keeps the files of a running
// tessarine-cli or of another server. This runs on a thread of its own and
// ends with one log line giving the count, when there was anything to
// remove. Failures (a folder that cannot be read, a file that cannot be
// removed) only leave the file in place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "server/state/app_state.h"

namespace tessarine::server {

// What `remove_leftover_files` takes for a leftover.
enum class Leftovers { PartAndCopyFiles, CopyFiles };

// Removes the unheld leftovers below `root` (the root itself included);
// gives how many were removed. Never throws.
std::uint64_t remove_leftover_files(const std::filesystem::path& root, Leftovers kinds);

// Starts the thread that removes the leftovers of the output folder and the
// archive in force now and logs "{} liegengebliebene Teil- und Kopierdateien
// entfernt" / "{} leftover part and copy files removed". Throws
// std::system_error when the thread cannot be started.
void start_leftover_cleanup(const SharedState& state);

}  // namespace tessarine::server
