#include "engine/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "base/pool.h"
#include "base/release.h"
#include "core/ntf.h"
#include "core/quantize.h"
#include "engine/convert_steps.h"
#include "engine/dsd_stage.h"
#include "engine/gapless.h"
#include "engine/input_plan.h"
#include "engine/memory_plan.h"
#include "engine/progress.h"
#include "engine/wav_pipeline.h"
#include "io/cover.h"
#include "io/decode.h"
#include "io/dsf.h"
#include "io/names.h"
#include "io/types.h"
#include "io/write.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Channels = std::vector<std::vector<double>>;

// The gapless album treatment (engine/gapless.h); nothing without the
// setting `gapless` or when the track is to be computed on its own.
std::optional<AlbumTreatment> album_treatment(const TrackJob& job, io::DecodedAudio& audio,
                                              const core::ReconstructionPlan& plan,
                                              const GainMode& gain) {
  if (!job.settings.gapless) return std::nullopt;
  const AlbumOutput output =
      job.settings.format == Format::Dsf ? AlbumOutput::Dsf : AlbumOutput::Pcm;
  const AlbumLevel level =
      gain.kind == GainMode::Kind::Auto ? AlbumLevel::Automatic : AlbumLevel::Fixed;
  return convert_gapless(job, audio, plan, output, level);
}

void add_folder_cover(const fs::path& input, io::DecodedAudio& audio, const LogSink& log) {
  if (!audio.pictures.empty()) return;
  // A bare file name lies in the current folder; the root has no folder.
  const fs::path folder = source_folder(input);
  if (folder.empty()) return;
  std::optional<io::Picture> cover = io::find_folder_cover(folder);
  if (!cover) return;
  log(base::tr("Cover aus dem Ordner übernommen ({} × {})", "Cover taken from the folder ({} × {})",
               cover->width, cover->height));
  audio.pictures.push_back(std::move(*cover));
}

void fill_tags(const fs::path& input, io::DecodedAudio& audio, const LogSink& log) {
  const std::vector<std::string> labels = io::fill_tags_from_names(input, audio.tags);
  if (labels.empty()) return;
  log(base::tr("Fehlende Angaben aus Ordner- und Dateiname ergänzt: {}",
               "Missing tags filled in from folder and file name: {}", fmt::join(labels, ", ")));
}

std::uint32_t output_rate(const Settings& settings, std::uint32_t source_rate, const LogSink& log) {
  if (settings.format == Format::Dsf) {
    const Family family = settings.family == Family::Auto ? Family::F44k1 : settings.family;
    if (settings.family == Family::Auto && source_rate % 44'100 != 0) {
      log(
          base::tr("DSD in der üblichen 44,1er-Familie: die Quelle gehört zur 48er-Familie, "
                   "deren DSD-Raten kaum ein Gerät abspielt",
                   "DSD in the usual 44.1 family: the source belongs to the 48 kHz family, "
                   "whose DSD rates hardly any device plays"));
    }
    return parse_target_rate("16fs", source_rate, family);
  }
  const std::uint32_t rate = parse_target_rate(settings.target, source_rate, settings.family);
  if (settings.format == Format::Flac && rate > io::kFlacMaxRateHz) {
    throw base::Error(base::tr("FLAC geht nur bis 384 kHz; für {} Hz WAV wählen",
                               "FLAC only goes up to 384 kHz; choose WAV for {} Hz", rate));
  }
  return rate;
}

void log_source_line(const Settings& settings, const io::DecodedAudio& audio, double seconds,
                     std::uint32_t rate, const LogSink& log) {
  const std::string bits = audio.bits ? std::to_string(*audio.bits) : "?";
  const bool dsf = settings.format == Format::Dsf;
  const std::string label = dsf ? base::tr("Stufe 1", "stage 1") : base::tr("Ziel", "target");
  log(base::tr("Quelle: {} Hz, {} Bit, {} Kanäle, {:.1f} s → {} {} Hz ({})",
               "Source: {} Hz, {} bit, {} channels, {:.1f} s → {} {} Hz ({})", audio.rate_hz, bits,
               audio.channels.size(), seconds, label, rate, ratio_text(audio.rate_hz, rate)));
}

// The peak over every channel's stage-1 result: one pass per channel on the
// pool, then the largest of them; a value that is not a finite number fails
// the track.
double parallel_peak(const Channels& stage1) {
  const std::vector<Stage1Scan> scans = base::run_per_channel<Stage1Scan>(
      stage1.size(), [&](std::size_t i) { return scan_stage1(stage1[i]); });
  double peak = 0.0;  // each channel's peak is a number (NaN is passed over)
  for (const Stage1Scan& scan : scans) {
    check_stage1_finite(scan.all_finite);
    peak = std::max(peak, scan.peak);
  }
  return peak;
}

std::string quantisation_line(const Settings& settings, bool shaped) {
  const std::string dither = settings.dither ? base::tr("TPDF-Dither", "TPDF dither")
                                             : base::tr("ohne Dither", "no dither");
  const std::string shaping = shaped ? base::tr("Noise Shaping {}. Ordnung",
                                                "noise shaping of order {}", kNoiseShapingOrder)
                                     : base::tr("ohne Noise Shaping", "no noise shaping");
  return base::tr("Quantisierung: {} Bit, {}, {}", "Quantisation: {} bit, {}, {}", settings.bits,
                  dither, shaping);
}

