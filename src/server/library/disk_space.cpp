/*
 * Turns statvfs figures into byte counts by multiplying block counts by the fragment size
 * f_frsize; `disk_usage_json` shapes the result for the reply.
 */
#include "server/library/disk_space.h"

#include <sys/statvfs.h>

namespace tessarine::server {

std::optional<FolderSpace> folder_space(const std::filesystem::path& folder) {
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) != 0) return std::nullopt;
  const std::uint64_t fragment = figures.f_frsize;
  const std::uint64_t total = fragment * figures.f_blocks;
  if (total == 0) return std::nullopt;
  return FolderSpace{total, fragment * figures.f_bavail};
}

nlohmann::json disk_usage_json(const std::optional<FolderSpace>& space) {
  const std::uint64_t total = space ? space->total_bytes : 0;
  const std::uint64_t free = space ? space->available_bytes : 0;
  // Clamped so that the unsigned subtraction cannot wrap when the available figure exceeds the
  // total.
  const std::uint64_t used = free > total ? 0 : total - free;
  return nlohmann::json{{"free", free}, {"total", total}, {"used", used}};
}

}  // namespace tessarine::server
