/*
 * Creates the part file of a destination under an exclusive lock, in a folder opened by path or
 * handed in, and renames it to the destination on commit. The constructors open the folder when
 * needed, derive the part path and create the locked file. `commit` asks base::LockedFile to
 * rename it and turns each outcome into an error naming both paths. A successful rename empties
 * `file_`, which marks the object as committed.
 */
#include "io/part_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/assert.h"
#include "base/error.h"
#include "io/utf8.h"
#include "io/write.h"

namespace tessarine::io {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

base::Error write_failure(const fs::path& path, std::string reason) {
  base::Error error(std::move(reason));
  error.add_context(fmt::format("cannot write {}", shown(path)));
  return error;
}

base::LockedFile create_locked(const base::Folder& folder, const fs::path& path) {
  std::error_code error;
  std::optional<base::LockedFile> file = base::LockedFile::create(folder, path.filename(), error);
  if (file) return std::move(*file);
  // EWOULDBLOCK means another holder has the lock, so the message says so instead of giving the
  // system's text.
  if (error.value() == EWOULDBLOCK) {
    throw write_failure(path, "another conversion is writing this file");
  }
  throw write_error(path, error.value());
}

// The outermost of `folder` and its parents that no longer exists, for the
// message of a folder removed while its file was written (the user removed
// that one, the others went with it). Looked up by path: it only names.
fs::path vanished_folder(const fs::path& folder) {
  // Walks upwards while each parent is missing and stops at the first one that exists, at the root
  // (where parent_path returns the same path) or at an empty path; for /a/b/c gone together with
  // /a/b while /a exists, it yields /a/b.
  fs::path vanished = folder;
  for (fs::path parent = folder.parent_path(); !parent.empty() && parent != vanished;
       parent = parent.parent_path()) {
    std::error_code error;
    if (fs::symlink_status(parent, error).type() != fs::file_type::not_found) break;
    vanished = parent;
  }
  return vanished;
}

base::Folder folder_of(const fs::path& destination, const fs::path& part) {
  std::error_code error;
  std::optional<base::Folder> folder = base::Folder::open(destination.parent_path(), error);
  // The error names the part file, since that is the file that could not be written.
  if (!folder) throw write_error(part, error.value());
  return std::move(*folder);
}

}  // namespace

// Delegates so that both constructors share one path; the folder opened here is needed only while
// the part file is created.
PartFile::PartFile(const fs::path& destination)
    : PartFile(folder_of(destination, part_file_path(destination)), destination) {}

PartFile::PartFile(const base::Folder& folder, const fs::path& destination)
    : destination_(destination),
      path_(part_file_path(destination)),
      file_(create_locked(folder, path_)) {}

void PartFile::commit() {
  base::ensure(file_.has_value(), "part file committed twice");
  auto failure = [&](std::string reason) {
    base::Error error(std::move(reason));
    error.add_context(fmt::format("cannot rename {} to {}", shown(path_), shown(destination_)));
    return error;
  };
  std::error_code error;
  // Only the Failed outcome leaves a system error in `error`, which the throw after the switch
  // reports.
  switch (file_->rename_to(destination_.filename(), error)) {
    case base::LockedFile::Renamed::Done:
      // Emptying the optional makes a second `commit` fail its check and leaves no file for the
      // destructor to remove.
      file_.reset();
      return;
    case base::LockedFile::Renamed::NotOurs:
      // NotOurs has two causes: a removed folder is reported as such, anything else as a removed
      // or replaced part file.
      if (file_->folder_removed()) {
        throw failure(fmt::format("the folder {} was removed while the file was written",
                                  shown(vanished_folder(path_.parent_path()))));
      }
      throw failure("the part file was removed or replaced");
    case base::LockedFile::Renamed::Failed:
      break;
  }
  throw failure(error.message());
}

}  // namespace tessarine::io
