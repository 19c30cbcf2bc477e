// Text forms of names and paths in the server's replies, sorting and search.
//
// Paths are byte strings that are usually, not always, UTF-8. Every path or
// name that a reply shows goes through `shown` (invalid sequences become
// U+FFFD). Sorting and searching compare `lower_case` forms: the full Unicode
// lower-case mapping of the root locale ("İ" → "i̇", "ΣΑΣ" → "σας"), which a
// per-character mapping gets wrong. Also the compact JSON text of a reply.
// Pure functions, thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::server {

// The path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string shown(const std::filesystem::path& path);

// `text` (invalid UTF-8 replaced first) lower-cased by the full mapping.
std::string lower_case(std::string_view text);

// True when `path` lies inside `root` or equals it, compared component by
// component ("/music2/x" is not inside "/music"; "/music/" equals "/music").
// Both are taken as they are: nothing is resolved or looked up.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The part of `path` below `root`, compared component by component as
// `is_inside` does ("." components after the first and empty ones do not
// count): the empty path for the root itself, nothing when `path` does not
// lie inside `root`. Nothing is resolved or looked up.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

// The JSON text of a reply: compact, keys sorted, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);

}  // namespace tessarine::server
