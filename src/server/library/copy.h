// The tree copy that the background copies between the output folder and
// the archive (archive_routes.h), the job worker and the enqueue route use.
//
// `copy_tree` copies a file or a folder tree from below one folder that the
// user chose (the output folder or the archive) into a destination below
// another. Nothing below either root is looked up by path (base/folder.h):
// folders are opened and made one at a time and files opened relative to
// their folder's descriptor, always with O_NOFOLLOW, so a link planted there
// is never followed. A link named by the request fails the copy with a
// message naming it; a link inside the copied tree is left out and named in
// the copy's report, as is anything that is neither folder nor regular file
// (FIFOs, devices, sockets), a folder that the walk has entered before
// (told apart by device and inode: a bind mount shows one folder twice) or
// that holds the destination, a folder nested more than 2 048 levels below
// the copied folder, and an unfinished file: a part file ("{name}.part"), a copy's temporary
// file, or a file that a writer holds under an flock. Hidden names (the input
// plan's rule, base::is_hidden_name) are not copied and not named.
//
// The walk over a copied folder (base/folder_walk.h) keeps for each level
// only its descriptors and name and a link to its parent, and enters each
// folder once; it copies a folder's files before its sub-folders, each in
// byte order of the names.
//
// Every file is written under a temporary name in its destination folder
// (base/folder.h `temporary_copy_name`), created exclusively with the
// source's permission bits (never more than 0666 before the file-creation
// mask) and held under a flock while it is written (a temporary file that
// another writer holds, in this process or another, is never removed: the
// copy of that file fails instead), given the source's modification time,
// forced to storage, and
// renamed into place only while the temporary name still holds the copy's
// own file; a failure or a cancel removes the temporary file, so a
// destination is either the old file or the complete new one. A folder that
// the copy makes gets its source's permission bits; the missing folders above
// the destination get the bits that all of the source's folders below its
// root allow. A file whose destination has the same size and modification
// time is skipped as unchanged (unless the caller asks to replace). The
// registry of destinations being written that the caller hands in
// (destination_claims.h) keeps two writers of one destination in this
// process (a background copy and the worker's archiving) from failing on
// each other: the second waits.
// The copy refuses a destination inside the source and a source inside the
// destination. Failures name the file or folder concerned.
//
// `copy_music_file` copies one picture or booklet from a music folder, where
// the user's own links are followed, but only to a file whose real path lies
// inside a music folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/state/destination_claims.h"

namespace tessarine::server {

// Called with the byte counter's new value after every increase.
using CopyProgress = std::function<void(std::uint64_t bytes)>;

// The progress callback of copies that nobody watches (the job worker's
// archive copies, the extras copied when tracks are queued): does nothing.
inline void ignore_progress(std::uint64_t /*bytes*/) {}

// Where a tree copy reads: `relative` (not empty, no ".." component) below
// `root`, a canonical folder that the user chose.
struct CopySource {
  std::filesystem::path root;
  std::filesystem::path relative;
  std::filesystem::path path() const { return root / relative; }
};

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

// Why an entry was not copied.
enum class LeftOutKind {
  Link,          // a symbolic link: never followed
  Odd,           // neither file nor folder
  FolderAgain,   // a folder the copy entered before (a bind mount) or that holds the destination
  Unfinished,    // a part file, a copy's temporary file, or a file a writer holds
  TooDeep,       // a folder below the walk's depth bound
  OutsideMusic,  // a link from a music folder whose real path lies outside every music folder
};

struct LeftOut {
  std::filesystem::path path;  // below the copied source (or the source itself)
  LeftOutKind kind = LeftOutKind::Odd;
  bool operator==(const LeftOut&) const = default;
};

struct CopyReport {
  std::uint64_t copied_files = 0;
  std::uint64_t skipped_files = 0;  // unchanged, not copied again
  std::vector<LeftOut> left_out;    // in path order
};

// Copies `source` (file or folder) to `destination`, adding every copied or
// skipped byte to `counter`. Throws base::Error at the first failure, naming
// the path concerned ("symbolische Verknüpfung im Weg, ihr wird nicht
// gefolgt" / "symbolic link in the way, not followed" for a link on the way
// to the source or the destination or the source itself; "weder Datei noch
// Ordner: {}" / "neither file nor folder: {}" for a source that is neither;
// "Quelle und Ziel der Kopie liegen ineinander: {} → {}" / "source and
// destination of the copy lie inside each other: {} → {}"; "{}: eine andere
// Kopie schreibt gerade diese Datei" / "{}: another copy is writing this
// file"), or base::Cancelled; what was copied before stays.
CopyReport copy_tree(const CopySource& source, const CopyDestination& destination,
                     std::uint64_t& counter, const CopyProgress& progress,
                     const CopyOptions& options = {});

// Copies the regular file `source` (a path in a music folder, links
// followed) to `destination` as `copy_tree` copies a file, when the file it
// opens has a real path inside one of `music_folders` (canonical paths);
// otherwise copies nothing and reports the source left out (OutsideMusic).
// Throws as `copy_tree` does.
CopyReport copy_music_file(const std::filesystem::path& source,
                           std::span<const std::filesystem::path> music_folders,
                           const CopyDestination& destination, std::uint64_t& counter,
                           const CopyOptions& options = {});

// True when `source` is a regular file reached from its root without
// following any link; a failure on the way gives false.
bool is_regular_below(const CopySource& source);

// The lines that tell what a copy did besides copying, in the language in
// force: the unchanged files it skipped and, one line for each reason, what
// it left out (at most `kNamesShown` names a line); none when it did neither.
inline constexpr std::size_t kNamesShown = 20;
std::vector<std::string> copy_notes(const CopyReport& report);

}  // namespace tessarine::server
