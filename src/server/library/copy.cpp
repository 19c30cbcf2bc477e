#include "server/library/copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/folder.h"
#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/library/entry_rules.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The identities of the folders on the canonical path `folder`, itself
// included: a source folder among them would hold the destination.
std::vector<FileId> folders_on_path(const fs::path& folder) {
  std::vector<FileId> ids;
  fs::path prefix;
  for (const fs::path& component : folder) {
    prefix /= component;
    if (const std::optional<FileId> id = file_id(prefix)) ids.push_back(*id);
  }
  return ids;
}

FileId id_of(const base::Folder& folder) {
  struct stat status {};
  if (::fstat(folder.fd(), &status) != 0) throw base::path_error(folder.path(), errno);
  return FileId{status.st_dev, status.st_ino};
}

bool contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string plural_files(std::uint64_t count) {
  return count == 1 ? base::tr("1 unveränderte Datei", "1 unchanged file")
                    : base::tr("{} unveränderte Dateien", "{} unchanged files", count);
}

// One copy_tree call: the walk's state and what it found.
class TreeCopy {
 public:
  TreeCopy(const fs::path& source, std::uint64_t& counter, const CopyProgress& progress,
           const CopyOptions& options, std::vector<FileId> destination_folders)
      : source_(source),
        counter_(counter),
        progress_(progress),
        options_(options),
        destination_folders_(std::move(destination_folders)) {}

  // `source` is a folder (links followed) whose identity is `id`.
  void copy_folder(const fs::path& source, const FileId& id, const base::Folder& destination) {
    destination_folders_.push_back(id_of(destination));
    std::vector<FolderEntry> entries = list_folder(source);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    chain_.push_back(id);
    for (const FolderEntry& entry : entries) {
      if (!is_skipped_name(entry.name)) copy_entry(entry, destination);
    }
    chain_.pop_back();
  }

  void copy_file(const fs::path& source, const base::Folder& folder, const std::string& name);

  CopyReport& report() { return report_; }

 private:
  void copy_entry(const FolderEntry& entry, const base::Folder& destination) {
    struct stat status {};
    if (::stat(entry.path.c_str(), &status) != 0) throw base::path_error(entry.path, errno);
    if (S_ISREG(status.st_mode)) return copy_file(entry.path, destination, entry.name);
    const FileId id{status.st_dev, status.st_ino};
    if (!S_ISDIR(status.st_mode) || contains(chain_, id) || contains(destination_folders_, id)) {
      return leave_out(entry.path);
    }
    copy_folder(entry.path, id, destination.descend(entry.name, base::MissingFolders::Create));
  }

  void leave_out(const fs::path& path) {
    report_.left_out.push_back(path_below(path, source_).value_or(path.filename()));
  }

  void copy_bytes(int from, const fs::path& from_path, const base::LockedFile& to);

  fs::path source_;
  std::uint64_t& counter_;
  const CopyProgress& progress_;
  const CopyOptions& options_;
  std::vector<FileId> chain_;                // source folders on the walk's own path
  std::vector<FileId> destination_folders_;  // never entered as sources
  CopyReport report_;
};

void TreeCopy::copy_bytes(int from, const fs::path& from_path, const base::LockedFile& to) {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    if (options_.cancel != nullptr && options_.cancel->load()) throw base::Cancelled();
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw base::path_error(from_path, errno);
    }
    if (got == 0) return;
    if (const int error = base::write_all(to.fd(), buffer.data(), static_cast<std::size_t>(got))) {
      throw base::path_error(to.path(), error);
    }
    counter_ += static_cast<std::uint64_t>(got);
    progress_(counter_);
  }
}

