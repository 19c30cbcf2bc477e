/*
 * Reads the mount table and memory figures through a SystemView, keeps the writable tmpfs mounts
 * outside the system trees, and derives size limits from total memory counted in whole GiB.
 * `ramdisk_status` reports these figures. `create_ramdisk` and `remove_ramdisk` first check the
 * request against the same figures and mounts, and then throw in every case, with the Linux
 * refusal as the last step.
 */
#include "server/library/ramdisk.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/messages.h"
#include "io/utf8.h"
#include "server/library/disk_space.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Splits a line at runs of whitespace. For example, "  a\tb " gives {"a", "b"}, and a blank line
// gives an empty vector.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\v\f\r\n", at);
    if (at == std::string_view::npos) break;
    // The last field has no whitespace after it, so find_first_of returns npos there; the min
    // turns that into the line's end.
    const std::size_t end = std::min(line.find_first_of(" \t\v\f\r\n", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Checks whether a comma-separated option list holds `wanted` as one whole item. "rw" is found in
// "rw,nosuid" but not in "rwx" or "ro". Letting `at` reach size() also tests an empty last item;
// `end + 1` then steps past the size and ends the loop.
bool has_option(std::string_view options, std::string_view wanted) {
  std::size_t at = 0;
  while (at <= options.size()) {
    const std::size_t end = std::min(options.find(',', at), options.size());
    if (options.substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// An octal number of at most 255 (a leading "+" allowed, at least one digit).
std::optional<char> octal_byte(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  // The caller passes at most three digits, so the value stays below 512: "377" gives 255, while
  // "400" (256) is rejected.
  if (value > 255) return std::nullopt;
  return static_cast<char>(value);
}

// Undoes the octal escapes that the kernel writes in mount points: "/mnt/my\040disk" becomes
// "/mnt/my disk".
std::string decode_mount_point(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Takes up to three characters after the backslash; near the end of the text there may be
    // fewer.
    const std::string_view code = text.substr(i + 1, 3);
    if (const std::optional<char> byte = octal_byte(code)) {
      out.push_back(*byte);
    } else {
      // When the characters are not a valid octal byte, the backslash is dropped and the
      // characters are kept as they stand: "\\xy" gives "xy".
      out.append(code);
    }
    // Skips the characters just consumed, so they are not read again as plain text.
    i += code.size();
  }
  return out;
}

// A prefix counts only as a whole path component. "/dev/pts" and "/dev/shm/x" are system mounts,
// but "/devices" is not; "/dev/shm" itself is let through.
bool is_system_mount(std::string_view path) {
  if (path == "/dev/shm") return false;
  constexpr std::array<std::string_view, 4> kSystem{"/run", "/sys", "/proc", "/dev"};
  return std::any_of(kSystem.begin(), kSystem.end(), [&](std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path.substr(prefix.size()).starts_with('/'));
  });
}

}  // namespace

std::optional<TmpfsMount> parse_mount_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  // The fields are device, mount point, type and options; the options must contain "rw" as an
  // exact item.
  if (fields.size() < 4 || fields[2] != "tmpfs" || !has_option(fields[3], "rw")) {
    return std::nullopt;
  }
  std::string path = decode_mount_point(fields[1]);
  if (is_system_mount(path)) return std::nullopt;
  return TmpfsMount{std::move(path), std::string(fields[0])};
}

std::vector<TmpfsMount> list_tmpfs_mounts(const engine::SystemView& system) {
  std::vector<TmpfsMount> mounts;
  const std::optional<std::string> table = system.read_file("/proc/mounts");
  if (!table) return mounts;
  // One slot per mount point, in the order of its first line. A later line for
  // the same point is a mount on top of the earlier one (a container often
  // mounts /dev/shm twice): the path shows the top one, so the last line
  // decides whether the point is a usable tmpfs.
  std::vector<std::optional<TmpfsMount>> slots;
  std::unordered_map<std::string, std::size_t> slot_of;
  std::string_view rest = *table;
  while (!rest.empty()) {
    // A final line without '\n' runs to the end of the table.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    // The min keeps remove_prefix within the text when the last line has no newline.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An invalid line neither claims a slot nor overrides an earlier line for its point.
    if (!io::is_valid_utf8(line)) continue;
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 2) continue;
    const auto [slot, added] = slot_of.try_emplace(decode_mount_point(fields[1]), slots.size());
    if (added) slots.emplace_back();
    // A later line that fails the parse (for example a read-only remount) resets the slot, so the
    // point is dropped even if an earlier line was a usable tmpfs.
    slots[slot->second] = parse_mount_line(line);
  }
  for (std::optional<TmpfsMount>& slot : slots) {
    if (slot) mounts.push_back(std::move(*slot));
  }
  return mounts;
}

