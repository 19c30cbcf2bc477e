/*
 * Reads folders with opendir and readdir through FolderReader, and classifies each entry by the
 * d_type that the listing reports. A status is read only when that type is a link or unknown. The
 * listing helpers then filter one vector of FolderEntry by name or extension, and `sort_by_name`
 * orders the JSON entries built from them.
 */
#include "server/library/entry_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "engine/input_plan.h"
#include "io/utf8.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// Any d_type other than folder, link and unknown (a regular file, FIFO, device or socket) becomes
// Other, which `is_dir_follow` rejects without a system call.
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

bool is_skipped_name(std::string_view name) {
  // The four marks are ASCII, so the first byte decides even for a name that
  // is not valid UTF-8 (its lossy text begins with the same character).
  if (!name.empty() && (name.front() == '#' || name.front() == '$' || name.front() == '.' ||
                        name.front() == '@')) {
    return true;
  }
  return name == "System Volume Information";
}

// The destructor closes the folder once; a moved-from reader has a null `handle_`, which `next`
// treats as finished.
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
  // errno is read right after opendir, before any other call can overwrite it.
  if (handle_->dir == nullptr) error = std::error_code(errno, std::system_category());
}

FolderReader::~FolderReader() = default;
FolderReader::FolderReader(FolderReader&&) noexcept = default;
FolderReader& FolderReader::operator=(FolderReader&&) noexcept = default;

std::optional<FolderEntry> FolderReader::next() {
  if (!handle_ || handle_->dir == nullptr) return std::nullopt;
  for (;;) {
    const dirent* entry = ::readdir(handle_->dir);
    if (entry == nullptr) return std::nullopt;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The path joins the raw d_name, so it keeps the stored bytes; the type comes from d_type
    // without a status read.
    return FolderEntry{std::string(name), folder_ / entry->d_name, type_of(entry->d_type)};
  }
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::error_code error;
  FolderReader reader(folder, error);
  // Only opening throws; a failing read later just ends the listing, and the entries read so far
  // are returned.
  if (error) throw system_error(error);
  std::vector<FolderEntry> entries;
  while (std::optional<FolderEntry> entry = reader.next()) entries.push_back(std::move(*entry));
  return entries;
}

bool is_dir_follow(const FolderEntry& entry) {
  switch (entry.type) {
    case EntryType::Folder:
      return true;
    case EntryType::Other:
      return false;
    case EntryType::Link:
      // A link is followed with `is_folder`, so a broken link or a link to a file gives false.
      return is_folder(entry.path);
    case EntryType::Unknown:
      break;
  }
  // For an unknown type, lstat comes first so that a link is recognised; it is then followed as in
  // the Link case.
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return S_ISLNK(st.st_mode) && is_folder(entry.path);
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
    if (is_skipped_name(entry.name) || !is_dir_follow(entry)) continue;
    folders.emplace_back(io::utf8_lossy(entry.name), entry.path);
  }
  return folders;
}

std::vector<fs::path> audio_file_paths(std::span<const FolderEntry> entries) {
  std::vector<fs::path> paths;
  for (const FolderEntry& entry : entries) {
    // Only the extension is tested, so a folder named "x.flac" is returned too.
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
  if (!entry.is_object()) return {};
  const auto found = entry.find("name");
  if (found == entry.end() || !found->is_string()) return {};
  // A missing or non-text name sorts as the empty text, ahead of every named entry.
  return lower_case(found->get_ref<const std::string&>());
}

}  // namespace

bool compare_by_name(const nlohmann::json& a, const nlohmann::json& b) {
  return name_key(a) < name_key(b);
}

void sort_by_name(std::vector<nlohmann::json>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const nlohmann::json& entry : entries) keys.push_back(name_key(entry));
  // Indexes are sorted against the precomputed keys, and the entries are then moved into that
  // order; entries with equal keys keep their listing order.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<nlohmann::json> sorted;
  sorted.reserve(entries.size());
  for (std::size_t index : order) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

nlohmann::json name_path_entry(std::string_view name, const fs::path& path) {
  return nlohmann::json{{"name", io::utf8_lossy(name)}, {"path", shown(path)}};
}

}  // namespace tessarine::server
