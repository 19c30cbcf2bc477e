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

// Writes "ok" to ".tessarine-schreibtest" directly inside `folder` (created or
// truncated) and removes it again, ignoring a failed removal. A link, FIFO or
// anything but a regular file under that name is not written through: the
// test fails with the system's error and the entry stays.
std::error_code write_test(const std::filesystem::path& folder);

}  // namespace tessarine::server
