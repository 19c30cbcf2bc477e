// RAM-disk information: the machine's memory, a size suggestion and the tmpfs
// mounts that can serve as the output folder.
//
// On Linux the server never creates or removes a RAM disk (that needs root):
// nothing here mounts, unmounts or starts a program. GET "/api/ramdisk"
// reports what exists; POST "/api/ramdisk" and "/api/ramdisk/remove" always
// end in an error whose text tells the user what to do. RAM-disk sizes count
// GB as 2^30 bytes. "/proc/meminfo" and "/proc/mounts" are read afresh on
// every call through `system`, so tests can hand in their own texts.
// No state, no lock; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/memory_plan.h"
#include "server/http/request_bodies.h"

namespace tessarine::server {

// One usable RAM disk of "/proc/mounts".
struct TmpfsMount {
  std::string path;    // mount point, octal escapes decoded
  std::string device;  // first field; kept, not reported
  bool operator==(const TmpfsMount&) const = default;
};

// A writable tmpfs mount line ("device mountpoint tmpfs options …" with "rw"
// among the options), except mounts at or below /run, /sys, /proc and /dev
// other than /dev/shm itself.
std::optional<TmpfsMount> parse_mount_line(std::string_view line);

// The usable RAM disks of "/proc/mounts": one per mount point, in the order
// of the point's first line, listed when the point's last line (the mount on
// top, the one the path shows) is accepted by `parse_mount_line`. Lines that
// are not valid UTF-8 are passed over; an unreadable table gives none.
std::vector<TmpfsMount> list_tmpfs_mounts(const engine::SystemView& system = engine::real_system());

// Whole GiB (2^30 bytes) of `bytes`, and the figures derived from total memory.
std::uint64_t whole_gib(std::uint64_t bytes);
std::uint64_t max_ramdisk_gb(std::uint64_t total_bytes);
std::uint64_t suggested_ramdisk_gb(std::uint64_t total_bytes);

// {disks, job: null, letters: [], max_gb, platform: "linux", ram_free,
// ram_total, suggest_gb, tool: false}.
nlohmann::json ramdisk_status(const engine::SystemView& system = engine::real_system());

// The Linux refusal, in the language in force.
base::Error linux_ramdisk_message();

// Always throws: the range message, the free-memory message, or the refusal.
[[noreturn]] void create_ramdisk(const RamDiskRequest& request,
                                 const engine::SystemView& system = engine::real_system());

// Always throws: the not-a-disk message, the target message (the output
// folder lies on that mount), or the refusal. `output` comes from
// `try_setup_output`.
[[noreturn]] void remove_ramdisk(const std::optional<std::filesystem::path>& output,
                                 const RemoveRequest& request,
                                 const engine::SystemView& system = engine::real_system());

}  // namespace tessarine::server
