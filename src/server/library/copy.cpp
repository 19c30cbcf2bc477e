#include "server/library/copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/folder.h"
#include "base/messages.h"
#include "base/siphash.h"
#include "base/unique_fd.h"
#include "engine/input_plan.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

constexpr std::string_view kTemporarySuffix = ".kopie";
constexpr std::array<std::string_view, 1> kPartExtension{"part"};

// Permission bits a copied file or folder may have at most (before the
// file-creation mask).
constexpr ::mode_t kFileBits = 0666;
constexpr ::mode_t kFolderBits = 0777;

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

struct ::stat status_of(const base::Folder& folder) {
  struct ::stat status {};
  if (::fstat(folder.fd(), &status) != 0) throw base::path_error(folder.path(), errno);
  return status;
}

FileId id_of(const struct ::stat& status) { return FileId{status.st_dev, status.st_ino}; }

bool contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Makes the folder `name` in `parent` with `mode` when it is missing and
// opens it, never through a link.
base::Folder make_folder(const base::Folder& parent, const std::string& name, ::mode_t mode) {
  if (::mkdirat(parent.fd(), name.c_str(), mode & kFolderBits) != 0 && errno != EEXIST) {
    throw base::path_error(parent.path() / name, errno);
  }
  return parent.descend(name, base::MissingFolders::Fail);
}

// Refuses a relative path that is empty, absolute or has a ".." component.
void check_relative(const fs::path& root, const fs::path& relative) {
  const bool upward = std::any_of(relative.begin(), relative.end(),
                                  [](const fs::path& component) { return component == ".."; });
  if (relative.empty() || relative.is_absolute() || upward) {
    throw base::path_error(root / relative, EINVAL);
  }
}

base::Error nested_error(const fs::path& source, const fs::path& destination) {
  return base::Error(base::tr("Quelle und Ziel der Kopie liegen ineinander: {} → {}",
                              "source and destination of the copy lie inside each other: {} → {}",
                              shown(source), shown(destination)));
}

// Refuses a copy into its own source, or of a folder that holds its
// destination. Both paths are real: their roots are canonical, and nothing
// below a root is followed.
void check_not_nested(const fs::path& source, const fs::path& destination) {
  if (is_inside(destination, source) || is_inside(source, destination)) {
    throw nested_error(source, destination);
  }
}

std::string plural_files(std::uint64_t count) {
  return count == 1 ? base::tr("1 unveränderte Datei", "1 unchanged file")
                    : base::tr("{} unveränderte Dateien", "{} unchanged files", count);
}

std::string reason_text(LeftOutKind kind) {
  switch (kind) {
    case LeftOutKind::Link:
      return base::tr("symbolische Verknüpfung, ihr wird nicht gefolgt",
                      "symbolic link, not followed");
    case LeftOutKind::Odd:
      return base::tr("weder Datei noch Ordner, oder ein Ordner, der in die Kopie zurückführt",
                      "neither file nor folder, or a folder leading back into the copy");
    case LeftOutKind::Unfinished:
      return base::tr("Teildatei oder gerade geschrieben", "part file or being written");
    case LeftOutKind::TooDeep:
      return base::tr("zu tief verschachtelt", "nested too deeply");
    case LeftOutKind::OutsideMusic:
      return base::tr("Verknüpfung führt aus den Musikordnern hinaus",
                      "link leads out of the music folders");
  }
  return {};
}

// "a, b, c" for the paths of one kind, at most `kNamesShown` of them.
std::string names_of(const std::vector<LeftOut>& left_out, LeftOutKind kind) {
  std::string names;
  std::size_t count = 0;
  for (const LeftOut& entry : left_out) {
    if (entry.kind != kind) continue;
    if (++count > kNamesShown) continue;
    if (!names.empty()) names += ", ";
    names += shown(entry.path);
  }
  if (count > kNamesShown) {
    names += base::tr(" und {} weitere", " and {} more", count - kNamesShown);
  }
  return names;
}

// One copy_tree or copy_music_file call: the walk's state and what it found.
class TreeCopy {
 public:
  TreeCopy(std::uint64_t& counter, const CopyProgress& progress, const CopyOptions& options,
           std::vector<FileId> destination_folders)
      : counter_(counter),
        progress_(progress),
        options_(options),
        destination_folders_(std::move(destination_folders)) {}

