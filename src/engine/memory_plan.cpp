/*
 * Estimates how much memory a conversion needs and chooses how its channels run, from figures
 * about the track and what the system reports. Every reading from outside goes through a
 * SystemView; its real form reads /proc, the environment and the file system, so the parsing and
 * the choices can also be fed other views. read_meminfo and parse_meminfo give total and available
 * memory, falling back to kFallbackMemInfo. choose_intermediate_dir picks the first candidate
 * folder that lies on disk and has room. decide_memory_plan weighs the byte estimates against free
 * memory and the switches, calls the folder chooser only when the on-disk mode is taken, and logs
 * its result.
 */
#include "engine/memory_plan.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/error.h"
#include "base/messages.h"
#include "base/parse.h"
#include "engine/path_order.h"
#include "io/utf8.h"

namespace tessarine::engine {
namespace fs = std::filesystem;

namespace {

// A fixed allowance counted into the on-disk mode's need.
constexpr std::uint64_t kDiskModeExtraBytes = 134'217'728;  // 128 MiB

// Decimal gigabytes, as the messages print them: 1 500 000 000 bytes show as 1.5.
double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// A folder as messages show it: UTF-8, invalid sequences replaced by U+FFFD.
std::string shown(const fs::path& folder) { return io::utf8_lossy(folder.native()); }

// Runs of spaces and tabs separate fields and yield no empty ones: "MemTotal:   16 kB" gives
// MemTotal:, 16 and kB.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A final newline adds no empty last line, while empty lines inside the text are kept: "a\n\nb\n"
// gives a, an empty line, and b.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of `key` in kB times 1024, from the first line that begins with it.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(key)) continue;
    const std::vector<std::string_view> fields = split_blanks(line);
    // Only the first matching line counts; if it is malformed, the result is nothing even when a
    // later line would parse.
    if (fields.size() < 2) return std::nullopt;
    try {
      const std::uint64_t kib = base::parse_u64(fields[1]);
      // Guards the multiplication, which would wrap for a kB value above 2^64 / 1024. For example,
      // "16384 kB" gives 16 777 216 bytes.
      if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
      return kib * 1024;
    } catch (const base::Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string unescape_blanks(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    // /proc/mounts writes a blank inside a mount point as \040. Only that escape is undone; other
    // backslash sequences stay as written.
    if (field.substr(i, 4) == "\\040") {
      out += ' ';
      i += 4;
    } else {
      out += field[i++];
    }
  }
  return out;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, or that fails while being read, yields nothing, which callers
  // treat as absent.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

SystemView make_real_system() {
  SystemView system;
  system.read_file = read_whole_file;
  system.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  system.executable = []() -> std::optional<fs::path> {
    std::error_code error;
    // The running program's path comes from the /proc/self/exe link; the result is nothing where
    // that link cannot be read.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
  };
  system.working_folder = []() -> std::optional<fs::path> {
    std::error_code error;
    fs::path path = fs::current_path(error);
    if (error) return std::nullopt;
    return path;
  };
  system.is_directory = [](const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
  };
  system.canonical = [](const fs::path& path) -> std::optional<fs::path> {
    std::error_code error;
    fs::path out = fs::canonical(path, error);
    if (error) return std::nullopt;
    return out;
  };
  system.available_bytes = [](const fs::path& path) -> std::optional<std::uint64_t> {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. Both are
    // widened before the product so it is formed in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  };
  return system;
}

}  // namespace

const SystemView& real_system() {
  // Built on first use; a static local is initialised once even with several threads, and every
  // later call returns the same view.
  static const SystemView system = make_real_system();
  return system;
}

MemInfo parse_meminfo(std::string_view text) {
  const std::optional<std::uint64_t> total = meminfo_value(text, "MemTotal:");
  const std::optional<std::uint64_t> available = meminfo_value(text, "MemAvailable:");
  // Both values are needed: if either is missing or malformed, the fallback figures are used
  // instead of a half-known pair.
  if (!total || !available) return kFallbackMemInfo;
  return {*total, *available};
}

MemInfo read_meminfo(const SystemView& system) {
  const std::optional<std::string> text = system.read_file("/proc/meminfo");
  if (!text) return kFallbackMemInfo;
  return parse_meminfo(*text);
}

std::vector<fs::path> intermediate_dirs(const SystemView& system) {
  std::vector<fs::path> candidates;
  const std::optional<std::string> tmpdir = system.environment("TMPDIR");
  // The order is the order of preference: TMPDIR (or /tmp), /var/tmp, the program's folder, then
  // the working folder.
  candidates.emplace_back(tmpdir ? fs::path(*tmpdir) : fs::path("/tmp"));
  candidates.emplace_back("/var/tmp");
  if (const std::optional<fs::path> exe = system.executable()) {
    // A bare name has no folder part; only a real parent counts.
    const fs::path folder = exe->parent_path();
    if (!folder.empty()) candidates.push_back(folder);
  }
  if (const std::optional<fs::path> working = system.working_folder()) {
    candidates.push_back(*working);
  }
  std::vector<fs::path> out;
  for (fs::path& candidate : candidates) {
    // Only a candidate equal to the one kept just before it is dropped, such as a working folder
    // that is also the program's folder; equal candidates further apart both stay.
    if (!out.empty() && same_path(out.back(), candidate)) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> match_mount_line(const fs::path& path,
                                                                    std::string_view line) {
  const std::vector<std::string_view> fields = split_blanks(line);
  // The fields used are the mount point (second) and the type (third); lines with fewer fields are
  // skipped.
  if (fields.size() < 3) return std::nullopt;
  std::string mount_point = unescape_blanks(fields[1]);
  if (!path_starts_with(path, mount_point)) return std::nullopt;
  return std::pair{std::move(mount_point), std::string(fields[2])};
}

bool mount_table_says_memory(const fs::path& canonical_path, std::string_view mounts) {
  std::optional<std::pair<std::string, std::string>> best;
  for (std::string_view line : split_lines(mounts)) {
    auto match = match_mount_line(canonical_path, line);
    if (!match) continue;
    // The longest matching mount point is the one the path lies on. Because of >=, a later line of
    // equal length wins, since a later mount over the same point hides the earlier one.
    if (!best || match->first.size() >= best->first.size()) best = std::move(match);
  }
  if (!best) return false;
  const std::string& type = best->second;
  // Only these types count as memory; any other type, or no matching line, counts as disk.
  return type == "tmpfs" || type == "ramfs" || type == "devtmpfs";
}

bool is_memory_fs(const fs::path& folder, const SystemView& system) {
  // The table lists absolute real paths, so the folder is made canonical first. If that fails, or
  // the table cannot be read, the folder counts as not in memory.
  const std::optional<fs::path> canonical = system.canonical(folder);
  if (!canonical) return false;
  const std::optional<std::string> mounts = system.read_file("/proc/mounts");
  if (!mounts) return false;
  return mount_table_says_memory(*canonical, *mounts);
}

fs::path choose_intermediate_dir(std::uint64_t bytes, const SystemView& system) {
  // Five percent headroom: 20 GB of intermediate needs 21 GB free.
  const std::uint64_t required = bytes + bytes / 20;
  std::vector<std::string> reasons;
  for (const fs::path& folder : intermediate_dirs(system)) {
    // Folders that do not exist, or whose free space cannot be read, are skipped without adding a
    // reason to the error.
    if (!system.is_directory(folder)) continue;
    if (is_memory_fs(folder, system)) {
      reasons.push_back(base::tr("{} liegt im Arbeitsspeicher", "{} is in memory", shown(folder)));
      continue;
    }
    const std::optional<std::uint64_t> available = system.available_bytes(folder);
    if (!available) continue;
    // The first candidate with enough room wins, in the order intermediate_dirs gives.
    if (*available >= required) return folder;
    reasons.push_back(base::tr("{}: nur {:.1f} GB frei", "{}: only {:.1f} GB free", shown(folder),
                               gigabytes(*available)));
  }
  std::string joined;
  for (const std::string& reason : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += reason;
  }
  // Also reached when every candidate was skipped without a reason.
  if (joined.empty()) joined = base::tr("kein Ordner beschreibbar", "no folder writable");
  throw base::Error(base::tr(
      "Kein Platz für das Zwischenergebnis ({:.1f} GB): {}. Abhilfe: TMPDIR auf einen Ordner auf "
      "der Festplatte setzen.",
      "No room for the intermediate ({:.1f} GB): {}. Remedy: point TMPDIR at a folder on disk.",
      gigabytes(bytes), joined));
}

PlanSwitches read_plan_switches(const SystemView& system) {
  // Only presence matters: a variable set to any value, even an empty one, turns its switch on.
  return {system.environment("TESSARINE_AUSLAGERN").has_value(),
          system.environment("TESSARINE_KANALWEISE").has_value()};
}

std::string channel_mode_text(ChannelMode mode) {
  switch (mode) {
    case ChannelMode::Parallel:
      return base::tr("Kanäle parallel", "channels in parallel");
    case ChannelMode::Sequential:
      return base::tr("Kanäle nacheinander", "channels one after the other");
    case ChannelMode::ChannelWise:
      return base::tr("Kanäle einzeln für lange Stücke, dauert etwas länger",
                      "channels one by one for long tracks, takes a little longer");
    case ChannelMode::ChannelWiseOnDisk:
      return base::tr("Kanäle einzeln, Zwischenergebnis auf der Festplatte",
                      "channels one by one, intermediate on disk");
  }
  // Reached only for a value outside the four modes, which gives empty text.
  return {};
}

MemoryPlan decide_memory_plan(const PlanFigures& figures, const PlanSwitches& switches,
                              const FolderChooser& choose_folder, const LogSink& log) {
  const std::uint64_t frames = figures.frames;
  const std::uint64_t channels = figures.channels;
  const std::uint64_t length = figures.output_samples;
  const bool dsf = figures.output == OutputKind::Dsf;

  // Resampling one channel; PCM adds its stage-1 result (8 bytes a sample)
  // and its integers (4).
  const std::uint64_t one_channel_bytes =
      dsf ? figures.estimate_bytes : figures.estimate_bytes + 12 * length;
  // Example for PCM with estimate_bytes 1 GB, 100 M output samples and 2 channels: one channel
  // takes 1 + 12 · 0.1 = 2.2 GB, parallel 4.4 GB, and sequential 8 · 0.1 + 2.2 = 3.0 GB.
  const std::uint64_t parallel_bytes = one_channel_bytes * channels;
  // One channel resampling while the others' stage-1 results wait.
  const std::uint64_t sequential_bytes =
      (channels == 0 ? 0 : channels - 1) * 8 * length + one_channel_bytes;
  // Eight bytes per decoded frame and channel: 10 M frames in stereo take 160 MB.
  const std::uint64_t source_bytes = 8 * frames * channels;  // the decoded channels
  // Below this all channels run at once; above the second the system swaps.
  const std::uint64_t parallel_limit_bytes = (7 * figures.available_bytes) / 10;
  const std::uint64_t swap_limit_bytes = (9 * figures.available_bytes) / 10;

  // DSF: every channel's packed DSD bits, which every mode holds until the
  // file is written. The modes that hold every channel's stage-1 result
  // count them beside it, in their needs and in the tests that choose them,
  // as the channel-wise mode does.
  const std::uint64_t dsd_bytes = dsf ? ((length * (figures.dsd / 16)) / 8) * channels : 0;
  // With dsd 256, each stage-1 sample packs 256 / 16 = 16 bits, which is 2 bytes, so 100 M samples
  // in stereo hold 400 MB of DSD.
  const std::uint64_t parallel_held_bytes = parallel_bytes + dsd_bytes;
  const std::uint64_t sequential_need_bytes = source_bytes + sequential_bytes + dsd_bytes;
  // The modes are built lazily, so only the chosen one is computed; this matters for the on-disk
  // mode, which seeks a folder and logs.
  const auto parallel = [&] {
    return MemoryPlan{ChannelMode::Parallel, source_bytes + parallel_held_bytes, std::nullopt};
  };
  const auto sequential = [&] {
    return MemoryPlan{ChannelMode::Sequential, sequential_need_bytes, std::nullopt};
  };

  MemoryPlan plan;
  // PCM output, and DSF with fewer than two channels, only choose between parallel and sequential.
  // Sequential is taken even when it also passes the swap limit, which then only adds the note
  // below.
  if (!dsf || channels < 2) {
    plan = parallel_held_bytes < parallel_limit_bytes ? parallel() : sequential();
  } else {
    // The chooser is called only when this mode is actually taken; an error it throws leaves no
    // plan.
    const auto disk = [&] {
      const std::uint64_t stage1_bytes = 8 * length;
      fs::path folder = choose_folder(stage1_bytes);
      log(base::tr(
          "Langes Stück: Zwischenergebnis der Stufe 1 ({:.1f} GB je Kanal) kommt vorübergehend "
          "auf die Festplatte ({})",
          "Long track: stage-1 intermediate ({:.1f} GB per channel) goes to disk for the time "
          "being ({})",
          gigabytes(stage1_bytes), shown(folder)));
      // The stage-1 result leaves memory; added first so that the difference
      // cannot wrap should an estimate ever be smaller than the result.
      const std::uint64_t total =
          one_channel_bytes + source_bytes + kDiskModeExtraBytes + dsd_bytes;
      // Example: a total of 5 GB with a 0.8 GB stage-1 result gives a need of 4.2 GB, and a total
      // below the result gives 0.
      const std::uint64_t need = total > stage1_bytes ? total - stage1_bytes : 0;
      return MemoryPlan{ChannelMode::ChannelWiseOnDisk, need, std::move(folder)};
    };
    const auto channel_wise = [&] {
      const std::uint64_t channel_wise_bytes = dsd_bytes + one_channel_bytes + source_bytes;
      // Channel-wise falls back to disk when even one channel at a time would pass the swap limit.
      if (channel_wise_bytes > swap_limit_bytes) return disk();
      return MemoryPlan{ChannelMode::ChannelWise, channel_wise_bytes, std::nullopt};
    };
    // DSF with two or more channels: when parallel fits, the switches alone choose disk,
    // channel-wise or parallel. Otherwise disk is used if asked for; sequential (or channel-wise
    // when asked) if it stays under the swap limit; else channel-wise, which may itself go to
    // disk.
    if (parallel_held_bytes < parallel_limit_bytes) {
      if (switches.to_disk) {
        plan = disk();
      } else if (switches.channel_wise) {
        plan = channel_wise();
      } else {
        plan = parallel();
      }
    } else if (switches.to_disk) {
      plan = disk();
    } else if (sequential_need_bytes <= swap_limit_bytes) {
      plan = switches.channel_wise ? channel_wise() : sequential();
    } else {
      plan = channel_wise();
    }
  }

  log(base::tr("Speicherbedarf ca. {:.1f} GB, frei {:.1f} GB ({})",
               "Memory needed about {:.1f} GB, free {:.1f} GB ({})", gigabytes(plan.need_bytes),
               gigabytes(figures.available_bytes), channel_mode_text(plan.mode)));
  // Compared with the swap limit, not the parallel limit, so a plan needing between 70% and 90% of
  // the free memory gets no note.
  if (plan.need_bytes > swap_limit_bytes) {
    log(
        base::tr("Hinweis: mehr als der freie Speicher, das System wird auslagern und es wird "
                 "langsamer.",
                 "Note: more than the free memory, the system will swap and slow down."));
  }
  return plan;
}

}  // namespace tessarine::engine
