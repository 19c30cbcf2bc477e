#include "io/part_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Rounds of "clear the leftover, create anew" before giving up; each round
// is lost only to another process that puts a new entry under the name.
constexpr int kCreateAttempts = 8;

// flock(2) is not available on this file system (some network shares).
bool locks_unsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

base::Error write_failure(const fs::path& path, std::string reason) {
  base::Error error(std::move(reason));
  error.add_context(fmt::format("cannot write {}", shown(path)));
  return error;
}

std::string system_text(int error_number) { return std::system_category().message(error_number); }

// The entry itself (a link, not its target); a missing entry is no failure.
void remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw write_error(path, errno);
}

// Opens an existing regular file for locking only, without following a link
// and without waiting on a FIFO swapped in meanwhile; -1 with errno set.
int open_for_lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

PartFile::PartFile(const fs::path& destination)
    : destination_(destination), path_(part_file_path(destination)) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (create()) return;
    clear_leftover();
  }
  throw write_error(path_, EEXIST);
}

PartFile::PartFile(PartFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      device_(other.device_),
      inode_(other.inode_) {}

PartFile::~PartFile() {
  if (lock_.get() < 0) return;
  // Still under the lock, so no other conversion can have put its own file
  // under the name since the check.
  if (still_named()) ::unlink(path_.c_str());
}

bool PartFile::create() {
  int fd = -1;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw write_error(path_, errno);
  }
  base::UniqueFd file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another conversion took the fresh file for a leftover and removes it.
    if (errno == EWOULDBLOCK) return false;
    if (!locks_unsupported(errno)) throw write_error(path_, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw write_error(path_, errno);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  lock_ = std::move(file);
  if (still_named()) return true;
  lock_.reset();  // removed before the lock was taken
  return false;
}

void PartFile::clear_leftover() {
  struct stat entry {};
  if (::lstat(path_.c_str(), &entry) != 0) {
    if (errno == ENOENT) return;
    throw write_error(path_, errno);
  }
  if (S_ISDIR(entry.st_mode)) throw write_error(path_, EISDIR);
  if (!S_ISREG(entry.st_mode)) {
    // A link, FIFO, socket or device node is never a conversion's part file.
    remove_entry(path_);
    return;
  }
  const int fd = open_for_lock(path_);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return;  // changed meanwhile
    throw write_error(path_, errno);
  }
  const base::UniqueFd file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw write_error(path_, errno);
  if (!same_file(opened, entry)) return;  // replaced meanwhile: look again
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw write_failure(path_, "another conversion is writing this file");
    }
    if (!locks_unsupported(errno)) throw write_error(path_, errno);
  }
  // Nobody holds it: the leftover of a run that ended without removing it.
  // Removed while the lock is held, and only while the name still holds it.
  struct stat again {};
  if (::lstat(path_.c_str(), &again) != 0 || !same_file(again, opened)) return;
  remove_entry(path_);
}

bool PartFile::still_named() const {
  struct stat entry {};
  return ::lstat(path_.c_str(), &entry) == 0 && entry.st_dev == device_ && entry.st_ino == inode_;
}

void PartFile::commit() {
  base::ensure(lock_.get() >= 0, "part file committed twice");
  auto failure = [&](std::string reason) {
    base::Error error(std::move(reason));
    error.add_context(fmt::format("cannot rename {} to {}", shown(path_), shown(destination_)));
    return error;
  };
  if (!still_named()) throw failure("the part file was removed or replaced");
  if (std::rename(path_.c_str(), destination_.c_str()) != 0) throw failure(system_text(errno));
  lock_.reset();  // the rename is done: release the lock, remove nothing
}

}  // namespace tessarine::io
