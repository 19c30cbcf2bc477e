/*
 * Walks a folder tree depth first without recursion, opening each sub-folder relative to its
 * parent's descriptor. FolderWalk keeps a stack of heap-held Levels, each owning a descriptor and
 * the sub-folders the visitor chose to enter. run takes the next pending sub-folder from the top
 * level, descend opens and identifies it, and push lists its entries and asks the visitor about
 * each one. The map entered_ records every folder's identity and whether the walk is inside it
 * now; both descend and WalkEntry::seen consult it. WalkEntry reads an entry's status lazily and
 * only once.
 */
#include "base/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/utf8.h"

namespace tessarine::base {

namespace fs = std::filesystem;

namespace {

// Shared by list_entries and descend; O_DIRECTORY makes the open fail when the name is no longer a
// folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    const auto device = static_cast<std::uint64_t>(id.device);
    const auto inode = static_cast<std::uint64_t>(id.inode);
    // Both device and inode feed the hash, so the same inode number on two devices usually lands
    // in different buckets.
    return static_cast<std::size_t>(inode * 0x9E3779B97F4A7C15ull ^ (device + (inode >> 17)));
  }
};

ListedType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return ListedType::Folder;
    case DT_LNK:
      return ListedType::Link;
    case DT_REG:
      return ListedType::File;
    case DT_UNKNOWN:
      return ListedType::Unknown;
    default:
      return ListedType::Other;
  }
}

struct Listed {
  std::string name;
  ListedType type;
};

// The entries of the folder `fd` through a descriptor of its own (a
// duplicate would share the position with the caller's root and its
// other duplicates); errno of a failure, after which `entries` holds what
// was read before it.
int list_entries(int fd, std::vector<Listed>& entries) {
  const int own = ::openat(fd, ".", kFolderFlags);
  if (own < 0) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own), &::closedir);
  if (!listing) {
    const int error_number = errno;
    ::close(own);
    return error_number;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    // At the end of the listing readdir returns null and leaves errno at the 0 set above, so 0
    // means the whole folder was read.
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Listed{std::string(name), type_of(entry->d_type)});
  }
}

}  // namespace

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && is_valid_utf8(name);
}

fs::path WalkLevel::path() const {
  std::vector<const std::string*> names;
  for (const WalkLevel* level = this; level->parent_ != nullptr; level = level->parent_) {
    names.push_back(&level->name_);
  }
  fs::path path = root_path_ != nullptr ? *root_path_ : fs::path();
  for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
  return path;
}

Folder WalkLevel::folder() const {
  // The returned Folder gets its own descriptor, so closing it leaves this level's descriptor
  // open.
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw path_error(path(), errno);
  return Folder::adopt(UniqueFd(fd), path());
}

// The state of one walk: the levels it is inside and the folders it entered.
class FolderWalk {
 public:
  FolderWalk(const WalkOptions& options, WalkVisitor& visitor, fs::path root_path)
      : options_(options), visitor_(visitor), root_path_(std::move(root_path)) {}

  WalkEnd run(const Folder& root) {
    const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw path_error(root.path(), errno);
    UniqueFd own(fd);
    struct ::stat status {};
    if (::fstat(own.get(), &status) != 0) throw path_error(root.path(), errno);
    // The root gets the empty name and depth 0; push visits its entries before the loop starts.
    push(std::move(own), std::string(), file_id_of(status));
    while (!levels_.empty()) {
      Level& level = *levels_.back();
      // A level is left only once every sub-folder it chose has been entered and left, which gives
      // depth-first order.
      if (level.to_enter.empty()) {
        pop();
        continue;
      }
      // to_enter was reversed after visiting, so back() is the earliest folder the visitor chose.
      const Listed next = std::move(level.to_enter.back());
      level.to_enter.pop_back();
      // Returning here skips leave for every level still on the stack.
      if (stop_asked()) return WalkEnd::Stopped;
      descend(level, next);
    }
    return stopped_ ? WalkEnd::Stopped : WalkEnd::Finished;
  }

  WalkLinks links() const { return options_.links; }

  std::optional<PassedOver> seen(const FileId& id) const {
    const auto found = entered_.find(id);
    if (found == entered_.end()) return std::nullopt;
    // True means the folder is on the current path, which is a loop.
    return found->second ? PassedOver::OnPath : PassedOver::Entered;
  }

 private:
  // A level and the sub-folders it still has to enter (the last first).
  struct Level {
    WalkLevel walk;
    std::vector<Listed> to_enter;
  };

  bool stop_asked() {
    // Once stopped, the stop function is not called again.
    if (!stopped_ && options_.stop && options_.stop()) stopped_ = true;
    return stopped_;
  }

  // Enters a folder: makes its level, tells the visitor, visits its entries.
  void push(UniqueFd fd, std::string name, const FileId& id) {
    auto level = std::make_unique<Level>();
    WalkLevel& walk = level->walk;
    walk.fd_ = std::move(fd);
    walk.name_ = std::move(name);
    walk.id_ = id;
    walk.root_path_ = &root_path_;
    if (!levels_.empty()) {
      // Levels are heap-held, so this pointer stays valid when levels_ reallocates, and a parent
      // is popped only after its children.
      walk.parent_ = &levels_.back()->walk;
      walk.depth_ = walk.parent_->depth_ + 1;
    }
    levels_.push_back(std::move(level));
    // Marked before the visitor runs, so a link back to this folder found among its own entries
    // reports OnPath.
    entered_[id] = true;
    visitor_.enter(walk);
    visit_entries(*levels_.back());
  }