  // Copies the folder `from` (whose status is `status`) into `to`; `below`
  // is its path below the copied source, for the report.
  void copy_folder(const base::Folder& from, const struct ::stat& status, const base::Folder& to,
                   const fs::path& below) {
    entered_.push_back(id_of(status));
    destination_folders_.push_back(id_of(status_of(to)));
    std::vector<std::string> names = from.names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!engine::is_hidden_name(name)) copy_entry(from, name, to, below / name);
    }
  }

  // Copies the entry `name` of `from` (a file) to `to_name` in `to`, or
  // leaves it out; `below` names it in the report.
  void copy_file(const base::Folder& from, const std::string& name, const base::Folder& to,
                 const std::string& to_name, const fs::path& below);

  // The same for a file already open for reading (`in`), whose status is
  // `status`.
  void copy_open_file(const base::UniqueFd& in, const struct ::stat& status,
                      const fs::path& shown_source, const base::Folder& to,
                      const std::string& to_name);

  void leave_out(const fs::path& below, LeftOutKind kind) {
    report_.left_out.push_back(LeftOut{below, kind});
  }

  bool entered_before(const FileId& id) const {
    return contains(entered_, id) || contains(destination_folders_, id);
  }

  CopyReport& report() { return report_; }

 private:
  void copy_entry(const base::Folder& from, const std::string& name, const base::Folder& to,
                  const fs::path& below) {
    const std::optional<struct ::stat> status = from.entry_status(name);
    if (!status) return;  // removed since the listing
    if (S_ISLNK(status->st_mode)) return leave_out(below, LeftOutKind::Link);
    if (S_ISREG(status->st_mode)) return copy_file(from, name, to, name, below);
    if (!S_ISDIR(status->st_mode) || entered_before(id_of(*status))) {
      return leave_out(below, LeftOutKind::Odd);
    }
    const base::Folder folder = from.descend(name, base::MissingFolders::Fail);
    const struct ::stat opened = status_of(folder);
    if (entered_before(id_of(opened))) return leave_out(below, LeftOutKind::Odd);
    copy_folder(folder, opened, make_folder(to, name, opened.st_mode), below);
  }

  void copy_bytes(int from, const fs::path& from_path, const base::LockedFile& to);

  std::uint64_t& counter_;
  const CopyProgress& progress_;
  const CopyOptions& options_;
  std::vector<FileId> entered_;              // source folders entered so far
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

