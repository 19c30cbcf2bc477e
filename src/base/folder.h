// Folders held open by descriptor, and the file work done relative to them.
//
// Below a folder that a program writes into on the user's behalf (the
// server's output folder and archive), nothing is looked up by path, so a
// symbolic link that someone else plants there can never steer a write or a
// removal elsewhere:
//   - `Folder::open` opens the caller's own root by path (links followed:
//     the user chose it); every step below it goes by descriptor;
//   - `Folder::descend` walks down one component at a time with
//     openat(O_NOFOLLOW | O_DIRECTORY), making a missing folder with mkdirat
//     (mode 0777 before the file-creation mask) when asked to; a link on the
//     way fails the walk;
//   - `LockedFile` creates a file with O_CREAT | O_EXCL | O_NOFOLLOW, holds an
//     exclusive flock(2) on it while it is written, and renames it within the
//     same folder (renameat), only while its name still holds its own inode;
//   - `Folder::remove_tree` removes an entry and everything below it with
//     unlinkat and fdopendir, never following a link (a link is removed
//     itself).
//
// Failures are base::Error values whose root is the operating system's text
// (or, for a link on the way, "symbolische Verknüpfung im Weg, ihr wird nicht
// gefolgt" / "symbolic link in the way, not followed") and whose context is
// the path concerned, shown as UTF-8 with invalid bytes replaced; the forms
// that take a std::error_code report the system's error instead of throwing.
//
// Ownership and threads: a `Folder` owns its descriptor (move-only) and is
// never changed after it is made, so one object may serve several threads;
// a `LockedFile` owns its file's descriptor and a duplicate of its folder's,
// and belongs to one writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tessarine::base {

// The identity of a file or folder on this system.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};
inline FileId file_id_of(const struct ::stat& status) { return {status.st_dev, status.st_ino}; }
// The identity of what `path` names, links followed; nothing when its status
// cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// What `Folder::descend` does with a folder that is missing on the way.
enum class MissingFolders { Fail, Create };

// What `Folder::descend` does with a symbolic link on the way: refuse every
// one (a folder that others can write into, such as the server's output
// folder), or follow one that belongs to the user running the program or to
// root (below a folder that the user named, such as the command line's
// output folder: the user's own links there keep working, another user's
// link cannot steer a write).
enum class LinksOnTheWay { Refuse, FollowOwn };

class Folder {
 public:
  Folder() = default;  // no folder: valid() is false

  // Takes `fd`, a folder descriptor that the caller opened without following
  // a link below its own root (a folder walk's level, base/folder_walk.h);
  // `path` is how it was reached, for messages.
  static Folder adopt(UniqueFd fd, std::filesystem::path path) {
    return Folder(std::move(fd), std::move(path));
  }

  // Opens `path` as a folder, following links on the way.
  static Folder open(const std::filesystem::path& path);
  static std::optional<Folder> open(const std::filesystem::path& path, std::error_code& error);

  // The folder `relative` below this one, one component at a time and never
  // through a link (with LinksOnTheWay::FollowOwn: never through a link of
  // another user; an own link is read and its text opened from the folder
  // that holds it, whatever replaces the link meanwhile). "." components are
  // passed over; ".." and an absolute path are refused (EINVAL). The empty
  // path gives a second descriptor of this folder. A missing folder is made
  // only where no link stands.
  Folder descend(const std::filesystem::path& relative, MissingFolders missing,
                 LinksOnTheWay links = LinksOnTheWay::Refuse) const;

  bool valid() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  // The path the folder was reached by (for messages and for joining names).
  const std::filesystem::path& path() const { return path_; }

  // The status of the entry `name` itself (a link is not followed), or
  // nothing when there is no such entry. Throws other failures.
  std::optional<struct ::stat> entry_status(const std::string& name) const;

  // The names of the entries in listing order ("." and ".." left out).
  std::vector<std::string> names() const;

  // Removes the entry `name`; a folder with everything below it, by
  // descriptor, never following a link, in a bounded walk (base/folder_walk.h:
  // its memory grows by a few dozen bytes a level, and a tree deeper than
  // kMaxWalkDepth levels below `name` fails with `too_deep_error`). Throws
  // the first failure (what was removed before it stays removed).
  void remove_tree(const std::string& name) const;

