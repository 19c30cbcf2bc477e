#include "base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <utility>

#include "base/folder_walk.h"
#include "base/messages.h"
#include "base/siphash.h"
#include "base/utf8.h"

namespace tessarine::base {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Rounds of "clear the leftover, create anew" before giving up; a round is
// lost only to another writer that puts a new entry under the name.
constexpr int kCreateAttempts = 8;

// Rounds of removing an entry that someone keeps swapping between a folder
// and something else.
constexpr int kRemoveAttempts = 8;

std::error_code errno_code(int error_number) { return {error_number, std::system_category()}; }

// flock(2) is not available on this file system (some network shares).
bool locks_unsupported(int error_number) {
  return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == EINVAL;
}

bool same_file(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<struct ::stat> status_at(int folder, const std::string& name) {
  struct ::stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

// Opens an existing regular file for locking only, without following a link
// and without waiting on a FIFO swapped in meanwhile; -1 with errno set.
int open_for_lock(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  return fd;
}

enum class Unheld { Removed, Changed, Held, Failed };

// Removes the regular file `name` (whose status was `entry`) when nobody
// holds a lock on it: locked first, then removed only while the name still
// holds that file. `Changed` when the entry changed meanwhile (look again).
// Without locks on the file system, `locks_missing` decides.
Unheld remove_if_unheld(int folder, const std::string& name, const struct ::stat& entry,
                        Unheld locks_missing, int& error_number) {
  const UniqueFd file(open_for_lock(folder, name));
  if (file.get() < 0) {
    error_number = errno;
    return error_number == ENOENT || error_number == ELOOP || error_number == ENXIO
               ? Unheld::Changed
               : Unheld::Failed;
  }
  struct ::stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    error_number = errno;
    return Unheld::Failed;
  }
  if (!same_file(opened, entry)) return Unheld::Changed;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    error_number = errno;
    if (error_number == EWOULDBLOCK) return Unheld::Held;
    if (!locks_unsupported(error_number)) return Unheld::Failed;
    if (locks_missing != Unheld::Removed) return locks_missing;
  }
  const std::optional<struct ::stat> again = status_at(folder, name);
  if (!again || !same_file(*again, opened)) return Unheld::Changed;
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    error_number = errno;
    return Unheld::Failed;
  }
  return Unheld::Removed;
}

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return file_id_of(status);
}

Error path_error(const fs::path& path, int error_number) {
  Error error(std::system_category().message(error_number));
  error.add_context(utf8_lossy(path.native()));
  return error;
}

Error link_in_the_way_error(const fs::path& path) {
  Error error(tr("symbolische Verknüpfung im Weg, ihr wird nicht gefolgt",
                 "symbolic link in the way, not followed"));
  error.add_context(utf8_lossy(path.native()));
  return error;
}

Error foreign_link_error(const fs::path& path) {
  Error error(tr("symbolische Verknüpfung eines anderen Benutzers im Weg, ihr wird nicht gefolgt",
                 "symbolic link of another user in the way, not followed"));
  error.add_context(utf8_lossy(path.native()));
  return error;
}

Folder Folder::open(const fs::path& path) {
  std::error_code error;
  std::optional<Folder> folder = open(path, error);
  if (!folder) throw path_error(path, error.value());
  return std::move(*folder);
}

