// The steps of a track conversion that the PCM route and the DSD output
// stage share, and the checks a caller may run before it converts: filter
// presets, the part file, the refusals of a destination, the level, the
// stage-1 scan and the lines for what a writer left out.
//
// Pure functions except `open_part_file` (creates folders and the part file)
// and `same_file` and the source checks (query the file system); messages in
// both languages through base::tr, paths shown as lossy UTF-8. Safe on any
// thread. Failures are base::Error values as each function says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/reconstruct.h"
#include "engine/input_plan.h"
#include "engine/settings.h"
#include "engine/track_job.h"
#include "io/part_file.h"
#include "io/types.h"

namespace tessarine::engine {

// The automatic PCM level lowers a stage-1 peak above this to it (about
// −0.05 dBFS).
inline constexpr double kAutoLevelCeiling = 0.9942600748;

// The reconstruction low-pass of a filter preset; none for the brick-wall.
std::optional<core::Transition> filter_transition(Filter filter);

// "×8" when the source rate divides the output rate, else "×320/147".
std::string ratio_text(std::uint32_t source_rate_hz, std::uint32_t output_rate_hz);

// The part-file path: the extension replaced by "part" (appended without one).
std::filesystem::path part_path(const std::filesystem::path& output);

// The destination's part file (io/part_file.h), which the writer fills and
// `commit` renames to the destination; a part file dropped without its commit
// (a failed or cancelled conversion) is removed. Its folder: without a
// `destination_root`, the destination's folder is created by path with its
// parents (links followed); with one, the folders from the root down to the
// destination's are opened, and made where missing, without following a link
// that `destination_links` refuses (base/folder.h; with FollowOwn a missing
// root is first made by path). Throws base::Error: "kann den Ordner {} nicht
// anlegen" / "cannot create the folder {}" around the operating system's
// message; for a destination outside its root "Ziel liegt nicht unter {}: {}"
// / "the destination does not lie below {}: {}"; a link or failure on the walk
// with the path concerned; or the part file's own errors (another conversion
// writing the same destination, a folder under the part file's name).
io::PartFile open_part_file(const TrackJob& job);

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
// ignored, from 0) and whether every value is a finite number. Stage 1 takes
// the same scan while it writes (core::reconstruct_range_scanned).
using Stage1Scan = core::SampleScan;
Stage1Scan scan_stage1(std::span<const double> samples);

// Throws when a stage-1 result holds a value that is infinite or not a number
// (`all_finite` false): finite source samples near the largest 64-bit float
// overflow the transform, and such a result is no signal that could be
// written. "Stufe 1 ergibt ungültige Werte (unendlich oder keine Zahl): die
// Samplewerte der Quelle sind zu groß" / "stage 1 gives invalid values
// (infinite or not a number): the source's sample values are too large".
void check_stage1_finite(bool all_finite);

// Runs `convert` and turns a shortage of memory into the track's error
// "Nicht genug Arbeitsspeicher für diesen Titel" / "not enough memory for this
// track": std::bad_alloc, and a thread of the conversion that the system
// refused to start (std::system_error with EAGAIN: its stack did not fit
// either). Whatever the track held is freed by then, so the next track may
// fit. Every other exception passes unchanged; a std::length_error (a size
// that no container can hold) is a broken invariant, not a shortage.
TrackResult with_memory_error(const std::function<TrackResult()>& convert);

}  // namespace tessarine::engine