// The noise-shaping filter for the output rate, when the settings ask for one.
std::optional<core::Ntf> shaping_filter(const Settings& settings, std::uint32_t rate) {
  if (rate < kNoiseShapingMinRateHz || !settings.noise_shaping) return std::nullopt;
  return core::design_ntf(kNoiseShapingOrder, kNoiseShapingBandEdgeHz / rate, kNoiseShapingHinf);
}

core::Dither dither_of(const Settings& settings) {
  return settings.dither ? core::Dither::Triangular : core::Dither::Off;
}

void log_clipped(std::uint64_t clipped, const LogSink& log) {
  if (clipped == 0) return;
  log(base::tr("Achtung: {} Samples begrenzt (übersteuert)", "Caution: {} samples clipped",
               clipped));
}

// Quantising for FLAC: one pool task per channel, whatever the memory plan
// chose; each stage-1 list is freed as soon as its integers exist.
std::vector<std::vector<std::int32_t>> quantise(Channels& stage1, const Settings& settings,
                                                std::uint32_t rate, double gain,
                                                const LogSink& log) {
  const std::optional<core::Ntf> ntf = shaping_filter(settings, rate);
  log(quantisation_line(settings, ntf.has_value()));
  const core::Dither dither = dither_of(settings);
  const core::Ntf* shaping = ntf ? &*ntf : nullptr;
  std::vector<core::QuantizedChannel> quantised =
      base::run_per_channel<core::QuantizedChannel>(stage1.size(), [&](std::size_t i) {
        core::QuantizedChannel q = core::quantize_channel(stage1[i], settings.bits, dither, shaping,
                                                          core::kDitherSeed + i, gain);
        base::release(stage1[i]);
        return q;
      });
  std::uint64_t clipped = 0;
  std::vector<std::vector<std::int32_t>> samples;
  samples.reserve(quantised.size());
  for (core::QuantizedChannel& q : quantised) {
    clipped += q.clipped;
    samples.push_back(std::move(q.samples));
  }
  log_clipped(clipped, log);
  return samples;
}

// Quantising and writing for WAV: the quantisers and the writer overlap
// (engine/wav_pipeline.h); the stages and log lines come in the order the
// FLAC route gives them one after the other. WAV carries no tags and no
// pictures.
void quantise_and_write_wav_output(Channels& stage1, const TrackJob& job, const Settings& settings,
                                   std::uint32_t rate, double gain, base::Progress& progress,
                                   const LogSink& log) {
  const std::optional<core::Ntf> ntf = shaping_filter(settings, rate);
  log(quantisation_line(settings, ntf.has_value()));
  const QuantiserSetup setup{settings.bits, dither_of(settings), ntf ? &*ntf : nullptr, gain};
  io::PartFile part = open_part_file(job);
  const std::uint64_t clipped =
      quantise_and_write_wav(stage1, setup, part.target(), rate, progress);
  log_clipped(clipped, log);
  part.commit();
}

// Writing FLAC: folder, part file, rename.
void write_flac_output(const TrackJob& job, const Settings& settings, std::uint32_t rate,
                       const std::vector<std::vector<std::int32_t>>& samples,
                       const io::DecodedAudio& audio, const LogSink& log) {
  io::PartFile part = open_part_file(job);
  const io::FlacWriteReport report =
      io::write_flac(part.target(), rate, settings.bits, samples, audio.tags, audio.pictures);
  log_left_out_pictures(audio.pictures, report.left_out_pictures, LeftOutOf::FlacFile, log);
  std::vector<std::string> keys;
  for (std::size_t index : report.left_out_tags) keys.push_back(audio.tags[index].key);
  log_left_out_tags(keys, LeftOutOf::FlacFile, log);
  part.commit();
}

TrackResult track_result(double gain, const PlannedTrack& track) {
  const double gain_db = gain == 1.0 ? 0.0 : 20.0 * std::log10(gain);
  return TrackResult{gain_db, track.seconds, seconds_since(track.started), track.stage1_rate_hz};
}

