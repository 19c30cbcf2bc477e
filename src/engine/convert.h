// Conversion of one track: source file in, finished output file out.
//
// `convert_track` decodes the whole source, completes its tags (from the names)
// and cover (from the folder), chooses the output rate, plans its memory,
// resamples every channel over the whole track (stage 1), sets the level,
// requantises one pool task per channel, and writes FLAC or WAV (WAV while
// the quantisers run) under the part-file name (extension "part") before
// renaming it to the destination (a failed or cancelled conversion removes
// its own part file, and never touches one that another conversion writes).
// DSF output goes from stage 1 (at 16 times the base rate) to the DSD output
// stage (engine/dsd_stage.h); with the setting `gapless` the album treatment
// (engine/gapless.h) may widen the computed window and fix the level first.
//
// Arguments are borrowed for the call; everything allocated is freed before
// it returns. Log lines go only through `log`, never to the terminal; stage
// texts and the cancel flag through `progress` (cancel is cleared after the
// settings check unless the caller asks to keep it, tested after decoding, before stage 1, before quantising
// and before writing; for WAV, whose quantisers and writer overlap
// (engine/wav_pipeline.h), also while they run).
//
// Failure: base::Error (context chain as the layer below made it); a
// cancelled conversion throws base::Cancelled. Running out of memory ends the
// track with an error, not the process. A destination that is the source
// itself (or whose part file would be the source) is refused before anything
// is read. Internal invariant violations (base::InternalError) pass through.
//
// Thread safety: any number of conversions may run at once on different
// threads; per-channel work runs on the shared pool (base/pool.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "core/reconstruct.h"
#include "engine/input_plan.h"
#include "engine/memory_plan.h"
#include "engine/settings.h"
#include "io/part_file.h"
#include "io/types.h"

namespace tessarine::core {
struct GaplessCarry;  // the modulator states carried between album tracks
}

