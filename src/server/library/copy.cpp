#include "server/library/copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/folder.h"
#include "base/folder_walk.h"
#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/library/guard.h"
#include "server/library/leftovers.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

// Permission bits a copied file or folder may have at most (before the
// file-creation mask).
constexpr ::mode_t kFileBits = 0666;
constexpr ::mode_t kFolderBits = 0777;

// Deepest level below a copied folder that a copy enters. A copy holds two
// descriptors a level (source and destination), so it stays far below the
// descriptor limit that the server raises at start; and a path of PATH_MAX
// bytes, the deepest that other programs can name, holds at most 2 048 levels.
constexpr std::size_t kMaxCopyDepth = 2048;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

using FolderIds = std::set<base::FileId>;

// The identities of the folders on the canonical path `folder`, itself
// included: a source folder among them would hold the destination.
FolderIds folders_on_path(const fs::path& folder) {
  FolderIds ids;
  fs::path prefix;
  for (const fs::path& component : folder) {
    prefix /= component;
    if (const std::optional<base::FileId> id = base::file_id(prefix)) ids.insert(*id);
  }
  return ids;
}

// The path of a source or destination, built only for a message (below a
// deep tree, building it costs time in the depth).
using PathOf = std::function<fs::path()>;

struct ::stat status_of(int fd, const PathOf& path) {
  struct ::stat status {};
  if (::fstat(fd, &status) != 0) throw base::path_error(path(), errno);
  return status;
}

struct ::stat status_of(const base::Folder& folder) {
  return status_of(folder.fd(), [&] { return folder.path(); });
}

base::UniqueFd duplicate(int fd, const PathOf& path) {
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throw base::path_error(path(), errno);
  return copy;
}

// Makes the folder `name` in the folder `parent` (`path()` names it) with
// `mode` when it is missing and opens it, never through a link.
base::UniqueFd make_folder_at(int parent, const std::string& name, ::mode_t mode,
                              const PathOf& path) {
  if (::mkdirat(parent, name.c_str(), mode & kFolderBits) != 0 && errno != EEXIST) {
    throw base::path_error(path(), errno);
  }
  int fd = -1;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return base::UniqueFd(fd);
  const int error_number = errno;
  struct ::stat status {};
  if ((error_number == ELOOP || error_number == ENOTDIR) &&
      ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    throw base::link_in_the_way_error(path());
  }
  throw base::path_error(path(), error_number);
}

base::Folder make_folder(const base::Folder& parent, const std::string& name, ::mode_t mode) {
  const fs::path path = parent.path() / name;
  return base::Folder::adopt(
      make_folder_at(parent.fd(), name, mode, [&]() -> const fs::path& { return path; }), path);
}

// Refuses a relative path that is empty, absolute or has a ".." component.
void check_relative(const fs::path& root, const fs::path& relative) {
  const bool upward = std::any_of(relative.begin(), relative.end(),
                                  [](const fs::path& component) { return component == ".."; });
  if (relative.empty() || relative.is_absolute() || upward) {
    throw base::path_error(root / relative, EINVAL);
  }
}

