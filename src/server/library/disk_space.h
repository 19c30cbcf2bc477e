// Size and free space of the file system that holds a folder.
//
// `folder_space` asks the operating system (statvfs) and never fails: an
// unreadable path or a file system that reports a total of 0 gives nothing.
// `disk_usage_json` is the reply form {free, total, used} in bytes. Both
// may block for as long as the file system takes to answer (a network share),
// so callers do not hold a lock around them. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace tessarine::server {

struct FolderSpace {
  std::uint64_t total_bytes = 0;      // fragment size × blocks
  std::uint64_t available_bytes = 0;  // fragment size × blocks free to unprivileged users
};

std::optional<FolderSpace> folder_space(const std::filesystem::path& folder);

// {free: available, total, used: total − available (0 when available exceeds
// total)}; all three 0 without figures.
nlohmann::json disk_usage_json(const std::optional<FolderSpace>& space);

inline nlohmann::json disk_usage_json(const std::filesystem::path& folder) {
  return disk_usage_json(folder_space(folder));
}

}  // namespace tessarine::server
