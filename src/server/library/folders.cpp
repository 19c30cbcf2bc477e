#include "server/library/folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/folder.h"
#include "base/unique_fd.h"
#include "engine/memory_plan.h"
#include "io/utf8.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

struct PseudoType {
  std::uint64_t magic;
  std::string_view name;
};

// File systems that present the kernel's state, not stored files: as music,
// target or archive they give millions of entries or refuse every write.
constexpr std::array<PseudoType, 16> kPseudoTypes{{
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {PSTOREFS_MAGIC, "pstore"},
    {BPF_FS_MAGIC, "bpf"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {0x62656570, "configfs"},
    {0x65735543, "fusectl"},
}};

// Types that share the magic number of a real file system and are told
// apart only by their name in the mount table.
constexpr std::array<std::string_view, 2> kPseudoNamesOnly{"devtmpfs", "mqueue"};

// The deepest part of `folder` that exists, with its status.
std::optional<std::pair<fs::path, struct stat>> deepest_existing(fs::path folder) {
  for (;;) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) return std::pair{folder, status};
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// The file-system type that /proc/self/mountinfo names for device `device`.
std::optional<std::string> mounted_type(dev_t device) {
  const std::optional<std::string> table = engine::real_system().read_file("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string_view rest = *table;
  std::optional<std::string> type;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "id parent major:minor root mount-point options [optional…] - type source options"
    const std::size_t third = line.find(' ', line.find(' ') + 1);
    const std::size_t separator = line.find(" - ");
    if (third == std::string_view::npos || separator == std::string_view::npos) continue;
    if (line.substr(third + 1, wanted.size() + 1) != wanted + " ") continue;
    const std::string_view after = line.substr(separator + 3);
    type = std::string(after.substr(0, after.find(' ')));  // the last mount of the device wins
  }
  return type;
}

}  // namespace

std::string trim_text(std::string_view text) {
  const std::u32string decoded = io::decode_utf8_lossy(text);
  return io::encode_utf8(io::trim_whitespace(decoded));
}

std::optional<fs::path> canonical_folder_path(const std::string& text, std::error_code& ec) {
  ec.clear();
  if (holds_nul(text)) {
    ec = errno_code(ENOENT);
    return std::nullopt;
  }
  return try_real_path(text, ec);
}

std::error_code create_folder(const std::string& text) {
  if (holds_nul(text)) return errno_code(ENOENT);
  std::error_code ec;
  fs::create_directories(text, ec);
  return ec;
}

std::optional<fs::path> projected_folder_path(const std::string& text, std::error_code& ec) {
  ec.clear();
  if (holds_nul(text)) {
    ec = errno_code(ENOENT);
    return std::nullopt;
  }
  fs::path existing = text;
  std::vector<fs::path> rest;  // the missing components, last first
  for (;;) {
    if (std::optional<fs::path> real = try_real_path(existing.native(), ec)) {
      for (auto part = rest.rbegin(); part != rest.rend(); ++part) {
        if (part->empty() || *part == ".") continue;
        *real = *part == ".." ? real->parent_path() : *real / *part;
      }
      return real;
    }
    if (ec.value() != ENOENT || existing.empty() || !existing.has_relative_path()) {
      return std::nullopt;
    }
    rest.push_back(existing.filename());
    existing = existing.has_parent_path() ? existing.parent_path() : fs::path(".");
  }
}

std::optional<std::string> pseudo_file_system(const fs::path& folder) {
  const auto existing = deepest_existing(folder);
  if (!existing) return std::nullopt;
  struct statfs info {};
  if (::statfs(existing->first.c_str(), &info) == 0) {
    const auto type = static_cast<std::uint64_t>(info.f_type);
    for (const PseudoType& pseudo : kPseudoTypes) {
      if (pseudo.magic == type) return std::string(pseudo.name);
    }
  }
  std::optional<std::string> name = mounted_type(existing->second.st_dev);
  if (name && std::find(kPseudoNamesOnly.begin(), kPseudoNamesOnly.end(), *name) !=
                  kPseudoNamesOnly.end()) {
    return name;
  }
  return std::nullopt;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  if (is_inside(inner, outer)) return true;
  const std::optional<base::FileId> outer_id = base::file_id(outer);
  if (!outer_id) return false;
  for (fs::path folder = inner;; folder = folder.parent_path()) {
    if (base::file_id(folder) == outer_id) return true;
    if (!folder.has_relative_path()) return false;
  }
}

PlacedFolder place_folder(const std::string& text,
                          const std::function<void(const fs::path&)>& check) {
  PlacedFolder placed;
  const auto refused = [&](const std::function<void()>& run) {
    try {
      run();
      return false;
    } catch (const base::Error& error) {
      placed.failure = PlacedFolder::Failure::Refused;
      placed.refusal = error.short_text();
      return true;
    }
  };
  const std::optional<fs::path> projected = projected_folder_path(text, placed.cause);
  if (!projected) {
    placed.failure = PlacedFolder::Failure::Create;
    return placed;
  }
  if (refused([&] { check(*projected); })) return placed;
  if ((placed.cause = create_folder(projected->native()))) {
    placed.failure = PlacedFolder::Failure::Create;
    return placed;
  }
  const std::optional<fs::path> real = canonical_folder_path(projected->native(), placed.cause);
  if (!real) {
    placed.failure = PlacedFolder::Failure::Resolve;
    return placed;
  }
  if (refused([&] { check(*real); })) return placed;
  placed.folder = real;
  return placed;
}

namespace {

constexpr std::string_view kWriteTestName = ".tessarine-schreibtest";

// Fresh names tried when something lies under the write test's own name.
constexpr int kWriteTestNames = 8;

// ".tessarine-schreibtest-{16 hex digits}", from the system's random source
// (the process id and a counter when it has none), so that nobody can plant
// the name beforehand.
std::string unique_write_test_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  return fmt::format("{}-{:016x}", kWriteTestName, bits);
}

// Creates a fresh file in `folder` under the write test's name, or a unique
// one when something lies there already; -1 with errno set on failure.
int create_fresh(int folder, std::string& name) {
  name = kWriteTestName;
  for (int attempt = 0; attempt < kWriteTestNames; ++attempt) {
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    name = unique_write_test_name();
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::error_code write_test(const fs::path& folder) {
  const base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno_code(errno);
  std::string name;
  base::UniqueFd file(create_fresh(dir.get(), name));
  if (file.get() < 0) return errno_code(errno);
  struct stat created {};
  int error = ::fstat(file.get(), &created) == 0 ? 0 : errno;
  if (error == 0) error = base::write_all(file.get(), "ok", 2);
  const int close_error = file.reset();
  if (error == 0) error = close_error;
  // Removed only while the name still holds the file made here.
  struct stat named {};
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == created.st_dev && named.st_ino == created.st_ino) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  return error == 0 ? std::error_code() : errno_code(error);
}

}  // namespace tessarine::server
