// The tree copy that the background copies between the output folder and
// the archive (archive_routes.h), the job worker and the enqueue route use.
//
// `copy_tree` copies a file or a folder tree into a destination below a
// folder that the user chose (the output folder or the archive). Below that
// root nothing is looked up by path (base/folder.h): folders are opened and
// made one at a time without following a link, so a link planted there fails
// the copy with a message naming it instead of steering the write elsewhere.
// Every file is written under the hidden temporary name ".{name}.kopie" in
// its destination folder, created exclusively and held under a flock while
// it is written (a temporary file that another writer holds, in this process
// or another, is never removed: the copy of that file fails instead), given
// the source's modification time, forced to storage, and renamed into place
// only while the temporary name still holds the copy's own file; a failure or
// a cancel removes the temporary file, so a destination is either the old
// file or the complete new one. A file whose destination has the same size
// and modification time is skipped as unchanged (unless the caller asks to
// replace). The registry of destinations being written that the caller hands
// in (destination_claims.h) keeps two writers of one destination in this
// process (a background copy and the worker's archiving) from failing on
// each other: the second waits.
// The copy refuses a destination inside the source's real path and a source
// inside the destination; inside a folder it leaves out, and names in its
// report, anything that is neither folder nor regular file (FIFOs, devices,
// sockets) and every folder that lies on the walk's own path (a link cycle)
// or on the destination's (a link into the archive would copy it into
// itself). Failures name the file or folder concerned.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/state/destination_claims.h"

namespace tessarine::server {

// Called with the byte counter's new value after every increase.
using CopyProgress = std::function<void(std::uint64_t bytes)>;

// The progress callback of copies that nobody watches (the job worker's
// archive copies, the extras copied when tracks are queued): does nothing.
inline void ignore_progress(std::uint64_t /*bytes*/) {}

// Where a tree copy writes: `relative` (not empty, no ".." component) below
// `root`, a canonical folder that the user chose.
struct CopyDestination {
  std::filesystem::path root;
  std::filesystem::path relative;
  std::filesystem::path path() const { return root / relative; }
};

// What becomes of a destination file of the same size and modification time
// as its source.
enum class UnchangedFiles { Skip, Replace };

struct CopyOptions {
  UnchangedFiles unchanged = UnchangedFiles::Skip;
  // Tested before every chunk: when set, the copy ends with base::Cancelled
  // and its temporary file is removed.
  const std::atomic<bool>* cancel = nullptr;
  // Every file's destination is claimed here while it is written; without a
  // registry nothing else in the process may write the same destinations.
  DestinationClaims* claims = nullptr;
};

struct CopyReport {
  std::uint64_t copied_files = 0;
  std::uint64_t skipped_files = 0;  // unchanged, not copied again
  // Entries below the source that were not copied (neither file nor folder,
  // or a folder leading back into the walk or into the destination), as
  // paths below the source.
  std::vector<std::filesystem::path> left_out;
};

// Copies `source` (file or folder, links followed) to `destination`, adding
// every copied or skipped byte to `counter`. Hidden and system names inside
// a folder (`is_skipped_name`) are not copied. Throws base::Error at the
// first failure, naming the path concerned ("weder Datei noch Ordner: {}" /
// "neither file nor folder: {}" for a source that is neither; "Quelle und
// Ziel der Kopie liegen ineinander: {} → {}" / "source and destination of the
// copy lie inside each other: {} → {}"; "{}: eine andere Kopie schreibt
// gerade diese Datei" / "{}: another copy is writing this file"), or
// base::Cancelled; what was copied before stays.
CopyReport copy_tree(const std::filesystem::path& source, const CopyDestination& destination,
                     std::uint64_t& counter, const CopyProgress& progress,
                     const CopyOptions& options = {});

// The lines that tell what a copy did besides copying, in the language in
// force: the unchanged files it skipped and what it left out; none when it
// did neither.
std::vector<std::string> copy_notes(const CopyReport& report);

// The temporary name of a destination file: ".{name}.kopie" beside it.
std::filesystem::path temporary_copy_path(const std::filesystem::path& destination);

}  // namespace tessarine::server
