// Memory plan of one conversion and the folder for on-disk stage-1 results.
//
// Before stage 1 a conversion estimates what each way of running its channels
// needs and picks one (`ChannelMode`): all channels in parallel, one after the
// other, or, for DSF output with two or more channels, the whole DSD chain one
// channel at a time with the stage-1 result in memory or in a stage-1 folder
// on disk. A need above the available memory is not an error: a note is logged
// and the conversion runs (the system swaps).
//
// Units: bytes (std::uint64_t); sizes in log lines and messages are GB of 10^9
// bytes with one decimal.
//
// How the real peak relates to the need (the figures themselves are those of
// the decision below):
//   - PCM: the need counts each channel's stage-1 result and its integers as
//     held at once (12 bytes per output sample). The quantisers write the
//     integers into the stage-1 arrays themselves and give back the other
//     half as they go, so the peak is that of stage 1 (the inputs, the
//     results, the spectra and the phase-pair buffers of the pool), well
//     below the need.
//   - DSF: every mode holds every channel's packed DSD bits until the file is
//     written (L · dsd/16 / 8 bytes a channel), and every mode counts them,
//     in its need and in the test that chooses it. The channels in parallel:
//     stage 1 runs channel after channel (engine/dsd_overlap.h); the first
//     channel's pair buffers fit beside it, every later channel gets only the
//     extra pair buffers that the need leaves beside the finished channels'
//     results and bits, and each channel's stage-1 result goes as soon as its
//     own modulator has made every bit, so the peak stays within the need.
//     The file is written from the bits where the modulators make them, while
//     they run: no trimmed copy of the bits is made at the end. One after the
//     other: every channel's stage-1 result, then the bits beside them, each
//     result freed as its modulator ends.
//   - Whole-track arrays are held in huge pages: resident memory grows in
//     2 MiB steps. Storage kept for reuse within a conversion never raises the
//     process's holding above what its arrays held before and is given back
//     when the conversion ends (base/large_array.h).
//
// Every function that looks at the machine takes a `SystemView`, the handful
// of queries it needs ("/proc/meminfo", "/proc/mounts", the environment,
// folder status, free space); `real_system()` answers them from the running
// system, tests pass their own. None of these functions keeps state; the
// environment and the system files are read afresh on each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reconstruct.h"
#include "engine/track_job.h"

namespace tessarine::engine {

enum class ChannelMode {
  Parallel,           // stage 1 as one pool task per channel
  Sequential,         // stage 1 channel after channel on the calling thread
  ChannelWise,        // DSF, ≥ 2 channels: stage 1 and modulation per channel, in memory
  ChannelWiseOnDisk,  // as ChannelWise, each stage-1 result in a stage-1 folder in `folder`
};

struct MemoryPlan {
  ChannelMode mode = ChannelMode::Parallel;
  std::uint64_t need_bytes = 0;                 // estimate shown to the user
  std::optional<std::filesystem::path> folder;  // only for ChannelWiseOnDisk
};

// The machine as the memory plan sees it. Each query answers "nothing" when
// the system cannot tell (unreadable file, unset variable, failed call).
struct SystemView {
  // Whole contents of a text file ("/proc/meminfo", "/proc/mounts").
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_file;
  // Value of an environment variable; an empty value is a value.
  std::function<std::optional<std::string>(const char* name)> environment;
  // The running program's own executable.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The current working folder.
  std::function<std::optional<std::filesystem::path>()> working_folder;
  // True when the path's status (links followed) says directory; false also
  // when the status cannot be read.
  std::function<bool(const std::filesystem::path&)> is_directory;
  // Canonical absolute form (links resolved).
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> canonical;
  // Bytes available to unprivileged users on the file system holding the path
  // (available blocks × fragment size).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_bytes;
};

// The running system. Thread-safe; the object lives for the whole process.
const SystemView& real_system();

struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool operator==(const MemInfo&) const = default;
};

// Used when "/proc/meminfo" cannot be read or lacks a figure: 16 GiB total,
// 8 GiB available.
inline constexpr MemInfo kFallbackMemInfo{17'179'869'184, 8'589'934'592};

// Reads "MemTotal:" and "MemAvailable:" from meminfo text: each from the first
// line that begins with the key, its second blank-separated field as unsigned
// decimal kB (optional "+", digits only) times 1024. When either figure is
// missing or unreadable, the fallback pair — both figures — is the answer.
MemInfo parse_meminfo(std::string_view text);