  void pop() {
    const WalkLevel& walk = levels_.back()->walk;
    visitor_.leave(walk);
    // The identity stays in the map as false, so reaching the folder again later reports Entered
    // and the folder is never entered twice.
    entered_[walk.id_] = false;
    levels_.pop_back();
  }

  void visit_entries(Level& level) {
    std::vector<Listed> entries;
    const int list_error = list_entries(level.walk.fd(), entries);
    if (options_.order == WalkOrder::ByName) {
      std::sort(entries.begin(), entries.end(),
                [](const Listed& a, const Listed& b) { return a.name < b.name; });
    }
    std::size_t count = 0;
    for (Listed& listed : entries) {
      // Stop is asked at the 1024th, 2048th and later entries; after a break the folders chosen so
      // far stay pending and a list error is still reported.
      if (++count % kStopCheckEntries == 0 && stop_asked()) break;
      const WalkEntry entry(level.walk, listed.name, listed.type, *this);
      if (visitor_.visit(entry) == Step::Enter && entry.is_folder()) {
        level.to_enter.push_back(std::move(listed));
      }
    }
    std::reverse(level.to_enter.begin(), level.to_enter.end());
    if (list_error != 0) visitor_.list_failed(level.walk, list_error);
  }

  void descend(const Level& level, const Listed& next) {
    const WalkEntry entry(level.walk, next.name, next.type, *this);
    // The child would sit at depth + 1. With max_depth 3, a level at depth 3 enters nothing and
    // reports TooDeep.
    if (level.walk.depth() >= options_.max_depth) {
      visitor_.passed_over(entry, PassedOver::TooDeep);
      return;
    }
    int flags = kFolderFlags;
    // With Stay, opening a link fails (ELOOP), and the visitor hears of it through open_failed.
    if (options_.links == WalkLinks::Stay) flags |= O_NOFOLLOW;
    int fd = -1;
    do {
      fd = ::openat(level.walk.fd(), next.name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      visitor_.open_failed(entry, errno);
      return;
    }
    UniqueFd own(fd);
    struct ::stat status {};
    if (::fstat(own.get(), &status) != 0) {
      visitor_.open_failed(entry, errno);
      return;
    }
    // The identity comes from the descriptor actually opened, not from the name, so a folder
    // swapped after visit is checked as it is now.
    const FileId id = file_id_of(status);
    if (const std::optional<PassedOver> why = seen(id)) {
      visitor_.passed_over(entry, *why);
      return;
    }
    push(std::move(own), next.name, id);
  }

  const WalkOptions& options_;
  WalkVisitor& visitor_;
  const fs::path root_path_;
  std::vector<std::unique_ptr<Level>> levels_;
  // Every folder entered, and whether the walk is inside it now.
  std::unordered_map<FileId, bool, FileIdHash> entered_;
  bool stopped_ = false;
};

const struct ::stat* WalkEntry::status() const {
  // The flag is set before reading, so a failed read is cached too and later calls return null
  // without retrying.
  if (!status_read_) {
    status_read_ = true;
    struct ::stat status {};
    const int fd = folder_.fd();
    const char* name = name_.c_str();
    const bool follow = walk_.links() == WalkLinks::Follow;
    // With Follow, a link that leads nowhere fails the first fstatat and falls back to the link's
    // own status; with Stay only the own status is read.
    if ((follow && ::fstatat(fd, name, &status, 0) == 0) ||
        ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      status_ = status;
    }
  }
  return status_ ? &*status_ : nullptr;
}

bool WalkEntry::is_folder() const {
  switch (type_) {
    case ListedType::Folder:
      return true;
    case ListedType::File:
    case ListedType::Other:
      return false;
    case ListedType::Link:
      // Under Stay a link never counts as a folder and no status is read; Unknown types and links
      // under Follow need the status.
      if (walk_.links() == WalkLinks::Stay) return false;
      break;
    case ListedType::Unknown:
      break;
  }
  const struct ::stat* own = status();
  return own != nullptr && S_ISDIR(own->st_mode);
}

std::optional<PassedOver> WalkEntry::seen() const {
  if (!is_folder()) return std::nullopt;
  const struct ::stat* own = status();
  if (own == nullptr) return std::nullopt;
  return walk_.seen(file_id_of(*own));
}

fs::path WalkEntry::path() const { return folder_.path() / name_; }

WalkEnd walk_folder(const Folder& root, const WalkOptions& options, WalkVisitor& visitor) {
  // Levels point at the walk's copy of the root path, so it must outlive every level.
  FolderWalk walk(options, visitor, root.path());
  return walk.run(root);
}

Error too_deep_error(const fs::path& folder, std::size_t max_depth) {
  return Error(tr("Ordner zu tief verschachtelt (mehr als {} Ebenen): {}",
                  "folder nested too deeply (more than {} levels): {}", max_depth,
                  utf8_lossy(folder.native())));
}

std::string passed_over_note(PassedOver why, const fs::path& folder, std::size_t max_depth) {
  const std::string shown = utf8_lossy(folder.native());
  switch (why) {
    case PassedOver::OnPath:
      return tr("Ordnerschleife übersprungen: {}", "folder loop skipped: {}", shown);
    case PassedOver::Entered:
      return tr("Ordner schon auf anderem Weg durchlaufen, übersprungen: {}",
                "folder already walked on another way, skipped: {}", shown);
    case PassedOver::TooDeep:
      break;
  }
  // TooDeep falls through to the short text of too_deep_error.
  return too_deep_error(folder, max_depth).short_text();
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing is changed when the limit cannot be read or the soft limit already equals the hard
  // one; the result of setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tessarine::base