base::Error neither_file_nor_folder_error(const fs::path& path) {
  return base::Error(
      base::tr("weder Datei noch Ordner: {}", "neither file nor folder: {}", shown(path)));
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
      return base::tr("weder Datei noch Ordner", "neither file nor folder");
    case LeftOutKind::FolderAgain:
      return base::tr("ein Ordner, der schon kopiert wird oder in die Kopie zurückführt",
                      "a folder copied already or leading back into the copy");
    case LeftOutKind::Unfinished:
      return base::tr("Teildatei oder gerade geschrieben", "part file or being written");
    case LeftOutKind::TooDeep:
      return base::tr("zu tief verschachtelt, mehr als {} Ebenen",
                      "nested too deeply, more than {} levels", kMaxCopyDepth);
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

// True when another process or descriptor holds a write lock on the file
// (a writer at work); a file system without locks never says so. The shared
// lock taken here stays while the file is read.
bool held_by_a_writer(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// One copy_tree or copy_music_file call: the files it copies and, as the
// visitor of the walk over a source folder (base/folder_walk.h), the
// destination folders that mirror the walk's levels.
class TreeCopy final : public base::WalkVisitor {
 public:
  TreeCopy(std::uint64_t& counter, const CopyProgress& progress, const CopyOptions& options,
           FolderIds destination_folders)
      : counter_(counter),
        progress_(progress),
        options_(options),
        destination_folders_(std::move(destination_folders)) {}

  // Copies the folder `from` into `to` (both open), walking it by name.
  void copy_folder(const base::Folder& from, base::Folder to) {
    source_top_ = from.path();
    destination_top_ = to.path();
    destination_folders_.insert(base::file_id_of(status_of(to)));
    top_ = std::move(to);
    base::walk_folder(from, {base::WalkLinks::Stay, base::WalkOrder::ByName, kMaxCopyDepth}, *this);
    std::stable_sort(report_.left_out.begin(), report_.left_out.end(),
                     [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
  }

  // Copies the regular file `name` of the folder `from` (reached as
  // `path()`) to `to_name` in `to`; or leaves it out, giving why.
  std::optional<LeftOutKind> copy_file(int from, const std::string& name, const PathOf& path,
                                       const base::Folder& to, const std::string& to_name);

  // The same for a file already open for reading (`in`), whose status is
  // `status`.
  void copy_open_file(const base::UniqueFd& in, const struct ::stat& status, const PathOf& path,
                      const base::Folder& to, const std::string& to_name);

  void leave_out(const fs::path& path, LeftOutKind kind) {
    report_.left_out.push_back(LeftOut{path, kind});
  }

  bool is_destination(const base::FileId& id) const { return destination_folders_.contains(id); }

  CopyReport& report() { return report_; }

  // The walk over a source folder.
  void enter(const base::WalkLevel& level) override;
  base::Step visit(const base::WalkEntry& entry) override;
  void leave(const base::WalkLevel& /*level*/) override { levels_.pop_back(); }
  void passed_over(const base::WalkEntry& entry, base::PassedOver why) override {
    leave_out(below(entry.path()),
              why == base::PassedOver::TooDeep ? LeftOutKind::TooDeep : LeftOutKind::FolderAgain);
  }
  void open_failed(const base::WalkEntry& entry, int error_number) override {
    // No folder any more: swapped for a link (or a file) since it was listed.
    if (error_number == ELOOP || error_number == ENOTDIR) {
      return leave_out(below(entry.path()), LeftOutKind::Link);
    }
    throw base::path_error(entry.path(), error_number);
  }
  void list_failed(const base::WalkLevel& level, int error_number) override {
    throw base::path_error(level.path(), error_number);
  }

 private:
  // The destination folder of one level of the walk: its descriptor (none
  // when the level is left out), and, while the level's files are copied,
  // the folder with its path. Only the deepest level keeps a path, so the
  // memory of a copy does not grow with the square of its depth.
  struct Destination {
    base::UniqueFd fd;
    std::optional<base::Folder> folder;
  };

  fs::path below(const fs::path& path) const {
    return path_below(path, source_top_).value_or(path.filename());
  }
  const base::Folder& destination_of(const base::WalkLevel& level);
  void copy_bytes(int from, const PathOf& path, const base::LockedFile& to);

  std::uint64_t& counter_;
  const CopyProgress& progress_;
  const CopyOptions& options_;
  FolderIds destination_folders_;  // never entered as sources
  fs::path source_top_;
  fs::path destination_top_;
  base::Folder top_;                 // the walk's root's destination, until entered
  std::vector<Destination> levels_;  // one a level the walk is inside
  CopyReport report_;
};

void TreeCopy::enter(const base::WalkLevel& level) {
  if (level.depth() == 0) {
    levels_.push_back(
        Destination{duplicate(top_.fd(), [&] { return top_.path(); }), std::move(top_)});
    return;
  }
  Destination& parent = levels_.back();
  parent.folder.reset();  // its files are copied: a sub-folder is entered only then
  if (parent.fd.get() < 0 || is_destination(level.id())) {
    if (parent.fd.get() >= 0) leave_out(below(level.path()), LeftOutKind::FolderAgain);
    levels_.push_back(Destination{});
    return;
  }
  const ::mode_t mode = status_of(level.fd(), [&] { return level.path(); }).st_mode;
  const auto path = [&] { return destination_top_ / below(level.path()); };
  base::UniqueFd made = make_folder_at(parent.fd.get(), level.name(), mode, path);
  destination_folders_.insert(base::file_id_of(status_of(made.get(), path)));
  levels_.push_back(Destination{std::move(made), std::nullopt});
}

base::Step TreeCopy::visit(const base::WalkEntry& entry) {
  if (levels_.back().fd.get() < 0 || base::is_hidden_name(entry.name())) return base::Step::Pass;
  const struct ::stat* status = entry.status();
  if (status == nullptr) return base::Step::Pass;  // removed since the listing
  if (S_ISDIR(status->st_mode)) {
    if (!is_destination(base::file_id_of(*status))) return base::Step::Enter;
    leave_out(below(entry.path()), LeftOutKind::FolderAgain);
  } else if (S_ISLNK(status->st_mode)) {
    leave_out(below(entry.path()), LeftOutKind::Link);
  } else if (S_ISREG(status->st_mode)) {
    if (const std::optional<LeftOutKind> kind = copy_file(
            entry.folder().fd(), entry.name(), [&] { return entry.path(); },
            destination_of(entry.folder()), entry.name())) {
      leave_out(below(entry.path()), *kind);
    }
  } else {
    leave_out(below(entry.path()), LeftOutKind::Odd);
  }
  return base::Step::Pass;
}

const base::Folder& TreeCopy::destination_of(const base::WalkLevel& level) {
  Destination& here = levels_.back();
  if (!here.folder) {
    const fs::path path = destination_top_ / below(level.path());
    here.folder = base::Folder::adopt(
        duplicate(here.fd.get(), [&]() -> const fs::path& { return path; }), path);
  }
  return *here.folder;
}

void TreeCopy::copy_bytes(int from, const PathOf& path, const base::LockedFile& to) {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    if (options_.cancel != nullptr && options_.cancel->load()) throw base::Cancelled();
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw base::path_error(path(), errno);
    }
    if (got == 0) return;
    if (const int error = base::write_all(to.fd(), buffer.data(), static_cast<std::size_t>(got))) {
      throw base::path_error(to.path(), error);
    }
    counter_ += static_cast<std::uint64_t>(got);
    progress_(counter_);
  }
}

std::optional<LeftOutKind> TreeCopy::copy_file(int from, const std::string& name,
                                               const PathOf& path, const base::Folder& to,
                                               const std::string& to_name) {
  if (is_writer_leftover_name(name)) return LeftOutKind::Unfinished;
  // Opened without following a link and without blocking, and checked on
  // the descriptor: a link, FIFO or device put in place of the checked file
  // is left out, not read.
  const base::UniqueFd in(
      ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    if (errno == ELOOP) return LeftOutKind::Link;
    throw base::path_error(path(), errno);
  }
  const struct ::stat status = status_of(in.get(), path);
  if (!S_ISREG(status.st_mode)) return LeftOutKind::Odd;
  if (held_by_a_writer(in.get())) return LeftOutKind::Unfinished;
  copy_open_file(in, status, path, to, to_name);
  return std::nullopt;
}

void TreeCopy::copy_open_file(const base::UniqueFd& in, const struct ::stat& from,
                              const PathOf& path, const base::Folder& to, const std::string& name) {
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
  const std::string temporary_name = base::temporary_copy_name(name);
  std::error_code error;
  // Made with the source's permission bits (before the file-creation mask),
  // so the copy is never readable more widely than its source.
  std::optional<base::LockedFile> temporary =
      base::LockedFile::create(to, temporary_name, error, from.st_mode & kFileBits);
  if (!temporary) {
    const fs::path temporary_path = to.path() / temporary_name;
    if (error.value() == EWOULDBLOCK) {
      throw base::Error(base::tr("{}: eine andere Kopie schreibt gerade diese Datei",
                                 "{}: another copy is writing this file", shown(temporary_path)));
    }
    throw base::path_error(temporary_path, error.value());
  }
  copy_bytes(in.get(), path, *temporary);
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
  if (!folder && !S_ISREG(status->st_mode)) throw neither_file_nor_folder_error(source.path());
  const base::Folder parent = make_below(destination.root, destination.relative.parent_path(),
                                         folder ? bits & status->st_mode : bits);
  TreeCopy copy(counter, progress, options, folders_on_path(parent.path()));
  const std::string to_name = destination.relative.filename();
  if (!folder) {
    const auto path = [&] { return source.path(); };
    if (const std::optional<LeftOutKind> kind =
            copy.copy_file(from.fd(), name, path, parent, to_name)) {
      copy.leave_out(name, *kind);
    }
    return std::move(copy.report());
  }
  const base::Folder top = from.descend(name, base::MissingFolders::Fail);
  // The same folder under two names (a bind mount): the path test above
  // could not see it.
  const struct ::stat opened = status_of(top);
  if (copy.is_destination(base::file_id_of(opened))) {
    throw nested_error(source.path(), destination.path());
  }
  copy.copy_folder(top, make_folder(parent, to_name, opened.st_mode));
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
  const bool inside = real && base::file_id(*real) == base::file_id_of(status) &&
                      std::any_of(music_folders.begin(), music_folders.end(),
                                  [&](const fs::path& folder) { return is_inside(*real, folder); });
  if (!inside) {
    copy.leave_out(source, LeftOutKind::OutsideMusic);
    return std::move(copy.report());
  }
  if (!S_ISREG(status.st_mode)) throw neither_file_nor_folder_error(source);
  const base::Folder parent =
      base::Folder::open(destination.root)
          .descend(destination.relative.parent_path(), base::MissingFolders::Create);
  copy.copy_open_file(
      in, status, [&] { return source; }, parent, destination.relative.filename());
  return std::move(copy.report());
}

std::vector<std::string> copy_notes(const CopyReport& report) {
  std::vector<std::string> notes;
  if (report.skipped_files > 0) {
    notes.push_back(base::tr("{} übersprungen", "{} skipped", plural_files(report.skipped_files)));
  }
  for (const LeftOutKind kind :
       {LeftOutKind::Link, LeftOutKind::Odd, LeftOutKind::FolderAgain, LeftOutKind::Unfinished,
        LeftOutKind::TooDeep, LeftOutKind::OutsideMusic}) {
    const std::string names = names_of(report.left_out, kind);
    if (names.empty()) continue;
    notes.push_back(
        base::tr("ausgelassen ({}): {}", "left out ({}): {}", reason_text(kind), names));
  }
  return notes;
}

}  // namespace tessarine::server
