/*
 * Path checks and folder listings for the request handlers. `resolve_shared_path` refuses texts
 * holding "..", canonicalises through `real_path`, then tests the canonical form and, failing
 * that, the lexical absolute form against the roots with `is_inside`. `FolderReader` wraps a `DIR`
 * stream that `list_folder` drains into a vector. The listing helpers filter that vector by name,
 * type and extension, and the JSON helpers build and order the entries sent back.
 */
#include "server/guard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <numeric>

#include "base/messages.h"
#include "engine/input_plan.h"
#include "io/utf8.h"
#include "server/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// The '/'-separated pieces of `text`, empty ones included.
template <class Visit>
void for_each_component(std::string_view text, Visit visit) {
  std::size_t start = 0;
  // The loop runs while `start <= size`, so a trailing separator yields a final empty piece: "a/"
  // visits "a" then "", and "" visits one empty piece. An npos from `find` is clamped to `size`,
  // which ends the loop with `start = size + 1`.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// The test is component-wise, so "a..b" and "..x" pass; only a piece that is exactly ".." counts.
bool has_parent_component(std::string_view text) {
  bool found = false;
  for_each_component(text, [&](std::string_view part) { found = found || part == ".."; });
  return found;
}

// Returns the first root that contains `path`, or null. The callers here only test for null.
const fs::path* containing_root(const fs::path& path, std::span<const fs::path> roots) {
  const auto found = std::find_if(roots.begin(), roots.end(),
                                  [&](const fs::path& root) { return is_inside(path, root); });
  return found == roots.end() ? nullptr : &*found;
}

// Maps the type hint that `readdir` fills in. `DT_UNKNOWN` occurs where the file system gives no
// hint, and `is_dir_follow` then reads the status itself.
EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_LNK:
      return EntryType::Link;
    case DT_UNKNOWN:
      return EntryType::Unknown;
    default:
      return EntryType::Other;
  }
}

}  // namespace

base::Error system_error(std::error_code error) { return base::Error(error.message()); }

base::Error errno_error(int error_number) {
  return system_error(std::error_code(error_number, std::system_category()));
}

