// The folder-entry listing rules of the library-and-storage handlers: which
// names are never listed or copied, what counts as a folder, which extensions
// mark audio and result files, how a folder is read entry by entry, and how
// listed entries sort by name.
//
// Failures are base::Error carrying the system's own text (strerror).
// Nothing here keeps state or takes a lock: every function may run on any
// thread; a FolderReader belongs to one thread at a time.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessarine::server {

// Music files that browsing lists and the cover lookup reads (with "dsf").
inline constexpr std::array<std::string_view, 5> kAudioExtensions{"flac", "wav", "aif", "aiff",
                                                                  "m4a"};
// Converted files that the output and archive listings count.
inline constexpr std::array<std::string_view, 3> kResultExtensions{"dsf", "flac", "wav"};
// The one extension that the cover lookup adds to `kAudioExtensions`.
inline constexpr std::array<std::string_view, 1> kDsfExtension{"dsf"};

// True for a name that is never listed, indexed or copied: it begins with "#",
// "$", "." or "@", or equals "System Volume Information" exactly.
bool is_skipped_name(std::string_view name);

// The type that a folder listing reports for an entry (no status read).
enum class EntryType { Folder, Link, Other, Unknown };

struct FolderEntry {
  std::string name;             // the entry's name, bytes as stored
  std::filesystem::path path;   // the listed folder joined with the name
  EntryType type = EntryType::Unknown;
};

// One folder's entries in the order the system lists them, produced one by
// one ("." and ".." left out). Move-only; owns the open folder.
class FolderReader {
 public:
  // Opens `folder`; on failure `error` is set and `next` gives nothing.
  FolderReader(const std::filesystem::path& folder, std::error_code& error);
  ~FolderReader();
  FolderReader(FolderReader&&) noexcept;
  FolderReader& operator=(FolderReader&&) noexcept;

  // The next entry, or nothing at the end (a failing read also ends it).
  std::optional<FolderEntry> next();

 private:
  struct Handle;
  std::filesystem::path folder_;
  std::unique_ptr<Handle> handle_;
};

// All entries of `folder`; throws the system's text when it cannot be opened.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// True when the entry is a folder or a symbolic link to one (status read
// through the link); a broken link, any other type and an unreadable status
// give false.
bool is_dir_follow(const FolderEntry& entry);

// The listing steps, each over the whole listing in listing order:
// full paths of all entries;
std::vector<std::filesystem::path> entry_paths(std::span<const FolderEntry> entries);
// (name as shown text, full path) of the sub-folders whose names are not skipped;
std::vector<std::pair<std::string, std::filesystem::path>> list_subfolders(
    std::span<const FolderEntry> entries);
// full paths whose names have an extension of `kAudioExtensions` or "dsf"
// (the entry type is not tested);
std::vector<std::filesystem::path> audio_file_paths(std::span<const FolderEntry> entries);
// file names (as shown text) of the paths with an extension of `kResultExtensions`.
std::vector<std::string> result_file_names(std::span<const std::filesystem::path> paths);

// True when listing entry `a` sorts before `b`: the full Unicode lower case
// of their text `name` values (the empty text for anything else) in byte order.
bool compare_by_name(const nlohmann::json& a, const nlohmann::json& b);

// Sorts listing entries stably as `compare_by_name` orders them; each name is
// lower-cased once.
void sort_by_name(std::vector<nlohmann::json>& entries);

// {name, path}, both as text with invalid UTF-8 replaced by U+FFFD.
nlohmann::json name_path_entry(std::string_view name, const std::filesystem::path& path);

}  // namespace tessarine::server
