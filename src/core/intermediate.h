// Stage-1 intermediate on disk.
//
// When a track's stage-1 result does not fit in memory, one channel at a time
// is resampled straight into a private stage-1 folder: one headerless file per
// output phase of the resampler ("0" .. "K-1", native-endian 64-bit floats),
// file j holding range samples j, j + K, j + 2K, … in that order. Reading back
// with `next_sample` hands the samples out in time order; dropping the
// `DiskIntermediate` closes the files and removes the folder.
//
// Folder: "tessarine-stufe1-{pid}-{counter}" inside the caller's parent folder
// (made with its parents, mode 0777 less umask). The leaf itself is made with
// one exclusive mkdir of mode 0700 (a name that exists already takes the next
// counter value) and the phase files are created with O_CREAT|O_EXCL|
// O_NOFOLLOW relative to that folder, so nothing planted in a shared
// temporary folder is ever written through.
//
// Units: samples are 64-bit floats, counts and positions std::uint64_t.
// Thread safety: a `DiskIntermediate` belongs to one thread at a time; the
// folder counter is a process-wide atomic, so several conversions (and
// processes) may share a parent folder.
// Failure: I/O errors are base::Error with the system's error text; a
// cancelled write is base::interrupted_error(). A failing read in
// `next_sample` gives 0.0 for that sample and is kept: `read_error()` returns
// the first one, and the caller must fail the track when it is set (the
// samples handed out are then not the stage-1 result). Impossible arguments
// throw base::InternalError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/reconstruct.h"

namespace tessarine::core {

// Name prefix of every stage-1 folder.
inline constexpr std::string_view kStageOneFolderPrefix = "tessarine-stufe1-";

// Buffer of each phase file, bytes, on the write and on the read side.
inline constexpr std::size_t kPhaseFileBuffer = 1 << 20;

// One phase file open for reading through its own buffer. Closes on drop.
class PhaseReader {
 public:
  PhaseReader(base::UniqueFd fd, std::filesystem::path path);

  // Reads the next record into `value`; returns the error instead when the
  // read fails or the file ends early (`value` is then 0.0).
  std::optional<base::Error> read(double& value);
  void close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  std::filesystem::path path_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One channel's stage-1 result on disk. Move-only; dropping it (or
// `drop_disk_intermediate`) closes the readers and removes the folder, a
// failing removal being ignored.
class DiskIntermediate {
 public:
  DiskIntermediate(std::vector<PhaseReader> readers, std::filesystem::path folder,
                   std::uint64_t count, bool all_finite = true);
  DiskIntermediate(DiskIntermediate&& other) noexcept;
  DiskIntermediate& operator=(DiskIntermediate&& other) noexcept;
  DiskIntermediate(const DiskIntermediate&) = delete;
  DiskIntermediate& operator=(const DiskIntermediate&) = delete;
  ~DiskIntermediate();

  std::uint64_t count() const { return count_; }
  std::uint64_t pos() const { return pos_; }
  std::uint64_t phases() const { return readers_.size(); }
  // Empty after the drop.
  const std::filesystem::path& folder() const { return folder_; }
  // The first failed read, if any.
  const std::optional<base::Error>& read_error() const { return read_error_; }
  // False when a value written was infinite or not a number (a source whose
  // samples overflowed the transform): such a result is no signal.
  bool all_finite() const { return all_finite_; }

  friend double next_sample(DiskIntermediate& d);
  friend void drop_disk_intermediate(DiskIntermediate& d);

 private:
  std::vector<PhaseReader> readers_;
  std::filesystem::path folder_;
  std::uint64_t count_ = 0;
  std::uint64_t pos_ = 0;
  std::optional<base::Error> read_error_;
  bool all_finite_ = true;
};

// Resamples `samples` with `plan` and keeps output samples start ..
// start + count − 1 in a new stage-1 folder inside `parent`. `cancel` may be
// null. Throws the first I/O error (folder, file creation, write, flush or
// reopen) or, when `cancel` was set during the transform,
// base::interrupted_error(); nothing is left behind in either case. Asserts
// "range outside the output" when start + count exceeds the output length.
DiskIntermediate reconstruct_to_disk(std::span<const double> samples,
                                     const ReconstructionPlan& plan, std::uint64_t start,
                                     std::uint64_t count, const std::filesystem::path& parent,
                                     const std::atomic<bool>* cancel);

// The writing half of reconstruct_to_disk, for any producer that hands every
// index of the range once, each phase (index mod `phases`, counted from
// `start`) in increasing time. `produce` receives the disk sink. A record that
// arrives out of that order is refused as an internal error rather than
// written to the wrong place.
DiskIntermediate write_intermediate(const std::filesystem::path& parent, std::uint64_t phases,
                                    std::uint64_t start, std::uint64_t count,
                                    const std::atomic<bool>* cancel,
                                    const std::function<void(SampleSink)>& produce);

// Number of output phases the resampler uses for `frames` source samples
// (1 when up = down).
std::uint64_t resampler_phase_count(std::uint64_t frames, const ReconstructionPlan& plan);

// Next sample in time order: 0.0 once `count` samples were handed out (pos
// then stays at count); 0.0 for a sample whose read fails (pos advances, the
// first error is kept in read_error()). Reading a dropped or moved-from
// intermediate is such a failure.
double next_sample(DiskIntermediate& d);

// Closes the readers and removes the stage-1 folder now. Idempotent.
void drop_disk_intermediate(DiskIntermediate& d);

// Name of the stage-1 folder for a process id and counter value.
std::string stage_one_folder_name(std::uint64_t pid, std::uint64_t counter);

// Removes leftover stage-1 folders in `dir`: every entry whose name (invalid
// UTF-8 replaced) has at least 17 bytes and begins with the prefix, unless the
// process id in its name belongs to another process that is still alive.
// Links are removed themselves, never followed. Returns the number of
// successful removals; a folder that cannot be listed gives 0.
std::uint64_t remove_stale_intermediates(const std::filesystem::path& dir);

}  // namespace tessarine::core
