// The output-folder and archive listings, deletion in the output folder, and
// the recursive size of a file or folder.
//
// The listings show the top-level entries of the output folder (GET
// "/api/output") and the archive (GET "/api/archive"), each with its size, its
// result files and a mark for its twin of the same name in the other folder.
// They are built anew on every request, without any lock but the setup read
// lock inside the setup getters, so their figures may change while a copy or
// a conversion writes.
//
// Errors are base::Error: the setup getters' "not set" messages, the guard's
// messages, or the system's text alone for a folder that cannot be listed or
// an entry that cannot be removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/state/app_state.h"

namespace tessarine::server {

// Asked while a walk goes on: true ends it (a request whose client has gone).
using WalkStop = std::function<bool()>;

// The size in bytes of a regular file, or the sum over everything below a
// folder (hidden names included, links followed); 0 for anything else or when
// nothing can be read. The walk is bounded (base/folder_walk.h): each folder
// (st_dev, st_ino) counts once, however many links lead to it, and no deeper
// than base::kMaxWalkDepth levels; `stop` ends it early (the sum so far).
// Never fails.
std::uint64_t folder_size(const std::filesystem::path& path, const WalkStop& stop = {});

// {disk, items}: items {archived, dir, files, name, path, size} sorted by name.
// The walks for sizes and files are bounded as `folder_size` says; when
// `client_gone` says so, the listing ends with "Anfrage abgebrochen" /
// "request abandoned" (nobody reads it).
nlohmann::json list_output(const AppState& state, const WalkStop& client_gone = {});

// {disk, items}: items {files, name, on_ram, path, size} sorted by name; an
// entry without result files is left out. Bounded and ended as `list_output`.
nlohmann::json list_archive(const AppState& state, const WalkStop& client_gone = {});

// Removes one file, link or folder tree inside the output folder and drops the
// cached covers inside it; gives {ok: true}. The path passes the guard with
// the output folder as root; the output folder itself is refused ("der
// Ausgabeordner selbst wird nicht gelöscht" / "the output folder itself is not
// deleted"). Never follows a symbolic link: the named entry (the last
// component of the text) is removed in its parent's canonical folder, which
// must lie inside the output folder (else the guard's "outside" message) and
// is reached from the output folder's descriptor without following a link;
// the entry goes with unlinkat, a folder tree by descriptor in a bounded walk
// (base/folder.h `remove_tree`: a few dozen bytes a level, never a path), so
// a link is removed itself, never its target or what lies behind it, even
// when someone swaps a folder for a link during the removal; the allocator's
// free memory is given back afterwards. A failure is the system's text alone
// (or the message of a tree deeper than base::kMaxWalkDepth levels).
nlohmann::json delete_output_entry(AppState& state, std::string_view path_text);

}  // namespace tessarine::server