TrackResult convert(const TrackJob& job, SteadyTime started) {
  const Settings& settings = job.settings;
  base::Progress& progress = job.progress;
  const LogSink& log = job.log;
  check_settings(settings);
  PlannedTrack track;
  track.started = started;
  track.gain = parse_gain(settings.gain);
  check_level_finite(track.gain);
  check_not_source(job.source, job.destination);

  if (job.cancel_at_start == CancelAtStart::Clear) {
    progress.cancel.store(false, std::memory_order_relaxed);
  }
  enter_stage(progress, TrackStage::Reading);
  io::DecodedAudio audio = io::decode_audio_file(job.source);
  throw_if_cancelled(progress);
  const bool dsf = settings.format == Format::Dsf;
  // More channels than the output format holds are refused before any work.
  if (dsf) io::check_dsf_channels(audio.channels.size());
  if (settings.format == Format::Flac) io::check_flac_channels(audio.channels.size());

  fill_tags(job.source, audio, log);
  add_folder_cover(job.source, audio, log);

  track.seconds = static_cast<double>(audio.frames()) / audio.rate_hz;
  const std::uint32_t rate = output_rate(settings, audio.rate_hz, log);
  track.stage1_rate_hz = rate;
  if (settings.format == Format::Wav) {
    io::check_wav_layout(rate, settings.bits, audio.channels.size());
  }
  log_source_line(settings, audio, track.seconds, rate, log);

  const core::ReconstructionPlan plan =
      core::plan_reconstruction(audio.rate_hz, rate, filter_transition(settings.filter));
  track.window = OutputWindow{0, core::output_length(audio.frames(), plan), 0, 0};
  std::shared_ptr<core::GaplessCarry> carry;  // for the DSD stage; null outside DSF albums
  if (std::optional<AlbumTreatment> album = album_treatment(job, audio, plan, track.gain)) {
    track.window = album->window;
    track.seconds = album->seconds;
    track.album_peak = album->album_peak;
    carry = album->carry;
    track.carry = carry.get();
  }

  // The plan counts the channels as they are now: with an album's neighbours.
  const MemoryPlan memory = plan_memory(audio.frames(), audio.channels.size(), plan, settings.dsd,
                                        dsf ? OutputKind::Dsf : OutputKind::Pcm, log);
  if (memory.mode == ChannelMode::ChannelWise || memory.mode == ChannelMode::ChannelWiseOnDisk) {
    const std::optional<fs::path> folder =
        memory.mode == ChannelMode::ChannelWiseOnDisk ? memory.folder : std::nullopt;
    return convert_dsd_channelwise(job, track, audio, plan, folder);
  }
  throw_if_cancelled(progress);

  enter_stage(progress, TrackStage::Reconstruction);
  const SteadyTime stage1_started = Clock::now();
  Channels inputs = std::move(audio.channels);
  audio.channels.clear();
  // In the Parallel mode a PCM conversion also spreads each channel's phase
  // pairs over the pool (a stereo track would otherwise keep only two
  // processors busy). The extra cost, two M-point complex buffers per running
  // pair task, fits the PCM need with a wide margin: that need counts the
  // stage-1 results and the quantised integers as held at once, which they
  // never are. A DSF conversion keeps every channel's 16fs stage-1 result until
  // the modulation, so its need is close to its real peak and the pair buffers
  // would overshoot it; it stays with one task per channel.
  const core::PairParallelism pairs = memory.mode == ChannelMode::Parallel && !dsf
                                          ? core::PairParallelism::Pool
                                          : core::PairParallelism::CallingThread;
  Channels stage1 = run_stage1(inputs, plan, track.window, memory.mode, pairs);
  log(base::tr("Stufe 1 fertig in {:.1f} s", "Stage 1 done in {:.1f} s",
               seconds_since(stage1_started)));

  const double measured = parallel_peak(stage1);
  const double peak = track.album_peak ? *track.album_peak : measured;
  if (dsf) return convert_dsd_in_memory(job, track, audio, std::move(stage1), peak);

  const double gain = pcm_gain_factor(track.gain, peak);
  log(base::tr("Spitzenpegel nach Rekonstruktion {:+.2f} dBFS, Verstärkung {:+.2f} dB",
               "Peak after reconstruction {:+.2f} dBFS, gain {:+.2f} dB", 20.0 * std::log10(peak),
               20.0 * std::log10(gain)));
  throw_if_cancelled(progress);

  enter_stage(progress, TrackStage::Quantising);
  if (settings.format == Format::Wav) {
    quantise_and_write_wav_output(stage1, job, settings, rate, gain, progress, log);
    return track_result(gain, track);
  }
  const std::vector<std::vector<std::int32_t>> samples =
      quantise(stage1, settings, rate, gain, log);
  throw_if_cancelled(progress);

  enter_stage(progress, TrackStage::Writing);
  write_flac_output(job, settings, rate, samples, audio, log);

  return track_result(gain, track);
}

}  // namespace

// Every channel's stage-1 range; each input list is freed as soon as its own
// result exists.
std::vector<std::vector<double>> run_stage1(std::vector<std::vector<double>>& inputs,
                                            const core::ReconstructionPlan& plan,
                                            const OutputWindow& window, ChannelMode mode,
                                            core::PairParallelism pairs) {
  const std::uint64_t first = window.start - window.lead;
  const std::uint64_t count = window.count + window.lead + window.tail;
  auto one_channel = [&](std::size_t i) {
    std::vector<double> result = core::reconstruct_range(inputs[i], plan, first, count, pairs);
    base::release(inputs[i]);
    return result;
  };
  if (mode == ChannelMode::Parallel) {
    return base::run_per_channel<std::vector<double>>(inputs.size(), one_channel);
  }
  std::vector<std::vector<double>> results;
  results.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) results.push_back(one_channel(i));
  return results;
}

TrackResult convert_track(const TrackJob& job) {
  const SteadyTime started = Clock::now();
  return with_memory_error([&] { return convert(job, started); });
}

}  // namespace tessarine::engine
