// DSD output stage: from the stage-1 result (16 times the base rate of the
// family) to a finished DSF file.
//
// `setup_dsd_stage2` fixes the level, designs the noise-transfer function and
// the interpolation filter and logs the stage-2 line. Three ways run it, all
// giving the same file for the same input:
//   - `convert_dsd_in_memory`: the stage-1 result of every channel is in
//     memory; the channels are modulated as one pool task each.
//   - `convert_dsd_channelwise` without a folder: stage 1 and modulation run
//     one channel after the other on the calling thread, one channel's
//     stage-1 result in memory at a time.
//   - `convert_dsd_channelwise` with a folder: the same, with that one
//     channel's stage-1 result in a stage-1 folder on disk.
// `finish_dsd` reports modulator resets and writes the file through the part
// file ("part" extension, engine/convert_steps.h `open_part_file`) and a final
// rename. Each entry point takes the track's job and what the conversion
// planned for it (engine/track_job.h): settings, level, window, stage-1 rate,
// album peak, carry, progress, log sink and gapless lists.
//
// Units: stage-1 samples are 64-bit floats, full scale ±1.0; window fields are
// stage-1 sample counts; DSD bits are packed 8 to a byte, first sample in the
// lowest bit; rates in Hz; times on the monotonic clock.
//
// Thread safety: the entry points call the log sink, `set_stage` and the
// job's gapless lists only from the calling thread; the in-memory mode runs
// pool tasks that share the `DsdStage2` and the carry read-only.
//
// Failure: base::Error values (context added once here, e.g. the on-disk
// intermediate); a conversion stopped through `Progress::cancel` throws
// base::Cancelled, and then nothing is stored and nothing written. The file
// appears only at the final rename; a failed write or rename removes the part
// file. Impossible arguments throw base::InternalError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/progress.h"
#include "core/dsd.h"
#include "core/reconstruct.h"
#include "engine/settings.h"
#include "engine/track_job.h"
#include "io/dsf.h"
#include "io/part_file.h"
#include "io/types.h"

namespace tessarine::engine {

// One channel's finished output: packed bits and the modulator resets.
struct ChannelBits {
  base::LargeArray<std::uint8_t> bits;
  std::uint64_t resets = 0;
};

// Level, noise-transfer function and interpolation filter of one DSD
// conversion. `peak` (largest absolute stage-1 sample, or the album peak) is
// read only for the automatic level: gain = min(0.45 / (0.5 · peak), 1), a
// silent or not-a-number peak giving 1. Logs the stage-2 line before the
// designs. Reads the settings' `dsd`, `dsd_order` and `dsd_hinf`.
core::DsdStage2 setup_dsd_stage2(const Settings& settings, const GainMode& gain,
                                 std::uint32_t stage1_rate_hz, double peak, const LogSink& log);

// The pieces of setup_dsd_stage2, for a caller that designs before the peak
// is known: the designs with `gain` 1, the level for a peak, the stage-2 line.
core::DsdStage2 design_dsd_stage2(const Settings& settings, std::uint32_t stage1_rate_hz);
double dsd_gain_factor(const GainMode& gain, double peak);
void log_dsd_stage2(const Settings& settings, const core::DsdStage2& stage2, const LogSink& log);

// All channels' stage-1 results in memory (`stage1`: lead + count + tail
// samples per channel, owned by the call and freed channel by channel as the
// modulation ends); `peak` is the largest of them, or the album peak. `audio`
// supplies its tags and pictures only. Refuses more channels than DSF holds
// before any modulation.
TrackResult convert_dsd_in_memory(const TrackJob& job, const PlannedTrack& track,
                                  const io::DecodedAudio& audio,
                                  Stage1Channels stage1, double peak);

// Channel by channel: takes the source channels out of `audio` (its tags and
// pictures stay for the writer), measures the peak with an extra resampling
// pass when the level is automatic and the track has no album peak, then runs
// stage 1 (`plan`, the track's window) and the modulation of one channel at a
// time. With `intermediate_folder` the stage-1 result goes to a stage-1
// folder inside it; its failures (also a failed read-back) end the track with
// the context "Zwischenergebnis auf der Festplatte" / "intermediate on disk".
TrackResult convert_dsd_channelwise(
    const TrackJob& job, const PlannedTrack& track, io::DecodedAudio& audio,
    const core::ReconstructionPlan& plan,
    const std::optional<std::filesystem::path>& intermediate_folder);

// One channel's modulation from its on-disk stage-1 result (read once, in
// time order); drops the intermediate (removing its folder) afterwards.
// Throws base::Cancelled when the cancel flag is set by then, and the first
// read error of the intermediate with the context "Zwischenergebnis auf der
// Festplatte" / "intermediate on disk".
core::ChannelDsd modulate_from_disk(const core::DsdStage2& stage2, core::DiskIntermediate& disk,
                                    std::uint64_t channel, const OutputWindow& window,
                                    const core::GaplessCarry* carry, base::Progress& progress);

// The bytes of a channel's bits that belong to the track's own `count`
// stage-1 samples after `lead`: the first, (lead·factor)/8 (asserts that
// lead·factor is whole bytes), and how many, ceil(count·factor/8).
std::uint64_t kept_bits_start(std::uint64_t lead, std::uint64_t factor);
std::uint64_t kept_bits_length(std::uint64_t count, std::uint64_t factor);

// Cuts a channel's bits to the track's own `count` stage-1 samples after
// `lead` (a multiple of 8, or 0, so the lead is whole bytes): the kept range
// above. Returns `bits` itself when that is all of it, nothing when
// count·factor is 0. Asserts that lead·factor is whole bytes and that the
// range fits.
base::LargeArray<std::uint8_t> trim_channel_bits(std::uint64_t count, std::uint64_t lead,
                                                 base::LargeArray<std::uint8_t> bits,
                                                 std::uint64_t factor);

// Logs one warning with the sum of all channels' resets (none when 0), then
// writes the DSF (`stage2.dsd_rate`, `samples_per_channel` DSD samples per
// channel, the tags and pictures of `audio`) to the part file and renames it
// to the job's destination, creating its parent folders first. Logs a line
// for every picture (and text frame) left out of the ID3 tag.
TrackResult finish_dsd(const TrackJob& job, const PlannedTrack& track,
                       const core::DsdStage2& stage2, const io::DecodedAudio& audio,
                       std::uint64_t samples_per_channel, std::vector<ChannelBits> channels);

// The pieces of finish_dsd, for a caller that writes the file while the
// channels are still modulated: the one reset warning (none for 0), and what
// follows a written part file (the lines for what was left out of the tag,
// the rename, the result).
void log_dsd_resets(std::span<const ChannelBits> channels, const LogSink& log);
TrackResult finish_dsf_file(const TrackJob& job, const PlannedTrack& track,
                            const core::DsdStage2& stage2, const io::DecodedAudio& audio,
                            const io::DsfTagReport& report, io::PartFile& part);

// Hands the end states to `lists` (`GaplessLists::store_state`) when `carry`
// is present, and returns the (bits, resets) of each channel in channel
// order. The one place where this stage reaches the album lists.
std::vector<ChannelBits> take_end_states(GaplessLists& lists, const core::GaplessCarry* carry,
                                         std::vector<core::ChannelDsd> results);

}  // namespace tessarine::engine
