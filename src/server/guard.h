// The shared-path guard and the listing rules of the library-and-storage
// handlers.
//
// Every path text that a request names passes `resolve_shared_path` before
// anything is read, listed, copied or deleted: the text must name an existing
// place inside one of the caller's roots (canonical folders from the setup
// getters). The listing rules say which names are never listed or copied,
// what counts as a folder, which extensions mark audio and result files, and
// how listed entries sort by name.
//
// Failures are base::Error in the language in force when the call is made; a
// system failure carries the system's own text (strerror). Nothing here keeps
// state or takes a lock: every function may run on any thread, and callers
// copy the roots out of the setup before they call the guard.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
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

#include "base/error.h"

namespace tessarine::server {

// Music files that browsing lists and the cover lookup reads (with "dsf").
inline constexpr std::array<std::string_view, 5> kAudioExtensions{"flac", "wav", "aif", "aiff",
                                                                  "m4a"};
// Converted files that the output and archive listings count.
inline constexpr std::array<std::string_view, 3> kResultExtensions{"dsf", "flac", "wav"};
// The one extension that the cover lookup adds to `kAudioExtensions`.
inline constexpr std::array<std::string_view, 1> kDsfExtension{"dsf"};

// The accepted path for `text`, or base::Error:
//   - "ungültiger Pfad" / "invalid path" for a ".." component anywhere;
//   - "Pfad nicht gefunden" / "path not found" as context on the system's text
//     when the path cannot be made canonical (missing, no permission, too long,
//     a NUL byte in the text, the empty text);
//   - "Pfad liegt außerhalb der freigegebenen Ordner" / "path lies outside the
//     shared folders" when neither form lies inside a root;
//   - the system's text alone when the current folder cannot be read.
// The result is the canonical path (all links resolved, by ::realpath) when
// that lies inside a root, else the lexical absolute form of the text ("."
// components and repeated or trailing separators dropped, nothing resolved)
// when that lies inside one: a link inside a shared folder that leads
// elsewhere is reached under its own name. Containment is component-wise.
std::filesystem::path resolve_shared_path(std::string_view text,
                                          std::span<const std::filesystem::path> roots);

// The canonical path of `text` by ::realpath (every link resolved; the path
// must exist), or the system's text alone: a text holding a NUL byte fails
// with EINVAL instead of being cut there, and the empty text with ENOENT.
std::filesystem::path real_path(std::string_view text);

// The same without throwing: the canonical path, or nothing with the
// system's error in `error` (EINVAL for a text holding a NUL byte).
std::optional<std::filesystem::path> try_real_path(std::string_view text, std::error_code& error);

// "Pfad liegt außerhalb der freigegebenen Ordner" / "path lies outside the
// shared folders", in the language in force.
base::Error outside_shared_folders_error();

// The lexical absolute form used above: a relative text joined to the current
// folder, empty and "." components dropped; ".." is kept as it is. Throws the
// system's text when the current folder cannot be read.
std::filesystem::path lexical_absolute(std::string_view text);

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

// The identity of a file or folder, links followed.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);

// True when something exists at `path` as far as its status (links followed)
// can be read; a broken link or a failed query gives false.
bool is_present(const std::filesystem::path& path);

// True when `path` is a folder, links followed.
bool is_folder(const std::filesystem::path& path);

// True when `path` is a regular file, links followed. Callers test this before
// they open a file that a request names, so a FIFO or a device is never opened.
bool is_regular(const std::filesystem::path& path);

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

// The system's text for an error code or errno value, as an Error without context.
base::Error system_error(std::error_code error);
base::Error errno_error(int error_number);

}  // namespace tessarine::server
