// DSD output stage: level, designs, the three ways of running the modulator
// over a track's channels, and the DSF file.
#include "engine/dsd_stage.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/assert.h"
#include "base/error.h"
#include "base/messages.h"
#include "base/pool.h"
#include "base/release.h"
#include "core/intermediate.h"
#include "core/ntf.h"
#include "engine/convert_steps.h"
#include "engine/gapless.h"
#include "engine/progress.h"
#include "io/dsf.h"
#include "io/write.h"

namespace tessarine::engine {

namespace fs = std::filesystem;

namespace {

// Band edge of the modulator's noise-transfer function (the audio band).
constexpr double kDsdBandEdgeHz = 20'000.0;
// The automatic level puts a stage-1 peak above 0.9 at this modulator input.
constexpr double kDsdAutoPeak = 0.45;
// The modulator's own fixed input scaling (core/dsd.h).
constexpr double kModulatorHalfLevel = 0.5;

double gain_factor(const GainMode& gain, double peak) {
  switch (gain.kind) {
    case GainMode::Kind::None:
      return 1.0;
    case GainMode::Kind::Db:
      return std::pow(10.0, gain.db / 20.0);
    case GainMode::Kind::Auto: {
      const double quotient = kDsdAutoPeak / (kModulatorHalfLevel * peak);
      return quotient < 1.0 ? quotient : 1.0;  // NaN compares false: 1.0
    }
  }
  // Reached only for a kind outside the three listed cases.
  return 1.0;
}

// Context added to every non-cancellation failure of the disk intermediate, both when writing it
// in stage1_to_disk and when reading it back in modulate_from_disk.
std::string disk_context() {
  return base::tr("Zwischenergebnis auf der Festplatte", "intermediate on disk");
}

// Stage 1 of one channel into a stage-1 folder; cancellation becomes
// Cancelled, every other failure gets the disk context.
core::DiskIntermediate stage1_to_disk(std::span<const double> channel,
                                      const core::ReconstructionPlan& plan, std::uint64_t first,
                                      std::uint64_t count, const fs::path& folder,
                                      base::Progress& progress) {
  // The reconstruction polls progress.cancel, so a cancel request can surface here as an
  // interrupted or cancelled error.
  try {
    return core::reconstruct_to_disk(channel, plan, first, count, folder, &progress.cancel);
  } catch (base::Error& error) {
    // Mapped to base::Cancelled so that the caller reports a cancellation, not a disk failure with
    // context.
    if (error.is_interrupted() || error.is_cancelled()) throw base::Cancelled();
    throw error.add_context(disk_context());
  }
}

// The automatic level's peak over every channel's whole resampled output,
// channel after channel (no stage-1 result is kept).
double peak_pass(std::span<const std::vector<double>> channels,
                 const core::ReconstructionPlan& plan, base::Progress& progress,
                 const LogSink& log) {
  // A total of 0 is given because this pass has no counted steps of its own.
  base::set_stage(progress,
                  base::tr("Stufe 1a: Spitzenpegel suchen, Kanal für Kanal",
                           "Stage 1a: finding the peak, channel by channel"),
                  0);
  const SteadyTime began = std::chrono::steady_clock::now();
  // Starts at 0, so an empty channel list or all-NaN channel peaks leave 0; the log line then
  // shows −inf dBFS and gain_factor's Auto case yields 1.0.
  double peak = 0.0;
  for (const std::vector<double>& channel : channels) {
    const double channel_peak = core::reconstruct_peak(channel, plan, nullptr);
    if (channel_peak > peak) peak = channel_peak;  // false for NaN
  }
  log(base::tr("Spitzenpegel {:+.2f} dBFS, gesucht in {:.1f} s",
               "Peak {:+.2f} dBFS, found in {:.1f} s", 20.0 * std::log10(peak),
               seconds_since(began)));
  return peak;
}

}  // namespace

core::DsdStage2 setup_dsd_stage2(const Settings& settings, const GainMode& gain,
                                 std::uint32_t stage1_rate_hz, double peak, const LogSink& log) {
  core::DsdStage2 stage2;
  // The factor is settings.dsd / 16 and the rate is (stage-1 rate / 16) · dsd, both by truncating
  // shifts. For example, a stage-1 rate of 705600 Hz with DSD64 gives a factor of 4 and a rate of
  // 2822400 Hz.
  stage2.factor = settings.dsd >> 4;
  stage2.dsd_rate = (stage1_rate_hz >> 4) * settings.dsd;
  stage2.gain = gain_factor(gain, peak);
  // The line is logged before the zero-rate check below, so it still appears when that check then
  // fails.
  log(
      base::tr("Stufe 2: ×{} auf {} Hz (DSD{}), Modulator {}. Ordnung, H∞ {:.2f}, Verstärkung "
               "{:+.2f} dB",
               "Stage 2: ×{} to {} Hz (DSD{}), modulator of order {}, H∞ {:.2f}, gain {:+.2f} dB",
               stage2.factor, stage2.dsd_rate, settings.dsd, settings.dsd_order, settings.dsd_hinf,
               20.0 * std::log10(stage2.gain)));
  // Checked before design_ntf, which takes the band edge as a fraction of this rate; at 2822400 Hz
  // that fraction is about 0.00709.
  base::ensure(stage2.dsd_rate != 0, "DSD rate of zero");
  stage2.ntf = core::design_ntf(
      settings.dsd_order, kDsdBandEdgeHz / static_cast<double>(stage2.dsd_rate), settings.dsd_hinf);
  stage2.bank =
      core::design_interpolator(stage2.factor, core::kInterpolatorTaps, core::kInterpolatorBeta);
  return stage2;
}

std::vector<std::uint8_t> trim_channel_bits(std::uint64_t count, std::uint64_t lead,
                                            std::vector<std::uint8_t> bits, std::uint64_t factor) {
  // The lead is skipped in whole bytes; a lead of part of a byte would shift
  // every kept bit.
  base::ensure((lead * factor) % 8 == 0, "DSD lead is not a whole number of bytes");
  // Example: a lead of 2 at factor 4 is 8 bits, so 1 byte is skipped; a count of 3 at factor 4 is
  // 12 samples, so 2 bytes are kept with the last byte half used.
  const std::uint64_t start = (lead * factor) >> 3;
  const std::uint64_t samples = count * factor;
  const std::uint64_t length = samples / 8 + (samples % 8 != 0 ? 1 : 0);
  // When the whole buffer is kept, it is returned without a copy.
  if (start == 0 && length == bits.size()) return bits;
  if (samples == 0) return {};
  // Guards the copy below against reading past the channel's bits.
  base::ensure(start <= bits.size() && length <= bits.size() - start,
               "DSD bits to keep lie outside the channel's bits");
  const auto first = bits.begin() + static_cast<std::ptrdiff_t>(start);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

std::vector<ChannelBits> take_end_states(GaplessLists& lists, const core::GaplessCarry* carry,
                                         std::vector<core::ChannelDsd> results) {
  // The gapless state is stored while `results` is still intact, because the loop below moves each
  // channel's bits out.
  if (carry != nullptr) lists.store_state(*carry, results);
  std::vector<ChannelBits> pairs;
  pairs.reserve(results.size());
  for (core::ChannelDsd& result : results) {
    pairs.push_back(ChannelBits{std::move(result.bits), result.resets});
  }
  return pairs;
}

TrackResult convert_dsd_in_memory(const TrackJob& job, const PlannedTrack& track,
                                  const io::DecodedAudio& audio,
                                  std::vector<std::vector<double>> stage1, double peak) {
  // Refused here, before the modulation, rather than by the writer after it.
  io::check_dsf_channels(stage1.size());
  core::DsdStage2 stage2 =
      setup_dsd_stage2(job.settings, track.gain, track.stage1_rate_hz, peak, job.log);
  const OutputWindow& window = track.window;
  base::Progress& progress = job.progress;

  const std::uint64_t channels = stage1.size();
  // The progress total is based on the first channel's length for every channel, because all
  // channels share one window.
  const std::uint64_t length = stage1.empty() ? 0 : stage1.front().size();
  base::set_stage(progress, "Modulator", channels * stage2.factor * length);

  std::vector<core::ChannelDsd> results =
      base::run_per_channel<core::ChannelDsd>(stage1.size(), [&](std::size_t i) {
        core::ChannelDsd result = core::modulate_channel(stage2, stage1[i], i, window.count,
                                                         window.lead, track.carry, progress);
        base::release(stage1[i]);  // this channel's stage-1 result is done
        result.bits =
            trim_channel_bits(window.count, window.lead, std::move(result.bits), stage2.factor);
        return result;
      });
  // Cancellation is tested once, after every channel has returned.
  throw_if_cancelled(progress);

  std::vector<ChannelBits> pairs =
      take_end_states(job.gapless_lists, track.carry, std::move(results));
  const std::uint64_t samples_per_channel = stage2.factor * window.count;
  return finish_dsd(job, track, stage2, audio, samples_per_channel, std::move(pairs));
}

core::ChannelDsd modulate_from_disk(const core::DsdStage2& stage2, core::DiskIntermediate& disk,
                                    std::uint64_t channel, const OutputWindow& window,
                                    const core::GaplessCarry* carry, base::Progress& progress) {
  core::ChannelDsd result = core::modulate_channel(stage2, disk, disk.count(), channel,
                                                   window.count, window.lead, carry, progress);
  // A failed read gave zeros to the modulator: those bits are not the track's,
  // so the track fails rather than writing them.
  std::optional<base::Error> read_error = disk.read_error();
  core::drop_disk_intermediate(disk);
  // Cancellation is tested before the read error, so a cancelled run reports Cancelled and not a
  // disk failure.
  throw_if_cancelled(progress);
  if (read_error) throw read_error->add_context(disk_context());
  return result;
}

TrackResult convert_dsd_channelwise(const TrackJob& job, const PlannedTrack& track,
                                    io::DecodedAudio& audio, const core::ReconstructionPlan& plan,
                                    const std::optional<fs::path>& intermediate_folder) {
  const OutputWindow& window = track.window;
  base::Progress& progress = job.progress;
  const LogSink& log = job.log;
  std::vector<std::vector<double>> sources = std::move(audio.channels);
  audio.channels.clear();
  io::check_dsf_channels(sources.size());

  // An album peak is used when present; otherwise a separate peak pass runs only for Auto, because
  // a fixed level ignores the peak.
  double peak = 1.0;  // does not enter a fixed level
  if (track.album_peak) {
    peak = *track.album_peak;
  } else if (track.gain.kind == GainMode::Kind::Auto) {
    peak = peak_pass(sources, plan, progress, log);
  }
  core::DsdStage2 stage2 =
      setup_dsd_stage2(job.settings, track.gain, track.stage1_rate_hz, peak, log);

  base::ensure(window.start >= window.lead, "output window starts before the output");
  // Example: a start of 1000, a lead of 64, a count of 44100 and a tail of 64 give first 936 and
  // span 44228; the lead and tail are modulated but trimmed away afterwards.
  const std::uint64_t first = window.start - window.lead;
  const std::uint64_t span = window.lead + window.count + window.tail;
  const std::uint64_t total = sources.size();
  std::vector<core::ChannelDsd> results;
  results.reserve(sources.size());

  for (std::uint64_t i = 0; i < total; ++i) {
    // Cancellation is tested before each channel's stage 1, the costliest step.
    throw_if_cancelled(progress);
    base::set_stage(progress,
                    base::tr("Kanal {} von {}: Rekonstruktion", "Channel {} of {}: reconstruction",
                             i + 1, total),
                    0);
    const SteadyTime began = std::chrono::steady_clock::now();
    core::ChannelDsd result;
    const std::string modulator_stage =
        base::tr("Kanal {} von {}: Modulator", "Channel {} of {}: modulator", i + 1, total);
    // With a folder, stage 1 goes to disk and is streamed into the modulator; without one, the
    // channel's whole stage-1 result is held in memory. Either way the source channel is released
    // as soon as stage 1 has read it.
    if (intermediate_folder) {
      core::DiskIntermediate disk =
          stage1_to_disk(sources[i], plan, first, span, *intermediate_folder, progress);
      base::release(sources[i]);
      check_stage1_finite(disk.all_finite());
      // The modulator's progress total is the factor times the stage-1 samples actually written to
      // disk.
      base::set_stage(progress, modulator_stage, stage2.factor * disk.count());
      result = modulate_from_disk(stage2, disk, i, window, track.carry, progress);
    } else {
      std::vector<double> stage1 = core::reconstruct_range(sources[i], plan, first, span);
      base::release(sources[i]);
      check_stage1_finite(scan_stage1(stage1).all_finite);
      base::set_stage(progress, modulator_stage, stage2.factor * stage1.size());
      result = core::modulate_channel(stage2, stage1, i, window.count, window.lead, track.carry,
                                      progress);
      base::release(stage1);
      throw_if_cancelled(progress);
    }
    result.bits =
        trim_channel_bits(window.count, window.lead, std::move(result.bits), stage2.factor);
    results.push_back(std::move(result));
    log(base::tr("Kanal {} von {} fertig in {:.1f} s", "Channel {} of {} done in {:.1f} s", i + 1,
                 total, seconds_since(began)));
  }

  std::vector<ChannelBits> pairs =
      take_end_states(job.gapless_lists, track.carry, std::move(results));
  const std::uint64_t samples_per_channel = stage2.factor * window.count;
  return finish_dsd(job, track, stage2, audio, samples_per_channel, std::move(pairs));
}

TrackResult finish_dsd(const TrackJob& job, const PlannedTrack& track,
                       const core::DsdStage2& stage2, const io::DecodedAudio& audio,
                       std::uint64_t samples_per_channel, std::vector<ChannelBits> channels) {
  const LogSink& log = job.log;
  std::uint64_t resets = 0;
  // Resets are summed over all channels, so that one caution line covers the whole track.
  for (const ChannelBits& channel : channels) resets += channel.resets;
  if (resets > 0) {
    log(base::tr("Achtung: Modulator {}× instabil geworden und zurückgesetzt",
                 "Caution: modulator became unstable {}× and was reset", resets));
  }
  std::vector<std::vector<std::uint8_t>> bits;
  bits.reserve(channels.size());
  // The bits are moved out of the pairs, so the buffers are not copied.
  for (ChannelBits& channel : channels) bits.push_back(std::move(channel.bits));
  channels.clear();

  // Tested before the part file is opened, so a cancelled job creates no output file.
  throw_if_cancelled(job.progress);
  base::set_stage(job.progress, base::tr("Schreiben", "Writing"), 0);

  io::PartFile part = open_part_file(job);
  const io::DsfTagReport report = io::write_dsf(part.target(), stage2.dsd_rate, samples_per_channel,
                                                bits, audio.tags, audio.pictures);
  log_left_out_pictures(audio.pictures, report.left_out_pictures, LeftOutOf::DsfId3Tag, log);
  log_left_out_tags(report.left_out_frames, LeftOutOf::DsfId3Tag, log);
  // Committed only after the file is written and the left-out pictures and tags are logged; any
  // throw before this line leaves the part uncommitted.
  part.commit();

  TrackResult result;
  // Reports the level in dB from the same factor the modulator used, for example 0.75 → about
  // −2.50 dB.
  result.gain_db = 20.0 * std::log10(stage2.gain);
  result.seconds = track.seconds;
  result.elapsed = seconds_since(track.started);
  result.rate = stage2.dsd_rate;
  return result;
}

}  // namespace tessarine::engine