// ::realpath, not std::filesystem::canonical: the latter cuts the text at a
// NUL byte and reports EINVAL for "", where a missing path is meant.
std::optional<fs::path> try_real_path(std::string_view text, std::error_code& error) {
  error.clear();
  // Tested before the text becomes a C string, where the NUL would end it early and a shorter path
  // would be resolved.
  if (text.find('\0') != std::string_view::npos) {
    error = std::error_code(EINVAL, std::generic_category());
    return std::nullopt;
  }
  const std::string copy(text);
  // Given a null buffer, `realpath` allocates its result. The `unique_ptr` releases it with `free`
  // on every way out.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(copy.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) {
    // `errno` is read straight after the failed `realpath`, before another call can overwrite it.
    // The empty text fails here with ENOENT.
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

fs::path real_path(std::string_view text) {
  std::error_code error;
  std::optional<fs::path> resolved = try_real_path(text, error);
  // The thrown Error carries only the system's text; `resolve_shared_path` adds its own context on
  // top.
  if (!resolved) throw system_error(error);
  return std::move(*resolved);
}

fs::path lexical_absolute(std::string_view text) {
  // Starting from "/" makes every joined result absolute. Empty and "." pieces are dropped, and
  // ".." is appended unresolved.
  fs::path result("/");
  auto append = [&](std::string_view part) {
    if (!part.empty() && part != ".") result /= fs::path(std::string(part));
  };
  // Only a relative text needs the working folder: "music/a" with working folder "/home/u" becomes
  // "/home/u/music/a".
  if (text.empty() || text.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> working(::getcwd(nullptr, 0), &std::free);
    if (!working) throw errno_error(errno);
    for_each_component(working.get(), append);
  }
  for_each_component(text, append);
  return result;
}

fs::path resolve_shared_path(std::string_view text, std::span<const fs::path> roots) {
  // Tested on the raw text before the file system is touched, so the lexical form below can never
  // climb out of a root through "..".
  if (has_parent_component(text)) throw base::Error(base::tr("ungültiger Pfad", "invalid path"));
  fs::path canonical;
  try {
    canonical = real_path(text);
  } catch (base::Error& error) {
    // The system's text stays the message, and the translated words are added as context.
    throw error.add_context(base::tr("Pfad nicht gefunden", "path not found"));
  }
  if (containing_root(canonical, roots) != nullptr) return canonical;
  // Reached when links lead outside every root. With root /srv/music and /srv/music/x a link to
  // /data/x, the canonical /data/x fails but the lexical /srv/music/x passes. The `real_path` call
  // above has already shown that the target exists.
  fs::path lexical = lexical_absolute(text);
  if (containing_root(lexical, roots) != nullptr) return lexical;
  throw outside_shared_folders_error();
}

base::Error outside_shared_folders_error() {
  return base::Error(base::tr("Pfad liegt außerhalb der freigegebenen Ordner",
                              "path lies outside the shared folders"));
}

bool is_skipped_name(std::string_view name) {
  // The four marks are ASCII, so the first byte decides even for a name that
  // is not valid UTF-8 (its lossy text begins with the same character).
  if (!name.empty() && (name.front() == '#' || name.front() == '$' || name.front() == '.' ||
                        name.front() == '@')) {
    return true;
  }
  // The comparison is exact and case-sensitive: "system volume information" is still listed.
  return name == "System Volume Information";
}

// Keeps `DIR` out of the header. The destructor closes the stream; after a failed open `dir` stays
// null and nothing is closed.
struct FolderReader::Handle {
  DIR* dir = nullptr;
  ~Handle() {
    if (dir != nullptr) ::closedir(dir);
  }
};

FolderReader::FolderReader(const fs::path& folder, std::error_code& error)
    : folder_(folder), handle_(std::make_unique<Handle>()) {
  error.clear();
  handle_->dir = ::opendir(folder.c_str());
  // `errno` is read at once after `opendir`, before anything can change it.
  if (handle_->dir == nullptr) error = std::error_code(errno, std::system_category());
}

FolderReader::~FolderReader() = default;
// A moved-from reader has a null `handle_`, which `next` tests before use.
FolderReader::FolderReader(FolderReader&&) noexcept = default;
FolderReader& FolderReader::operator=(FolderReader&&) noexcept = default;

std::optional<FolderEntry> FolderReader::next() {
  if (!handle_ || handle_->dir == nullptr) return std::nullopt;
  for (;;) {
    // `readdir` returns null both at the end and on an error. `errno` is not inspected, so either
    // one ends the listing.
    const dirent* entry = ::readdir(handle_->dir);
    if (entry == nullptr) return std::nullopt;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied out before the next `readdir` call, which may reuse the entry's storage.
    return FolderEntry{std::string(name), folder_ / entry->d_name, type_of(entry->d_type)};
  }
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::error_code error;
  FolderReader reader(folder, error);
  if (error) throw system_error(error);
  std::vector<FolderEntry> entries;
  while (std::optional<FolderEntry> entry = reader.next()) entries.push_back(std::move(*entry));
  return entries;
}

bool is_dir_follow(const FolderEntry& entry) {
  // Folder and Other are decided from the listing's hint alone. A Link costs one `stat` through
  // it.
  switch (entry.type) {
    case EntryType::Folder:
      return true;
    case EntryType::Other:
      return false;
    case EntryType::Link:
      return is_folder(entry.path);
    case EntryType::Unknown:
      break;
  }
  // Unknown falls through to here. `lstat` gives the entry's own type, and only a link is then
  // followed with `stat`.
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return S_ISLNK(st.st_mode) && is_folder(entry.path);
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  // `stat` follows links, so a link and its target give the same device and inode pair.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool is_present(const fs::path& path) {
  std::error_code ignored;
  // The error-code overload of `status` reports a failed query without throwing. `exists` is false
  // for it, as for a broken link.
  return fs::exists(fs::status(path, ignored));
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> entry_paths(std::span<const FolderEntry> entries) {
  std::vector<fs::path> paths;
  paths.reserve(entries.size());
  for (const FolderEntry& entry : entries) paths.push_back(entry.path);
  return paths;
}

std::vector<std::pair<std::string, fs::path>> list_subfolders(std::span<const FolderEntry> entries) {
  std::vector<std::pair<std::string, fs::path>> folders;
  for (const FolderEntry& entry : entries) {
    // The name filter runs first because it is cheap, while `is_dir_follow` may read the status.
    if (is_skipped_name(entry.name) || !is_dir_follow(entry)) continue;
    folders.emplace_back(io::utf8_lossy(entry.name), entry.path);
  }
  return folders;
}

std::vector<fs::path> audio_file_paths(std::span<const FolderEntry> entries) {
  std::vector<fs::path> paths;
  for (const FolderEntry& entry : entries) {
    // Only the name is tested, so a folder named "x.flac" is returned too.
    if (engine::has_extension(entry.path, kAudioExtensions) ||
        engine::has_extension(entry.path, kDsfExtension)) {
      paths.push_back(entry.path);
    }
  }
  return paths;
}

std::vector<std::string> result_file_names(std::span<const fs::path> paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) {
    if (engine::has_extension(path, kResultExtensions)) names.push_back(shown(path.filename()));
  }
  return names;
}

namespace {

std::string name_key(const nlohmann::json& entry) {
  // A non-object entry, or one whose "name" is missing or not a string, sorts under the empty key,
  // ahead of every named entry.
  if (!entry.is_object()) return {};
  const auto found = entry.find("name");
  if (found == entry.end() || !found->is_string()) return {};
  return lower_case(found->get_ref<const std::string&>());
}

}  // namespace

bool compare_by_name(const nlohmann::json& a, const nlohmann::json& b) {
  return name_key(a) < name_key(b);
}

void sort_by_name(std::vector<nlohmann::json>& entries) {
  // The keys are computed once, so each name is lower-cased once rather than twice per comparison.
  // `stable_sort` over indices keeps the listing order among equal keys.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const nlohmann::json& entry : entries) keys.push_back(name_key(entry));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<nlohmann::json> sorted;
  sorted.reserve(entries.size());
  // `order` is a permutation of all indices, so each entry is moved exactly once.
  for (std::size_t index : order) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

nlohmann::json name_path_entry(std::string_view name, const fs::path& path) {
  return nlohmann::json{{"name", io::utf8_lossy(name)}, {"path", shown(path)}};
}

}  // namespace tessarine::server