std::optional<Folder> Folder::open(const fs::path& path, std::error_code& error) {
  error.clear();
  int fd = -1;
  do {
    fd = ::open(path.empty() ? "." : path.c_str(), kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno_code(errno);
    return std::nullopt;
  }
  return Folder(UniqueFd(fd), path);
}

Folder Folder::below(const std::string& name, MissingFolders missing, LinksOnTheWay links) const {
  const fs::path path = path_ / name;
  if (missing == MissingFolders::Create && ::mkdirat(fd_.get(), name.c_str(), 0777) != 0 &&
      errno != EEXIST) {
    throw path_error(path, errno);
  }
  int fd = -1;
  do {
    fd = ::openat(fd_.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Folder(UniqueFd(fd), path);
  const int error_number = errno;
  if (error_number == ENOTDIR || error_number == ELOOP) {
    const std::optional<struct ::stat> status = status_at(fd_.get(), name);
    if (status && S_ISLNK(status->st_mode)) {
      if (links == LinksOnTheWay::Refuse) throw link_in_the_way_error(path);
      if (status->st_uid != ::geteuid() && status->st_uid != 0) throw foreign_link_error(path);
      return through_own_link(name, *status);
    }
  }
  throw path_error(path, error_number);
}

// Reads the link `name` (`checked`, one that belongs to the user or root)
// and opens its text from this folder: the text is read from that very link
// (a link's text never changes), so a link of another user put under the
// name meanwhile is never followed.
Folder Folder::through_own_link(const std::string& name, const struct ::stat& checked) const {
  const fs::path path = path_ / name;
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(fd_.get(), name.c_str(), target.data(), target.size());
  if (length < 0) throw path_error(path, errno);
  if (static_cast<std::size_t>(length) >= target.size()) throw path_error(path, ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  // The text read must be the checked link's own.
  const std::optional<struct ::stat> status = status_at(fd_.get(), name);
  if (!status || !same_file(*status, checked)) throw foreign_link_error(path);
  int fd = -1;
  do {
    fd = ::openat(fd_.get(), target.c_str(), kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw path_error(path, errno);
  return Folder(UniqueFd(fd), path);
}

Folder Folder::descend(const fs::path& relative, MissingFolders missing,
                       LinksOnTheWay links) const {
  if (relative.is_absolute()) throw path_error(path_ / relative, EINVAL);
  const int fd = ::openat(fd_.get(), ".", kFolderFlags);
  if (fd < 0) throw path_error(path_, errno);
  Folder current(UniqueFd(fd), path_);
  for (const fs::path& component : relative) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw path_error(current.path_ / name, EINVAL);
    current = current.below(name, missing, links);
  }
  return current;
}

std::optional<struct ::stat> Folder::entry_status(const std::string& name) const {
  std::optional<struct ::stat> status = status_at(fd_.get(), name);
  if (!status && errno != ENOENT) throw path_error(path_ / name, errno);
  return status;
}

std::vector<std::string> Folder::names() const {
  // A descriptor of its own: the listing's position is not shared.
  const int fd = ::openat(fd_.get(), ".", kFolderFlags);
  if (fd < 0) throw path_error(path_, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    const int error_number = errno;
    ::close(fd);
    throw path_error(path_, error_number);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) throw path_error(path_, errno);
  return names;
}

namespace {

// Removes everything below the walk's root: files, links and other
// non-folders as they are listed, each folder after its entries. An entry
// swapped for another kind meanwhile is removed as what it is then.
class TreeRemoval : public WalkVisitor {
 public:
  explicit TreeRemoval(std::size_t max_depth) : max_depth_(max_depth) {}

  Step visit(const WalkEntry& entry) override {
    if (entry.listed_type() == ListedType::Folder) return Step::Enter;
    const int folder = entry.folder().fd();
    if (::unlinkat(folder, entry.name().c_str(), 0) == 0 || errno == ENOENT) return Step::Pass;
    // A folder now, or one the listing did not type (EISDIR; EPERM on some
    // file systems).
    if (errno == EISDIR || errno == EPERM) return Step::Enter;
    throw path_error(entry.path(), errno);
  }

  void open_failed(const WalkEntry& entry, int error_number) override {
    if (error_number == ENOENT) return;
    // Swapped for a link or a file since the listing: remove that itself.
    if ((error_number == ENOTDIR || error_number == ELOOP) &&
        (::unlinkat(entry.folder().fd(), entry.name().c_str(), 0) == 0 || errno == ENOENT)) {
      return;
    }
    throw path_error(entry.path(), error_number);
  }

  void list_failed(const WalkLevel& folder, int error_number) override {
    throw path_error(folder.path(), error_number);
  }

  void passed_over(const WalkEntry& entry, PassedOver why) override {
    if (why == PassedOver::TooDeep) throw too_deep_error(entry.path(), max_depth_);
    // The same folder twice (a bind mount): emptied already; its own entry
    // goes with its parent, or the parent's removal reports it.
  }

  void leave(const WalkLevel& folder) override {
    if (folder.parent() == nullptr) return;  // the root goes with the caller
    if (::unlinkat(folder.parent()->fd(), folder.name().c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      throw path_error(folder.path(), errno);
    }
  }

 private:
  std::size_t max_depth_;
};

}  // namespace

void Folder::remove_tree(const std::string& name) const {
  const fs::path path = path_ / name;
  int unlink_error = 0;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return;
    unlink_error = errno;
    if (unlink_error != EISDIR && unlink_error != EPERM) throw path_error(path, unlink_error);
    const int fd = ::openat(fd_.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) {
      // Swapped for a link or a file since the unlink: remove that itself.
      if (errno == ENOTDIR || errno == ELOOP) continue;
      throw path_error(path, errno);
    }
    const Folder folder(UniqueFd(fd), path);
    // The named folder is level 0: kMaxWalkDepth levels below it.
    TreeRemoval removal(kMaxWalkDepth);
    walk_folder(folder, WalkOptions{}, removal);
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0) return;
    throw path_error(path, errno);
  }
  throw path_error(path, unlink_error);
}

std::optional<LockedFile> LockedFile::create(const Folder& folder, std::string name,
                                             std::error_code& error, ::mode_t mode) {
  error.clear();
  LockedFile file;
  file.folder_ = UniqueFd(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (file.folder_.get() < 0) {
    error = errno_code(errno);
    return std::nullopt;
  }
  file.folder_path_ = folder.path();
  file.name_ = std::move(name);
  file.mode_ = mode;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (file.make(error)) return std::optional<LockedFile>(std::move(file));
    if (error) return std::nullopt;
    error = file.clear_leftover();
    if (error) return std::nullopt;
  }
  error = errno_code(EEXIST);
  return std::nullopt;
}

LockedFile::~LockedFile() {
  if (file_.get() < 0) return;
  // Still under the lock, so no other writer can have put its own file
  // under the name since the check.
  if (still_named()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

bool LockedFile::make(std::error_code& error) {
  int fd = -1;
  do {
    fd = ::openat(folder_.get(), name_.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != EEXIST) error = errno_code(errno);
    return false;
  }
  UniqueFd file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another writer took the fresh file for a leftover and holds it now.
    if (errno == EWOULDBLOCK) return false;
    if (!locks_unsupported(errno)) {
      error = errno_code(errno);
      return false;
    }
  }
  struct ::stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno_code(errno);
    return false;
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  file_ = std::move(file);
  if (still_named()) return true;
  file_.reset();  // removed before the lock was taken
  return false;
}

std::error_code LockedFile::clear_leftover() const {
  const std::optional<struct ::stat> entry = status_at(folder_.get(), name_);
  if (!entry) return errno == ENOENT ? std::error_code() : errno_code(errno);
  if (S_ISDIR(entry->st_mode)) return errno_code(EISDIR);
  if (!S_ISREG(entry->st_mode)) {
    // A link, FIFO, socket or device node is never a writer's file.
    if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_code(errno);
    }
    return {};
  }
  int error_number = 0;
  switch (remove_if_unheld(folder_.get(), name_, *entry, Unheld::Removed, error_number)) {
    case Unheld::Removed:
    case Unheld::Changed:
      return {};
    case Unheld::Held:
      return errno_code(EWOULDBLOCK);
    case Unheld::Failed:
      break;
  }
  return errno_code(error_number);
}

bool LockedFile::still_named() const {
  const std::optional<struct ::stat> status = status_at(folder_.get(), name_);
  return status && status->st_dev == device_ && status->st_ino == inode_;
}

bool LockedFile::folder_removed() const {
  // A removed folder keeps no link to itself: its link count is 0.
  struct ::stat folder {};
  return ::fstat(folder_.get(), &folder) == 0 && folder.st_nlink == 0;
}

namespace {

// Renames `from` to `to` in `folder` only where nothing lies under `to`;
// errno on failure (EEXIST when something does). File systems without
// RENAME_NOREPLACE get a hard link and the removal of the old name.
int rename_keeping(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

LockedFile::Renamed LockedFile::rename_to(const std::string& target, std::error_code& error,
                                          Existing existing) {
  error.clear();
  if (file_.get() < 0 || !still_named()) return Renamed::NotOurs;
  const int failure =
      existing == Existing::Keep
          ? rename_keeping(folder_.get(), name_, target)
          : (::renameat(folder_.get(), name_.c_str(), folder_.get(), target.c_str()) == 0 ? 0
                                                                                          : errno);
  if (failure != 0) {
    error = errno_code(failure);
    return Renamed::Failed;
  }
  file_.reset();  // renamed: release the lock, remove nothing
  return Renamed::Done;
}

std::string temporary_copy_name(const std::string& name) {
  if (name.size() + 1 + kCopySuffix.size() <= NAME_MAX) {
    return fmt::format(".{}{}", name, kCopySuffix);
  }
  return fmt::format(".{:016x}{}", siphash13(SipKey{}, name), kCopySuffix);
}

namespace {

bool remove_unheld(const Folder& folder, const std::string& name, const FileId* expected) {
  const std::optional<struct ::stat> entry = status_at(folder.fd(), name);
  if (!entry || !S_ISREG(entry->st_mode)) return false;
  if (expected != nullptr && file_id_of(*entry) != *expected) return false;
  int error_number = 0;
  return remove_if_unheld(folder.fd(), name, *entry, Unheld::Held, error_number) == Unheld::Removed;
}

}  // namespace

bool remove_unheld_file(const Folder& folder, const std::string& name) {
  return remove_unheld(folder, name, nullptr);
}

bool remove_unheld_file(const Folder& folder, const std::string& name, const FileId& expected) {
  return remove_unheld(folder, name, &expected);
}

}  // namespace tessarine::base
