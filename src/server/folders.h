// File-system steps of the setup checks: trimming entered texts, resolving
// them to canonical folders, creating folders and the write test.
//
// Texts come from users and may hold anything; a text with a NUL character is
// refused as "No such file or directory" before any system call sees it (the
// system would silently cut it there). Errors are returned as std::error_code
// values whose message() is the system's text. Thread-safe, no state.
#pragma once

#include <filesystem>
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

// True when something exists at `text` (links followed); a failed query is false.
bool exists_at(const std::string& text);

// Creates the folder with all missing parents (mode 0777 before the file-
// creation mask); an existing folder is fine.
std::error_code create_folder(const std::string& text);

// Writes "ok" to ".tessarine-schreibtest" directly inside `folder` (created or
// truncated) and removes it again, ignoring a failed removal. A link, FIFO or
// anything but a regular file under that name is not written through: the
// test fails with the system's error and the entry stays.
std::error_code write_test(const std::filesystem::path& folder);

}  // namespace tessarine::server
