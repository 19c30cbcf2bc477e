// Component-wise path comparisons.
//
// Paths are compared as lists of components, not as texts: repeated and
// trailing separators and "." components after the first one do not count
// ("/tmp/" equals "/tmp", "a/./b" equals "a/b"), ".." is kept as it is
// (comparison is lexical, nothing is resolved). A leading root "/" is a
// component of its own. Components compare as bytes. Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessarine::engine {

// The components as described above; a leading "." is kept ("./a" has two).
std::vector<std::string> path_components(const std::filesystem::path& path);

// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `base` or lies below it (/mnt/ram covers /mnt/ram/x, not
// /mnt/ramdisk).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// Path order: components compared one by one as bytes, a prefix first
// ("A/x" before "A-B/y").
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tessarine::engine
