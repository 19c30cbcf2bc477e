// The shared-path guard of the library-and-storage handlers.
//
// Every path text that a request names passes `resolve_shared_path` before
// anything is read, listed, copied or deleted: the text must name an existing
// place inside one of the caller's roots (canonical folders from the setup
// getters). Beside it: the status queries (links followed) that callers ask
// before they open or list what a request names, and the system's text for an
// error. The rules for listed entries are in entry_rules.h.
//
// Failures are base::Error in the language in force when the call is made; a
// system failure carries the system's own text (strerror). Nothing here keeps
// state or takes a lock: every function may run on any thread, and callers
// copy the roots out of the setup before they call the guard.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tessarine::server {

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

// True when something exists at `path` as far as its status (links followed)
// can be read; a broken link or a failed query gives false.
bool is_present(const std::filesystem::path& path);

// True when `path` is a folder, links followed.
bool is_folder(const std::filesystem::path& path);

// True when `path` is a regular file, links followed. Callers test this before
// they open a file that a request names, so a FIFO or a device is never opened.
bool is_regular(const std::filesystem::path& path);

// The system's text for an error code or errno value, as an Error without context.
base::Error system_error(std::error_code error);
base::Error errno_error(int error_number);

}  // namespace tessarine::server
