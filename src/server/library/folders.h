// File-system steps of the setup checks: trimming entered texts, resolving
// them to canonical folders, placing a target or archive folder (checked
// where it would lie before anything is created), telling pseudo file
// systems, and the write test.
//
// Texts come from users and may hold anything; a text with a NUL character is
// refused as "No such file or directory" before any system call sees it (the
// system would silently cut it there). Errors are returned as std::error_code
// values whose message() is the system's text. Thread-safe, no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tessarine::server {

// `text` without Unicode white space at both ends (invalid UTF-8 replaced).
std::string trim_text(std::string_view text);

// The canonical path of `text` (all links resolved; it must exist). Unlike
// `real_path` (guard.h), a text with a NUL byte fails as a missing folder.
std::optional<std::filesystem::path> canonical_folder_path(const std::string& text,
                                                           std::error_code& ec);

// Creates the folder with all missing parents (mode 0777 before the file-
// creation mask); an existing folder is fine.
std::error_code create_folder(const std::string& text);

// The canonical path that the folder `text` has once it is created: the real
// path of the deepest part that exists, joined with the rest ("." and ".." in
// the rest taken lexically). Nothing is created. Nothing, with the system's
// error, when the existing part cannot be resolved (a file on the way, no
// permission, a NUL byte).
std::optional<std::filesystem::path> projected_folder_path(const std::string& text,
                                                           std::error_code& ec);

// The type name of the pseudo file system (proc, sysfs, devtmpfs, cgroup,
// debugfs, tracefs, securityfs and the like) that holds `folder`, or that
// would hold it (its deepest existing part); nothing for a file system that
// stores files. Read from statfs(2) and, for types that share another's
// magic number (devtmpfs is a tmpfs), from /proc/self/mountinfo.
std::optional<std::string> pseudo_file_system(const std::filesystem::path& folder);

// True when the folder `inner` lies inside `outer` or is it: by their path
// texts (component by component, `is_inside`), or by identity: the
// (st_dev, st_ino) of `inner` or of one of its ancestors is that of `outer`
// (a bind mount, or any second name of one folder, which realpath takes for
// two folders). Both are absolute; what does not exist (yet) counts by its
// text only. Reads the status of each ancestor, links followed.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Which of the two folders a setup places (the messages differ).
enum class PlacedRole { Target, Archive };

// The outcome of `place_folder`: the canonical folder, or where it failed.
struct PlacedFolder {
  enum class Failure { None, Create, Resolve, Refused };
  std::optional<std::filesystem::path> folder;
  Failure failure = Failure::None;
  std::error_code cause;  // Create and Resolve: the system's error
  std::string refusal;    // Refused: the check's message
};

// A target or archive folder from its trimmed text: `check` (which throws
// base::Error to refuse) runs on the projected path before anything is
// created, then the folder is created with its parents (mode 0777 before the
// mask), resolved, and checked again on its real path (a link made
// meanwhile). A folder refused only by the second check stays created.
PlacedFolder place_folder(const std::string& text,
                          const std::function<void(const std::filesystem::path&)>& check);

// Writes "ok" to a fresh file directly inside `folder` and removes it again,
// ignoring a failed removal: ".tessarine-schreibtest", or, when something
// already lies under that name (a file, a hard link to a result, a link, a
// FIFO, whoever put it there), a unique name ".tessarine-schreibtest-{16 hex
// digits}". The file is created through the folder's descriptor with
// O_CREAT | O_EXCL | O_NOFOLLOW, so nothing that lies there is ever opened,
// written or cut, and removed with unlinkat only while its name still holds
// it; what lay there before stays as it was.
std::error_code write_test(const std::filesystem::path& folder);

}  // namespace tessarine::server