void TreeCopy::copy_file(const fs::path& source, const base::Folder& folder,
                         const std::string& name) {
  const fs::path destination = folder.path() / name;
  std::optional<DestinationClaim> claim;
  if (options_.claims != nullptr) claim.emplace(*options_.claims, destination);
  // Opened without blocking and checked on the descriptor: a FIFO or device
  // put in place of the checked file is left out, not read.
  const base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) throw base::path_error(source, errno);
  struct stat from {};
  if (::fstat(in.get(), &from) != 0) throw base::path_error(source, errno);
  if (!S_ISREG(from.st_mode)) return leave_out(source);
  const auto length = static_cast<std::uint64_t>(from.st_size);

  const std::optional<struct stat> existing = folder.entry_status(name);
  if (options_.unchanged == UnchangedFiles::Skip && existing && S_ISREG(existing->st_mode) &&
      static_cast<std::uint64_t>(existing->st_size) == length &&
      same_time(existing->st_mtim, from.st_mtim)) {
    counter_ += length;
    progress_(counter_);
    ++report_.skipped_files;
    return;
  }
  std::error_code error;
  std::optional<base::LockedFile> temporary =
      base::LockedFile::create(folder, "." + name + ".kopie", error);
  if (!temporary) {
    const fs::path path = folder.path() / ("." + name + ".kopie");
    if (error.value() == EWOULDBLOCK) {
      throw base::Error(base::tr("{}: eine andere Kopie schreibt gerade diese Datei",
                                 "{}: another copy is writing this file", shown(path)));
    }
    throw base::path_error(path, error.value());
  }
  copy_bytes(in.get(), source, *temporary);
  // Copies keep the source's time, so an unchanged file is known again.
  const struct timespec times[2] = {from.st_atim, from.st_mtim};
  if (::futimens(temporary->fd(), times) != 0 || ::fsync(temporary->fd()) != 0) {
    throw base::path_error(temporary->path(), errno);
  }
  switch (temporary->rename_to(name, error)) {
    case base::LockedFile::Renamed::Done:
      ++report_.copied_files;
      return;
    case base::LockedFile::Renamed::NotOurs:
      throw base::Error(base::tr("{}: von anderer Seite entfernt oder ersetzt",
                                 "{}: removed or replaced by someone else",
                                 shown(temporary->path())));
    case base::LockedFile::Renamed::Failed:
      break;
  }
  throw base::path_error(destination, error.value());
}

// Refuses a copy into its own source, or of a folder that holds its destination.
void check_not_nested(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  const std::optional<fs::path> real = try_real_path(source.native(), error);
  if (!real) throw base::path_error(source, error.value());
  if (is_inside(destination, *real) || is_inside(*real, destination)) {
    throw base::Error(base::tr("Quelle und Ziel der Kopie liegen ineinander: {} → {}",
                               "source and destination of the copy lie inside each other: {} → {}",
                               shown(source), shown(destination)));
  }
}

}  // namespace

fs::path temporary_copy_path(const fs::path& destination) {
  return destination.parent_path() / ("." + destination.filename().native() + ".kopie");
}

CopyReport copy_tree(const fs::path& source, const CopyDestination& destination,
                     std::uint64_t& counter, const CopyProgress& progress,
                     const CopyOptions& options) {
  const fs::path& relative = destination.relative;
  if (relative.empty() || relative.is_absolute())
    throw base::path_error(destination.path(), EINVAL);
  check_not_nested(source, destination.path());
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) throw base::path_error(source, errno);
  const bool folder = S_ISDIR(status.st_mode);
  if (!folder && !S_ISREG(status.st_mode)) {
    throw base::Error(
        base::tr("weder Datei noch Ordner: {}", "neither file nor folder: {}", shown(source)));
  }
  const base::Folder parent = base::Folder::open(destination.root)
                                  .descend(relative.parent_path(), base::MissingFolders::Create);
  TreeCopy copy(source, counter, progress, options, folders_on_path(parent.path()));
  if (folder) {
    const std::string name = relative.filename();
    copy.copy_folder(source, FileId{status.st_dev, status.st_ino},
                     parent.descend(name, base::MissingFolders::Create));
  } else {
    copy.copy_file(source, parent, relative.filename());
  }
  return std::move(copy.report());
}

std::vector<std::string> copy_notes(const CopyReport& report) {
  std::vector<std::string> notes;
  if (report.skipped_files > 0) {
    notes.push_back(base::tr("{} übersprungen", "{} skipped", plural_files(report.skipped_files)));
  }
  if (!report.left_out.empty()) {
    std::string names;
    for (const fs::path& path : report.left_out) {
      if (!names.empty()) names += ", ";
      names += shown(path);
    }
    notes.push_back(
        base::tr("ausgelassen (weder Datei noch Ordner, oder ein Ordner, der in die "
                 "Kopie zurückführt): {}",
                 "left out (neither file nor folder, or a folder leading back into "
                 "the copy): {}",
                 names));
  }
  return notes;
}

}  // namespace tessarine::server