 private:
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Folder below(const std::string& name, MissingFolders missing, LinksOnTheWay links) const;
  Folder through_own_link(const std::string& name, const struct ::stat& checked) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// "symbolische Verknüpfung im Weg, ihr wird nicht gefolgt" / "symbolic link
// in the way, not followed", with `path` as context.
Error link_in_the_way_error(const std::filesystem::path& path);

// "symbolische Verknüpfung eines anderen Benutzers im Weg, ihr wird nicht
// gefolgt" / "symbolic link of another user in the way, not followed", with
// `path` as context.
Error foreign_link_error(const std::filesystem::path& path);

// The operating system's text for `error_number`, with `path` as context.
Error path_error(const std::filesystem::path& path, int error_number);

// A file being written under a name of its own, then renamed into place.
class LockedFile {
 public:
  // Creates `name` in `folder` exclusively and takes an exclusive flock on
  // it. An entry already under the name that nobody holds (the leftover of
  // a writer that was killed, or a link, FIFO or device node, which is never
  // a writer's file) is removed itself, never followed, and the file is made
  // anew. On failure gives nothing and sets `error`: EWOULDBLOCK when another
  // writer holds a file under the name (it is left alone), EISDIR for a
  // folder there, or the system's error. On a file system without locks the
  // file is written unlocked and leftovers are always replaced. The file is
  // made with the permission bits `mode` before the file-creation mask, so a
  // copy made narrower than 0666 is never readable more widely, not even for
  // a moment.
  static std::optional<LockedFile> create(const Folder& folder, std::string name,
                                          std::error_code& error, ::mode_t mode = 0666);

  LockedFile(LockedFile&& other) noexcept = default;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Removes the file unless it was renamed, and only while its name still
  // holds it (still under the lock, so no other writer's file is touched).
  ~LockedFile();

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return folder_path_ / name_; }

  // True while the name in the folder still holds this file.
  bool still_named() const;
  // True when the folder itself was removed (with the file in it).
  bool folder_removed() const;

  enum class Renamed { Done, NotOurs, Failed };
  // What becomes of an entry under the rename's target.
  enum class Existing { Replace, Keep };
  // Renames the file to `target` in the same folder (replacing an entry
  // there, never following a link; with Existing::Keep only where nothing
  // lies under `target`, else `Failed` with EEXIST), after checking that its
  // name still holds this file: `NotOurs` when someone removed or replaced it
  // (nothing is renamed), `Failed` with `error` set when the rename itself
  // fails. After `Done` the lock is released and nothing is removed any more.
  Renamed rename_to(const std::string& target, std::error_code& error,
                    Existing existing = Existing::Replace);

 private:
  LockedFile() = default;
  bool make(std::error_code& error);
  std::error_code clear_leftover() const;

  UniqueFd folder_;  // a duplicate: the file outlives whoever lent the folder
  std::filesystem::path folder_path_;
  std::string name_;
  UniqueFd file_;  // open from creation until the rename or removal
  dev_t device_ = 0;
  ino_t inode_ = 0;
  ::mode_t mode_ = 0666;
};

// The ending of the temporary name under which a copy writes a file.
inline constexpr std::string_view kCopySuffix = ".kopie";

// The temporary name under which a copy writes the file `name`, beside it:
// ".{name}.kopie", or, for a name too long for that (past NAME_MAX),
// ".{16 hexadecimal digits}.kopie" from a hash of the name, the same for
// every writer of that destination.
std::string temporary_copy_name(const std::string& name);

// Removes the regular file `name` in `folder` when no process holds a lock
// on it, under a lock of its own and only while the name still holds that
// file. True when it was removed; false when it is held, is no regular file,
// is gone or cannot be locked.
bool remove_unheld_file(const Folder& folder, const std::string& name);
// The same, only while the name holds the file `expected` (one the caller
// has looked at).
bool remove_unheld_file(const Folder& folder, const std::string& name, const FileId& expected);

}  // namespace tessarine::base
