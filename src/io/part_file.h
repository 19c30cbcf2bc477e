// The part file of one result: the file a conversion writes before it renames
// it to the result's name.
//
// Name: the destination with its extension replaced by "part"
// (`part_file_path`), in the destination's folder. The file is created
// exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 before the file-creation
// mask), so nothing that already lies under that name is ever written
// through: neither the target of a symbolic link nor a file that is also
// linked elsewhere, and no FIFO is ever opened.
//
// Where: the command-line program names the destination by path, and its
// folder is opened by path (links on the way followed, as the user named
// them). The server's worker hands in the destination's folder already open,
// reached from the output folder without following any link
// (base/folder.h); the part file is then created, renamed and removed only
// relative to that descriptor.
//
// Ownership: the object holds an exclusive flock(2) on its file from creation
// until the file is renamed or removed (base::LockedFile). A second
// conversion of the same destination (in this process or another) finds the
// lock held and fails at once with "cannot write {part}: another conversion
// is writing this file". An entry that nobody holds is the leftover of a run
// that ended without cleaning up (it was killed): it is removed itself, never
// followed, and the part file made anew. A folder under the name is refused.
// On a file system without locks the file is written unlocked and leftovers
// are always replaced.
//
// `commit` renames the part file to the destination within the same folder
// (replacing a file there) after checking that the name still holds this
// object's own file; an object dropped without a successful `commit` (a
// failed or cancelled conversion) removes its own file, again only while the
// name still holds it. So a rename or a removal only ever touches the file
// that this object wrote.
//
// Failures are base::Error values with English texts: "cannot write {part}"
// or "cannot rename {part} to {destination}" around the operating system's
// text or the reason ("the part file was removed or replaced", or, when the
// folder went with it, "the folder {folder} was removed while the file was
// written", naming the outermost folder that is gone); paths shown as UTF-8
// with invalid bytes replaced.
// Thread safety: one object per conversion; objects for different
// destinations are independent. Not copyable; movable.
#pragma once

#include <filesystem>
#include <optional>

#include "base/folder.h"
#include "io/output_file.h"

namespace tessarine::io {

class PartFile {
 public:
  // Creates and locks the part file of `destination` in its folder, opened by
  // path; the folder must exist.
  explicit PartFile(const std::filesystem::path& destination);
  // The same in `folder`, an open descriptor of the destination's folder;
  // `destination` gives the file name and names the result in messages.
  PartFile(const base::Folder& folder, const std::filesystem::path& destination);
  PartFile(PartFile&& other) noexcept = default;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Removes the file unless it was committed.
  ~PartFile() = default;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& destination() const { return destination_; }

  // Where the writers put the result (a duplicate of the locked descriptor).
  OutputTarget target() const { return OutputTarget(path_, file_->fd()); }

  // Renames the part file to the destination. Call once, after the writer
  // finished the file. On failure the object still owns the file.
  void commit();

 private:
  std::filesystem::path destination_;
  std::filesystem::path path_;
  std::optional<base::LockedFile> file_;  // present until the rename
};

}  // namespace tessarine::io