// True when another process or descriptor holds a write lock on the file
// (a writer at work); a file system without locks never says so.
bool held_by_a_writer(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

void TreeCopy::copy_file(const base::Folder& from, const std::string& name,
                         const base::Folder& to, const std::string& to_name,
                         const fs::path& below) {
  if (is_unfinished_name(name)) return leave_out(below, LeftOutKind::Unfinished);
  // Opened without following a link and without blocking, and checked on
  // the descriptor: a link, FIFO or device put in place of the checked file
  // is left out, not read.
  const base::UniqueFd in(
      ::openat(from.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    if (errno == ELOOP) return leave_out(below, LeftOutKind::Link);
    throw base::path_error(from.path() / name, errno);
  }
  struct ::stat status {};
  if (::fstat(in.get(), &status) != 0) throw base::path_error(from.path() / name, errno);
  if (!S_ISREG(status.st_mode)) return leave_out(below, LeftOutKind::Odd);
  // The shared lock taken here also stays while the file is read.
  if (held_by_a_writer(in.get())) return leave_out(below, LeftOutKind::Unfinished);
  copy_open_file(in, status, from.path() / name, to, to_name);
}

void TreeCopy::copy_open_file(const base::UniqueFd& in, const struct ::stat& from,
                              const fs::path& shown_source, const base::Folder& to,
                              const std::string& name) {
  const fs::path destination = to.path() / name;
  std::optional<DestinationClaim> claim;
  if (options_.claims != nullptr) claim.emplace(*options_.claims, destination);
  const auto length = static_cast<std::uint64_t>(from.st_size);
  const std::optional<struct ::stat> existing = to.entry_status(name);
  if (options_.unchanged == UnchangedFiles::Skip && existing && S_ISREG(existing->st_mode) &&
      static_cast<std::uint64_t>(existing->st_size) == length &&
      same_time(existing->st_mtim, from.st_mtim)) {
    counter_ += length;
    progress_(counter_);
    ++report_.skipped_files;
    return;
  }
  const std::string temporary_name = temporary_copy_path(name).native();
  std::error_code error;
  std::optional<base::LockedFile> temporary = base::LockedFile::create(to, temporary_name, error);
  if (!temporary) {
    const fs::path path = to.path() / temporary_name;
    if (error.value() == EWOULDBLOCK) {
      throw base::Error(base::tr("{}: eine andere Kopie schreibt gerade diese Datei",
                                 "{}: another copy is writing this file", shown(path)));
    }
    throw base::path_error(path, error.value());
  }
  // Narrowed before the first byte is written.
  if (::fchmod(temporary->fd(), from.st_mode & kFileBits) != 0) {
    throw base::path_error(temporary->path(), errno);
  }
  copy_bytes(in.get(), shown_source, *temporary);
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

// The folder `relative` below `root`, opened one component at a time without
// following a link; `bits` keeps the permission bits that every folder on
// the way allows.
base::Folder open_below(const fs::path& root, const fs::path& relative, ::mode_t& bits) {
  base::Folder folder = base::Folder::open(root);
  for (const fs::path& component : relative) {
    folder = folder.descend(component, base::MissingFolders::Fail);
    bits &= status_of(folder).st_mode;
  }
  return folder;
}

// The folder `relative` below `root`, made where it is missing with `bits`,
// never through a link.
base::Folder make_below(const fs::path& root, const fs::path& relative, ::mode_t bits) {
  base::Folder folder = base::Folder::open(root);
  for (const fs::path& component : relative) folder = make_folder(folder, component, bits);
  return folder;
}

}  // namespace

bool is_regular_below(const CopySource& source) {
  try {
    ::mode_t bits = kFolderBits;
    const base::Folder folder = open_below(source.root, source.relative.parent_path(), bits);
    const std::optional<struct ::stat> status = folder.entry_status(source.relative.filename());
    return status && S_ISREG(status->st_mode);
  } catch (const base::Error&) {
    return false;
  }
}

bool is_unfinished_name(const std::string& name) {
  const bool temporary = name.size() > kTemporarySuffix.size() + 1 && name.starts_with('.') &&
                         name.ends_with(kTemporarySuffix);
  return temporary || engine::has_extension(name, kPartExtension);
}

fs::path temporary_copy_path(const fs::path& destination) {
  const std::string name = destination.filename().native();
  if (name.size() + 1 + kTemporarySuffix.size() <= NAME_MAX) {
    return destination.parent_path() / fmt::format(".{}{}", name, kTemporarySuffix);
  }
  const std::uint64_t hash = base::siphash13(base::SipKey{}, name);
  return destination.parent_path() / fmt::format(".{:016x}{}", hash, kTemporarySuffix);
}

CopyReport copy_tree(const CopySource& source, const CopyDestination& destination,
                     std::uint64_t& counter, const CopyProgress& progress,
                     const CopyOptions& options) {
  check_relative(source.root, source.relative);
  check_relative(destination.root, destination.relative);
  check_not_nested(source.path(), destination.path());
  ::mode_t bits = kFolderBits;
  const base::Folder from = open_below(source.root, source.relative.parent_path(), bits);
  const std::string name = source.relative.filename();
  const std::optional<struct ::stat> status = from.entry_status(name);
  if (!status) throw base::path_error(source.path(), ENOENT);
  if (S_ISLNK(status->st_mode)) throw base::link_in_the_way_error(source.path());
  const bool folder = S_ISDIR(status->st_mode);
  if (!folder && !S_ISREG(status->st_mode)) {
    throw base::Error(base::tr("weder Datei noch Ordner: {}", "neither file nor folder: {}",
                               shown(source.path())));
  }
  const base::Folder parent = make_below(destination.root, destination.relative.parent_path(),
                                         folder ? bits & status->st_mode : bits);
  TreeCopy copy(counter, progress, options, folders_on_path(parent.path()));
  const std::string to_name = destination.relative.filename();
  if (!folder) {
    copy.copy_file(from, name, parent, to_name, source.relative.filename());
    return std::move(copy.report());
  }
  const base::Folder top = from.descend(name, base::MissingFolders::Fail);
  const struct ::stat opened = status_of(top);
  // The same folder under two names (a bind mount): the path test above
  // could not see it.
  if (copy.entered_before(id_of(opened))) throw nested_error(source.path(), destination.path());
  copy.copy_folder(top, opened, make_folder(parent, to_name, opened.st_mode), fs::path());
  return std::move(copy.report());
}

CopyReport copy_music_file(const fs::path& source, std::span<const fs::path> music_folders,
                           const CopyDestination& destination, std::uint64_t& counter,
                           const CopyOptions& options) {
  check_relative(destination.root, destination.relative);
  const CopyProgress progress = ignore_progress;  // outlives the copy that holds it
  TreeCopy copy(counter, progress, options, {});
  // The file opened, not the path looked up before, must lie inside: its
  // identity is compared with that of its real path.
  const base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) throw base::path_error(source, errno);
  struct ::stat status {};
  if (::fstat(in.get(), &status) != 0) throw base::path_error(source, errno);
  std::error_code error;
  const std::optional<fs::path> real = try_real_path(source.native(), error);
  const bool inside =
      real && file_id(*real) == id_of(status) &&
      std::any_of(music_folders.begin(), music_folders.end(),
                  [&](const fs::path& folder) { return is_inside(*real, folder); });
  if (!inside) {
    copy.leave_out(source, LeftOutKind::OutsideMusic);
    return std::move(copy.report());
  }
  if (!S_ISREG(status.st_mode)) {
    throw base::Error(
        base::tr("weder Datei noch Ordner: {}", "neither file nor folder: {}", shown(source)));
  }
  const base::Folder parent = base::Folder::open(destination.root)
                                  .descend(destination.relative.parent_path(),
                                           base::MissingFolders::Create);
  copy.copy_open_file(in, status, source, parent, destination.relative.filename());
  return std::move(copy.report());
}

std::vector<std::string> copy_notes(const CopyReport& report) {
  std::vector<std::string> notes;
  if (report.skipped_files > 0) {
    notes.push_back(base::tr("{} übersprungen", "{} skipped", plural_files(report.skipped_files)));
  }
  for (const LeftOutKind kind : {LeftOutKind::Link, LeftOutKind::Odd, LeftOutKind::Unfinished,
                                 LeftOutKind::TooDeep, LeftOutKind::OutsideMusic}) {
    const std::string names = names_of(report.left_out, kind);
    if (names.empty()) continue;
    notes.push_back(base::tr("ausgelassen ({}): {}", "left out ({}): {}", reason_text(kind), names));
  }
  return notes;
}

}  // namespace tessarine::server