namespace tessarine::engine {

// Receives one finished message line (no line end).
using LogSink = std::function<void(std::string)>;

// Start times of timed steps (monotonic clock).
using SteadyTime = std::chrono::steady_clock::time_point;

// Seconds from `since` until now.
inline double seconds_since(SteadyTime since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct TrackResult {
  double gain_db = 0.0;    // applied gain: 20·log10 of the factor (0 for factor 1)
  double seconds = 0.0;    // length of the track (source frames / source rate)
  double elapsed = 0.0;    // wall-clock seconds of the call (monotonic clock)
  std::uint32_t rate = 0;  // rate of the written file in Hz (the DSD rate for DSF)
};

// The part of the resampled output that stage 1 computes; output samples.
struct OutputWindow {
  std::uint64_t start = 0;  // index of the track's first own sample
  std::uint64_t count = 0;  // the track's own samples
  std::uint64_t lead = 0;   // extra samples before `start` (DSD only)
  std::uint64_t tail = 0;   // extra samples after the track's own (DSD only)
  bool operator==(const OutputWindow&) const = default;
};

// What the gapless album treatment returns for a track it treats.
struct AlbumTreatment {
  std::optional<double> album_peak;  // with the automatic level
  OutputWindow window;
  std::shared_ptr<core::GaplessCarry> carry;  // DSD only; null for PCM
  double seconds = 0.0;
};

// Constants of the conversion.
inline constexpr std::uint32_t kFlacRateLimitHz = 655'350;
inline constexpr double kAutoLevelCeiling = 0.9942600748;  // about −0.05 dBFS
inline constexpr std::uint32_t kNoiseShapingMinRateHz = 352'800;
inline constexpr std::uint64_t kNoiseShapingOrder = 7;
inline constexpr double kNoiseShapingBandEdgeHz = 24'000.0;
inline constexpr double kNoiseShapingHinf = 10.0;

// The reconstruction low-pass of a filter preset; none for the brick-wall.
std::optional<core::Transition> filter_transition(Filter filter);

// "×8" when the source rate divides the output rate, else "×320/147".
std::string ratio_text(std::uint32_t source_rate_hz, std::uint32_t output_rate_hz);

// The part-file path: the extension replaced by "part" (appended without one).
std::filesystem::path part_path(const std::filesystem::path& output);

// Creates the folder of the destination `output` (when it names one, with its
// parents) and the destination's part file (io/part_file.h), which the writer
// fills and `commit` renames to the destination; a part file dropped without
// its commit (a failed or cancelled conversion) is removed. Throws base::Error:
// "kann den Ordner {} nicht anlegen" / "cannot create the folder {}" around the
// operating system's message, or the part file's own errors (another
// conversion writing the same destination, a folder under the part file's
// name).
io::PartFile open_part_file(const std::filesystem::path& output);

// Throws the level error for a fixed gain that is not a finite number ("inf",
// "nan"): such a level would clip every sample.
void check_level_finite(const GainMode& gain);

// True when both paths name one file: the same file on disk, or, when either
// does not exist, equal lexically normalised absolute paths.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws when the destination, or its part file, is the source file itself
// (the final rename or the writer would destroy the source).
void check_not_source(const std::filesystem::path& input, const std::filesystem::path& output);

// As check_not_source, and also throws when the destination or its part file
// is any other source of the run ("Ziel wäre eine Quelldatei dieses Laufs: {}"
// / "the destination would be a source file of this run: {}"): the final
// rename, or the removal of a leftover under the part file's name, would
// destroy a file that a later (or earlier) job reads.
void check_not_a_source(const std::filesystem::path& input, const std::filesystem::path& output,
                        const SourceSet& sources);

// The linear PCM gain factor for a level mode and a stage-1 peak.
double pcm_gain_factor(const GainMode& gain, double peak);

// Where a writer had to leave out a picture or a tag.
enum class LeftOutOf { FlacFile, DsfId3Tag };

// One log line for each picture of `pictures` whose index is in `left_out`
// (numbered from 1, with its MIME type and size), e.g. "Picture 2
// (image/jpeg, 268435455 bytes) does not fit the DSF file's ID3 tag and was
// left out".
void log_left_out_pictures(std::span<const io::Picture> pictures,
                           std::span<const std::size_t> left_out, LeftOutOf place,
                           const LogSink& log);

// One log line for each tag left out, named by its Vorbis-comment key (FLAC)
// or its ID3 frame identifier (DSF).
void log_left_out_tags(std::span<const std::string> names, LeftOutOf place, const LogSink& log);

// Largest absolute sample over all channels, NaN ignored, starting from 0.
double peak_of(std::span<const std::vector<double>> channels);

// One channel's stage-1 samples in one pass: the largest absolute value (NaN
// ignored, from 0) and whether every value is a finite number.
struct Stage1Scan {
  double peak = 0.0;
  bool all_finite = true;
};
Stage1Scan scan_stage1(std::span<const double> samples);

// Throws when a stage-1 result holds a value that is infinite or not a number
// (`all_finite` false): finite source samples near the largest 64-bit float
// overflow the transform, and such a result is no signal that could be
// written. "Stufe 1 ergibt ungültige Werte (unendlich oder keine Zahl): die
// Samplewerte der Quelle sind zu groß" / "stage 1 gives invalid values
// (infinite or not a number): the source's sample values are too large".
void check_stage1_finite(bool all_finite);

// Stage 1 of every channel: output samples [start − lead, start + count + tail)
// of each input list. `Parallel` runs one pool task per channel, any other mode
// channel after channel on the calling thread; `pairs` says whether each
// channel also spreads its phase pairs over the pool (see
// core::reconstruct_range for the memory that costs). Each input list is
// emptied (its memory released) as soon as its own result exists; results in
// channel order.
std::vector<std::vector<double>> run_stage1(
    std::vector<std::vector<double>>& inputs, const core::ReconstructionPlan& plan,
    const OutputWindow& window, ChannelMode mode,
    core::PairParallelism pairs = core::PairParallelism::CallingThread);

// What the conversion does with a cancel request made before it starts.
// `Clear`: forgets it (a fresh conversion of the command-line program). `Keep`:
// honours it at the first test, for a caller that clears the flag itself when
// the job begins and may be asked to stop while it still prepares (the
// server's job worker).
enum class CancelAtStart { Clear, Keep };

TrackResult convert_track(const std::filesystem::path& input, const std::filesystem::path& output,
                          const Settings& settings, base::Progress& progress, const LogSink& log,
                          CancelAtStart cancel_at_start = CancelAtStart::Clear);

}  // namespace tessarine::engine