// "/proc/meminfo" read through `parse_meminfo`; never fails (fallback pair).
MemInfo read_meminfo(const SystemView& system = real_system());

// Candidate folders for stage-1 intermediates, best first: TMPDIR when set
// (even empty) else "/tmp"; "/var/tmp"; the executable's folder; the working
// folder. Missing ones are left out; neighbours that are equal as paths
// (component-wise) are merged, equal entries further apart both stay.
std::vector<std::filesystem::path> intermediate_dirs(const SystemView& system = real_system());

// For one mount-table line ("device mountpoint type options …"): the pair
// (mount point, file-system type) when `path` lies at or below the mount point,
// component by component. The mount point's "\040" sequences become blanks
// (no other escape is decoded). Lines with fewer than three fields give nothing.
std::optional<std::pair<std::string, std::string>> match_mount_line(
    const std::filesystem::path& path, std::string_view line);

// True when the file-system type of the deepest mount holding `canonical_path`
// in `mounts` (mount-table text) is "tmpfs", "ramfs" or "devtmpfs". The longest
// mount point (in bytes) wins, the later line among equally long ones.
bool mount_table_says_memory(const std::filesystem::path& canonical_path, std::string_view mounts);

// True when the folder lies on a file system held in memory. False when the
// folder has no canonical form or the mount table cannot be read.
bool is_memory_fs(const std::filesystem::path& folder, const SystemView& system = real_system());

// Removes the stage-1 folders that processes which no longer run left in
// the candidate folders (core::remove_stale_intermediates over
// intermediate_dirs: a killed run leaves its folder behind); returns how many
// were removed. Both programs call it at start.
std::uint64_t remove_leftover_intermediates(const SystemView& system = real_system());

// "{} liegengebliebene Zwischenordner im Temp-Ordner entfernt" / "{} leftover
// intermediate folders removed from the temp folder", by the language switch.
std::string leftover_intermediates_note(std::uint64_t removed);

// The first candidate of `intermediate_dirs` that is a directory, not in
// memory, and has `bytes` plus 5 % available. Throws base::Error "No room for
// the intermediate (… GB): reasons. Remedy: …" otherwise.
std::filesystem::path choose_intermediate_dir(std::uint64_t bytes,
                                              const SystemView& system = real_system());

enum class OutputKind { Pcm, Dsf };

// The figures the decision rests on.
struct PlanFigures {
  std::uint64_t frames = 0;  // of the first (album-extended) channel
  std::uint64_t channels = 0;
  std::uint64_t output_samples = 0;   // per channel: frames · up / down
  std::uint64_t estimate_bytes = 0;   // resampling one channel (core::estimate_memory)
  std::uint64_t available_bytes = 0;  // from read_meminfo
  std::uint32_t dsd = 0;              // the setting `dsd`
  OutputKind output = OutputKind::Pcm;
};

// Presence of the steering variables; consulted only for DSF with two or more
// channels.
struct PlanSwitches {
  bool to_disk = false;       // TESSARINE_AUSLAGERN
  bool channel_wise = false;  // TESSARINE_KANALWEISE
};

// The switches as set in the environment (presence alone counts).
PlanSwitches read_plan_switches(const SystemView& system = real_system());

using FolderChooser = std::function<std::filesystem::path(std::uint64_t bytes)>;

// The decision itself, from figures alone. `choose_folder` is called only for
// the disk mode (with one channel's stage-1 bytes, 8 per output sample); its
// error ends the plan. Logs, in order: the disk line (disk mode only), the memory line, and
// the swap note when the need exceeds 9/10 of the available memory.
MemoryPlan decide_memory_plan(const PlanFigures& figures, const PlanSwitches& switches,
                              const FolderChooser& choose_folder, const LogSink& log);

// The memory plan of a conversion: the output samples and the resampling
// estimate from the reconstruction plan, the available memory, the switches
// and the folder choice from `system`.
MemoryPlan plan_memory(std::uint64_t frames, std::uint64_t channels,
                       const core::ReconstructionPlan& plan, std::uint32_t dsd, OutputKind output,
                       const LogSink& log, const SystemView& system = real_system());

// "Kanäle parallel" / "channels in parallel" …, by the language switch.
std::string channel_mode_text(ChannelMode mode);

}  // namespace tessarine::engine