// Rounds down: 15.9 GiB gives 15.
std::uint64_t whole_gib(std::uint64_t bytes) { return bytes / kGiB; }

// Total memory less 4 GiB: 16 GiB gives 12, and 4 GiB or less gives 0.
std::uint64_t max_ramdisk_gb(std::uint64_t total_bytes) {
  const std::uint64_t gib = whole_gib(total_bytes);
  return gib < 4 ? 0 : gib - 4;
}

// Total memory less 16 GiB, clamped to 2..16: 8 GiB gives 2, 24 GiB gives 8, and 64 GiB gives 16.
std::uint64_t suggested_ramdisk_gb(std::uint64_t total_bytes) {
  const std::uint64_t gib = whole_gib(total_bytes);
  const std::uint64_t suggestion = gib < 16 ? 0 : gib - 16;
  return std::clamp<std::uint64_t>(suggestion, 2, 16);
}

json ramdisk_status(const engine::SystemView& system) {
  const engine::MemInfo memory = engine::read_meminfo(system);
  json disks = json::array();
  for (const TmpfsMount& mount : list_tmpfs_mounts(system)) {
    // "size" is null for a mount whose space cannot be read; the mount is still listed.
    const std::optional<FolderSpace> space = folder_space(mount.path);
    disks.push_back(json{{"path", io::utf8_lossy(mount.path)},
                         {"size", space ? json(space->total_bytes) : json(nullptr)}});
  }
  return json{{"disks", std::move(disks)},
              {"job", nullptr},
              {"letters", json::array()},
              {"max_gb", max_ramdisk_gb(memory.total_bytes)},
              {"platform", "linux"},
              {"ram_free", memory.available_bytes},
              {"ram_total", memory.total_bytes},
              {"suggest_gb", suggested_ramdisk_gb(memory.total_bytes)},
              {"tool", false}};
}

base::Error linux_ramdisk_message() {
  return base::Error(base::tr(
      "Unter Linux legt der Tessarine keine RAM-Disk an (dafür sind Root-Rechte nötig). Entweder "
      "/dev/shm als Ziel wählen oder einmalig als Root: mount -t tmpfs -o size=12G tmpfs /mnt/ram",
      "On Linux the Tessarine does not create RAM disks (that needs root). Either choose /dev/shm "
      "as the target or run once as root: mount -t tmpfs -o size=12G tmpfs /mnt/ram"));
}

void create_ramdisk(const RamDiskRequest& request, const engine::SystemView& system) {
  const engine::MemInfo memory = engine::read_meminfo(system);
  const std::uint64_t most = max_ramdisk_gb(memory.total_bytes);
  // With 4 GiB of memory or less, `most` is 0, so every size fails here.
  if (request.gb < 1 || request.gb > most) {
    throw base::Error(base::tr(
        "Größe zwischen 1 und {} GB wählen (der Rechner hat {} GB Arbeitsspeicher)",
        "choose a size between 1 and {} GB (the computer has {} GB of memory)", most,
        whole_gib(memory.total_bytes)));
  }
  // The comparison is in GiB, while the message divides by 10^9: 3 GiB free is shown as 3.2 GB.
  if (memory.available_bytes < request.gb * kGiB) {
    throw base::Error(base::tr(
        "gerade sind nur {:.1f} GB Arbeitsspeicher frei, weniger wählen oder Programme schließen",
        "only {:.1f} GB of memory is free right now, choose less or close programs",
        static_cast<double>(memory.available_bytes) / 1e9));
  }
  throw linux_ramdisk_message();
}

void remove_ramdisk(const std::optional<fs::path>& output, const RemoveRequest& request,
                    const engine::SystemView& system) {
  // The request's path is decoded leniently and trimmed before it is compared byte for byte with
  // decoded mount points.
  const std::string wanted =
      io::encode_utf8(io::trim_whitespace(io::decode_utf8_lossy(request.path)));
  const std::vector<TmpfsMount> mounts = list_tmpfs_mounts(system);
  const auto mount = std::find_if(mounts.begin(), mounts.end(),
                                  [&](const TmpfsMount& m) { return m.path == wanted; });
  if (mount == mounts.end()) {
    throw base::Error(base::tr("{} ist keine RAM-Disk, die der Tessarine entfernen kann",
                               "{} is not a RAM disk the Tessarine can remove",
                               io::utf8_lossy(request.path)));
  }
  // An empty `output` (no output folder set) skips the target check.
  if (output && is_inside(*output, fs::path(mount->path))) {
    throw base::Error(base::tr("{} ist gerade das Ziel. Erst in der Einrichtung ein anderes Ziel wählen",
                               "{} is the current target. Choose another target in the setup first",
                               io::utf8_lossy(mount->path)));
  }
  throw linux_ramdisk_message();
}

}  // namespace tessarine::server
