/*
 * Decides whether a track is converted as part of a gapless album, and prepares it for that. The
 * track's folder is listed and sorted, and every track is decoded once, in order, to measure the
 * album: its lengths, the boundaries snapped to the DSF block grid and, for the automatic level, a
 * shared peak taken over each track together with its neighbours' edges. The measurement is cached
 * in GaplessLists under a settings key and the exact path list. convert_gapless then pads the
 * track's channels with samples of its neighbours and derives the stage-1 output window. For DSF
 * it also takes the modulator end states that the previous track left through store_state, and the
 * two lists are guarded by separate mutexes and shared through process_gapless_lists.
 */
#include "engine/gapless.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/assert.h"
#include "base/error.h"
#include "base/messages.h"
#include "base/release.h"
#include "engine/input_plan.h"
#include "engine/path_order.h"
#include "io/decode.h"

namespace tessarine::engine {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Format here means only the sample rate and the channel count; nothing else about the decoded
// audio is compared.
bool same_format(const io::DecodedAudio& audio, std::uint32_t rate_hz, std::size_t channels) {
  return audio.rate_hz == rate_hz && audio.channels.size() == channels;
}

// Drops the oldest entries until one more fits within the list size.
template <class Entry>
void make_room(std::vector<Entry>& entries) {
  while (entries.size() >= kGaplessListSize) entries.erase(entries.begin());
}

// ---- Messages ---------------------------------------------------------------

std::string only_one_track_line() {
  return base::tr("Album am Stück: nur ein Stück im Ordner, normal gerechnet",
                  "Gapless album: only one track in the folder, computed normally");
}

std::string other_format_line() {
  return base::tr("Album am Stück: Stücke mit unterschiedlichem Format im Ordner, normal gerechnet",
                  "Gapless album: tracks of different formats in the folder, computed normally");
}

std::string missing_state_line() {
  return base::tr(
      "Album am Stück: das vorherige Stück wurde nicht direkt davor gerechnet, Übergang nur "
      "angenähert",
      "Gapless album: the previous track was not computed right before this one, the "
      "transition is only approximated");
}

// The shared peak is shown in dBFS as 20·log10(peak), so a peak of 0.5 prints as -6.02 dBFS.
std::string measured_line(std::size_t tracks, double seconds, std::optional<double> peak) {
  std::string suffix;
  if (peak) {
    suffix = base::tr(", gemeinsamer Spitzenpegel {:+.2f} dBFS", ", shared peak {:+.2f} dBFS",
                      20.0 * std::log10(*peak));
  }
  return base::tr("Album am Stück: {} Stücke vermessen in {:.1f} s{}",
                  "Gapless album: {} tracks measured in {:.1f} s{}", tracks, seconds, suffix);
}

// Delay and extension are source samples, converted to milliseconds at the source rate: 441
// samples at 44100 Hz print as 10.0 ms. The track number is shown 1-based.
std::string track_line(const TrackSpan& span, std::uint32_t rate_hz) {
  const auto ms = [&](std::uint64_t samples) {
    return static_cast<double>(samples) * 1000.0 / static_cast<double>(rate_hz);
  };
  std::string starts;
  if (span.delay != 0) {
    starts = base::tr(", beginnt {:.1f} ms später", ", starts {:.1f} ms later", ms(span.delay));
  }
  std::string ends;
  if (span.extension != 0) {
    ends = base::tr(", endet {:.1f} ms später (ganzer DSF-Block)",
                    ", ends {:.1f} ms later (whole DSF block)", ms(span.extension));
  }
  return base::tr("Album am Stück: Stück {} von {}, Ränder mit den Nachbarstücken gerechnet{}{}",
                  "Gapless album: track {} of {}, edges computed with the neighbouring tracks{}{}",
                  span.index + 1, span.tracks, starts, ends);
}

// ---- Measurement helpers ----------------------------------------------------

// The last `count` samples of `channel` (all of it when shorter).
std::span<const double> last_samples(const std::vector<double>& channel, std::uint64_t count) {
  // The min keeps span::last from being asked for more samples than the channel holds, which would
  // be undefined.
  const std::uint64_t n = std::min<std::uint64_t>(count, channel.size());
  return std::span<const double>(channel).last(n);
}

// The first `count` samples of `channel` (all of it when shorter).
std::span<const double> first_samples(const std::vector<double>& channel, std::uint64_t count) {
  const std::uint64_t n = std::min<std::uint64_t>(count, channel.size());
  return std::span<const double>(channel).first(n);
}

// The stage-1 peak of track `current`'s channel `c` with the neighbours' edges.
double edged_peak(const io::DecodedAudio* previous, const io::DecodedAudio& current,
                  const io::DecodedAudio* next, std::size_t c, std::uint64_t edge,
                  const core::ReconstructionPlan& plan, base::Progress& progress) {
  // Builds a full copy of the channel with up to `edge` samples of each neighbour around it, so
  // the measured peak includes what reconstruction produces across the joins and not just inside
  // the track.
  std::vector<double> list;
  const std::span<const double> before =
      previous ? last_samples(previous->channels[c], edge) : std::span<const double>();
  const std::span<const double> after =
      next ? first_samples(next->channels[c], edge) : std::span<const double>();
  list.reserve(before.size() + current.channels[c].size() + after.size());
  list.insert(list.end(), before.begin(), before.end());
  list.insert(list.end(), current.channels[c].begin(), current.channels[c].end());
  list.insert(list.end(), after.begin(), after.end());
  const double peak = core::reconstruct_peak(list, plan, &progress.cancel);
  // A cancelled pass delivered only part of the samples: its peak is useless.
  if (progress.cancelled()) throw base::Cancelled();
  return peak;
}

// True when the fresh decodes agree with the measurement: the album's format
// and the lengths of the track and its neighbours. A cached measurement of
// files that changed since would otherwise give a window outside the
// extended track or index channels the neighbour does not have.
bool matches_measure(const AlbumMeasure& measure, std::uint64_t index,
                     const io::DecodedAudio& audio, const io::DecodedAudio* previous,
                     const io::DecodedAudio* next) {
  // A track fits when it has the album's rate and channel count and exactly the frame count
  // measured for its position.
  const auto fits = [&](const io::DecodedAudio& track, std::uint64_t i) {
    return same_format(track, measure.rate_hz, measure.channels) &&
           track.frames() == measure.lengths[i];
  };
  if (!fits(audio, index)) return false;
  // index - 1 and index + 1 stay inside `lengths` only because the caller passes a neighbour just
  // when the span says one exists.
  if (previous && !fits(*previous, index - 1)) return false;
  if (next && !fits(*next, index + 1)) return false;
  return true;
}

// The track's channels with `pre` samples of the previous track before them
// and `post` samples of the next track after them.
void extend_channels(io::DecodedAudio& audio, const io::DecodedAudio* previous,
                     const io::DecodedAudio* next, const TrackEdges& edges) {
  // Each channel becomes pre + own + post samples. `own` is given to base::release as soon as it
  // is copied, before the next track's samples are appended. A missing neighbour adds nothing,
  // whatever `edges` holds.
  for (std::size_t c = 0; c < audio.channels.size(); ++c) {
    std::vector<double>& own = audio.channels[c];
    std::vector<double> extended;
    extended.reserve(edges.pre + own.size() + edges.post);
    if (previous) {
      const std::span<const double> before = last_samples(previous->channels[c], edges.pre);
      extended.insert(extended.end(), before.begin(), before.end());
    }
    extended.insert(extended.end(), own.begin(), own.end());
    base::release(own);
    if (next) {
      const std::span<const double> after = first_samples(next->channels[c], edges.post);
      extended.insert(extended.end(), after.begin(), after.end());
    }
    own = std::move(extended);
  }
}

// The last component of a path as bytes ("" for an empty path).
std::string last_component(const fs::path& path) {
  // Yields the file name as bytes, so the input can be matched against listing entries however its
  // folder part was written.
  const std::vector<std::string> components = path_components(path);
  return components.empty() ? std::string() : components.back();
}

}  // namespace

// ---- Boundary and window arithmetic -----------------------------------------

std::uint64_t neighbour_edge(std::uint32_t source_rate_hz) {
  // The neighbour edge is a fixed number of seconds expressed in source samples:
  // kNeighbourEdgeSeconds times the rate.
  return kNeighbourEdgeSeconds * source_rate_hz;
}

std::uint64_t album_margin(const core::ReconstructionPlan& plan) {
  base::ensure(plan.up > 0, "album margin: up must be positive");
  // Converts the stage-1 margin back to source samples, rounded up, plus one. A margin of 1000
  // stage-1 samples with up 160 and down 147 gives (147000 + 159) / 160 = 919, then 920.
  return (kMarginStage1Samples * plan.down + plan.up - 1) / plan.up + 1;
}

std::optional<std::uint64_t> dsf_block_grid(const core::ReconstructionPlan& plan,
                                            std::uint64_t factor) {
  if (plan.down == 0) return std::nullopt;
  // up·factor DSD bits come out of every `down` source samples. A grid exists only when that is a
  // whole number of bits per source sample that divides kDsfBlockBits evenly. For example, up 16,
  // down 1 and factor 4 give 64 bits per sample, while up 147, down 10 and factor 4 give 588 bits
  // per 10 samples, which is not whole, so there is no grid.
  const std::uint64_t bits = plan.up * factor;
  if (bits < plan.down || bits % plan.down != 0) return std::nullopt;
  const std::uint64_t per_sample = bits / plan.down;  // DSD bits per source sample
  const std::uint64_t grid = kDsfBlockBits / per_sample;
  if (grid * per_sample != kDsfBlockBits) return std::nullopt;
  return grid;
}

std::vector<std::uint64_t> album_ends(std::span<const std::uint64_t> lengths,
                                      std::optional<std::uint64_t> grid) {
  // Boundaries are cumulative source-sample ends. With a grid, each boundary but the last is
  // rounded up to the next grid line: lengths 1000 and 2000 with grid 512 give ends 1024 and 3000.
  // The album's total end is never moved.
  std::vector<std::uint64_t> ends;
  ends.reserve(lengths.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    sum += lengths[i];
    std::uint64_t end = sum;
    if (grid && *grid > 0 && i + 1 < lengths.size()) {
      const std::uint64_t line = (sum + *grid - 1) / *grid * *grid;
      // A next track too short to reach the grid line keeps the boundary.
      if (lengths[i + 1] + sum > line) end = line;
    }
    ends.push_back(end);
  }
  return ends;
}

TrackSpan track_span(std::span<const std::uint64_t> lengths, std::span<const std::uint64_t> ends,
                     std::uint64_t index) {
  base::ensure(lengths.size() == ends.size() && index < lengths.size(),
               "track span: index outside the album");
  TrackSpan span;
  span.index = index;
  span.tracks = lengths.size();
  // raw_start is the sum of all earlier lengths. delay counts this track's samples that the
  // previous boundary hands to the previous track's output. extension counts the next track's
  // samples that this track's output gains. Tracing ends 1024 and 3000 gives track 0 an extension
  // of 24 and track 1 a delay of 24. The ensure guards against length + extension − delay going
  // negative.
  for (std::uint64_t i = 0; i < index; ++i) span.raw_start += lengths[i];
  span.length = lengths[index];
  const std::uint64_t raw_end = span.raw_start + span.length;
  if (index > 0) {
    base::ensure(ends[index - 1] >= span.raw_start, "track span: boundary before the track");
    span.delay = ends[index - 1] - span.raw_start;
  }
  base::ensure(ends[index] >= raw_end, "track span: boundary inside the track");
  span.extension = ends[index] - raw_end;
  base::ensure(span.length + span.extension >= span.delay, "track span: negative length");
  return span;
}

TrackEdges track_edges(const TrackSpan& span, std::uint64_t previous_length,
                       std::uint64_t next_length, std::uint64_t edge, std::uint64_t margin,
                       const core::ReconstructionPlan& plan) {
  base::ensure(plan.down > 0, "track edges: down must be positive");
  const std::uint64_t down = plan.down;
  TrackEdges edges;
  if (span.has_previous()) {
    const std::uint64_t d = span.delay;
    // Rounds edge + delay + margin up to a multiple of `down`, then clamps to the previous track's
    // length and rounds down again, so that delay + pre stays a multiple of down. With down 10,
    // delay 0, and 89120 samples wanted but only 50003 available, pre becomes 50000.
    const std::uint64_t wanted = (edge + d + margin + down - 1) / down * down - d;
    const std::uint64_t b = std::min(previous_length, wanted);
    const std::uint64_t aligned = (d + b) / down * down;
    // d + pre must be a multiple of down; a delay exists only on a DSF grid,
    // where down is 1, so `aligned` never falls below d in practice.
    edges.pre = aligned >= d ? aligned - d : 0;
  }
  // post covers the extension, which belongs to this track's output, plus one edge of context,
  // limited to what the next track has.
  if (span.has_next()) edges.post = std::min(next_length, edge + span.extension);
  return edges;
}

OutputWindow album_window(const TrackSpan& span, const TrackEdges& edges,
                          std::uint64_t extended_frames, const core::ReconstructionPlan& plan,
                          AlbumOutput output) {
  base::ensure(plan.down > 0, "album window: down must be positive");
  OutputWindow window;
  // Because delay + pre is a multiple of down, start is a whole stage-1 position. With delay 24,
  // pre 1000, up 16 and down 1, start is 16384. count is the track's own length at the stage-1
  // rate.
  window.start = (span.delay + edges.pre) * plan.up / plan.down;
  window.count = span.own_length() * plan.up / plan.down;
  if (output != AlbumOutput::Dsf) return window;
  if (span.has_next()) {
    const std::uint64_t total = extended_frames * plan.up / plan.down;
    const std::uint64_t used = window.start + window.count;
    // For DSF with a next track, tail is the stage-1 data after the window, up to kTailLimit.
    window.tail = std::min(total > used ? total - used : 0, kTailLimit);
  }
  // lead is rounded down to a multiple of 8, so lead·factor is whole bytes for any factor, as
  // trim_channel_bits requires.
  if (span.has_previous()) window.lead = std::min(window.start, kLeadLimit) / 8 * 8;
  return window;
}

// ---- Keys and lists ---------------------------------------------------------

std::string album_key(const fs::path& folder, const Settings& settings, AlbumLevel level) {
  // A measurement is shared by any settings that agree on these fields and on whether the level is
  // automatic.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", folder.string(), variant_name(settings.format),
                     settings.dsd, settings.target, variant_name(settings.family),
                     variant_name(settings.filter),
                     level == AlbumLevel::Automatic ? "true" : "false");
}

std::string carry_key(const fs::path& folder, const Settings& settings) {
  // Adds gain, dsd_order and dsd_hinf to the album fields, so an end state is handed on only to a
  // run that agrees on all of them.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", folder.string(), variant_name(settings.format),
                     settings.dsd, settings.target, variant_name(settings.family),
                     variant_name(settings.filter), settings.gain, settings.dsd_order,
                     settings.dsd_hinf);
}

// A function-local static, initialised once on first call even under concurrent callers, and
// shared by every job that uses it.
GaplessLists& process_gapless_lists() {
  static GaplessLists lists;
  return lists;
}

std::shared_ptr<const AlbumMeasure> GaplessLists::find_album_measure(
    const std::string& key, std::span<const fs::path> paths) const {
  const std::lock_guard lock(album_mutex_);
  for (const AlbumEntry& entry : albums_) {
    if (entry.key == key &&
        std::equal(entry.measure->track_paths.begin(), entry.measure->track_paths.end(),
                   paths.begin(), paths.end())) {
      return entry.measure;
    }
  }
  return nullptr;
}

// make_room first drops the oldest entries, so the list never exceeds kGaplessListSize after the
// push. An entry with an equal key is not replaced, and find returns the earlier one.
void GaplessLists::add_album_measure(std::string key, std::shared_ptr<const AlbumMeasure> measure) {
  const std::lock_guard lock(album_mutex_);
  make_room(albums_);
  albums_.push_back(AlbumEntry{std::move(key), std::move(measure)});
}

// Matches by pointer identity, so only this exact measurement goes, never a newer one stored under
// the same key.
void GaplessLists::drop_album_measure(const std::shared_ptr<const AlbumMeasure>& measure) {
  const std::lock_guard lock(album_mutex_);
  std::erase_if(albums_, [&](const AlbumEntry& entry) { return entry.measure == measure; });
}

std::size_t GaplessLists::album_cache_size() const {
  const std::lock_guard lock(album_mutex_);
  return albums_.size();
}

std::size_t GaplessLists::carried_states_size() const {
  const std::lock_guard lock(states_mutex_);
  return states_.size();
}

// ---- The album ----------------------------------------------------------------

// Failed reads in a row after which a listing is given up.
constexpr int kUnreadableEntriesInARow = 16;

std::vector<fs::path> album_tracks(const fs::path& folder) {
  // readdir(3) itself, not std::filesystem: its iterator ends at the first
  // entry that cannot be read, while the listing goes on past it here.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  // The message comes from the errno that opendir left. closedir runs through the unique_ptr on
  // every exit.
  if (!listing) throw base::Error(std::system_category().message(errno));
  std::vector<fs::path> tracks;
  int failures_in_a_row = 0;
  for (;;) {
    // errno is cleared before each readdir because a null return means either the end of the
    // listing (errno still 0) or a failed read.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) break;  // the end of the listing
      // An entry that cannot be read is skipped; a read that keeps failing
      // ends the listing.
      if (++failures_in_a_row == kUnreadableEntriesInARow) break;
      continue;
    }
    // Any successful read resets the count, so only 16 failures in a row end the listing.
    failures_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    if (is_hidden_name(path.filename())) continue;
    std::error_code status_error;
    // fs::status follows symbolic links, so a link to a regular audio file is listed. Entries
    // whose status cannot be read are skipped. The order is whatever readdir gives; the caller
    // sorts.
    const fs::file_status status = fs::status(path, status_error);
    if (status_error || !fs::is_regular_file(status)) continue;
    if (!has_extension(path, kPlanAudioExtensions)) continue;
    tracks.push_back(path);
  }
  return tracks;
}

std::shared_ptr<const AlbumMeasure> measure_album(std::span<const fs::path> paths,
                                                  std::uint32_t rate_hz, std::size_t channels,
                                                  const core::ReconstructionPlan& plan,
                                                  std::optional<std::uint64_t> grid,
                                                  AlbumLevel level, base::Progress& progress,
                                                  const LogSink& log) {
  const Clock::time_point started = Clock::now();
  const std::size_t n = paths.size();
  const std::uint64_t edge = neighbour_edge(rate_hz);
  auto measure = std::make_shared<AlbumMeasure>();
  measure->track_paths.assign(paths.begin(), paths.end());
  measure->lengths.reserve(n);
  measure->rate_hz = rate_hz;
  measure->channels = channels;
  double peak = 0.0;

  std::optional<io::DecodedAudio> previous;
  std::optional<io::DecodedAudio> current;
  std::optional<io::DecodedAudio> next;
  // At most three decoded tracks are held at once: the previous, the current and the next.
  if (n > 0) current = io::decode_audio_file(paths[0]);
  for (std::size_t i = 0; i < n; ++i) {
    if (progress.cancelled()) throw base::Cancelled();
    base::set_stage(progress,
                    base::tr("Album vermessen: Stück {} von {}",
                             "Measuring the album: track {} of {}", i + 1, n),
                    0);
    next.reset();
    if (i + 1 < n) next = io::decode_audio_file(paths[i + 1]);
    // A single track of another format, including the next one, ends the measurement with a logged
    // line and null, so the caller converts normally.
    if (!same_format(*current, rate_hz, channels) ||
        (next && !same_format(*next, rate_hz, channels))) {
      log(other_format_line());
      return nullptr;
    }
    measure->lengths.push_back(current->frames());
    if (level == AlbumLevel::Automatic) {
      const io::DecodedAudio* before = previous ? &*previous : nullptr;
      const io::DecodedAudio* after = next ? &*next : nullptr;
      for (std::size_t c = 0; c < channels; ++c) {
        // reconstruct_peak passes NaN over, so the channel's peak is a number.
        peak = std::max(peak, edged_peak(before, *current, after, c, edge, plan, progress));
      }
    }
    // Rotates the window so that each file is decoded exactly once: previous takes current,
    // current takes next, and next is left empty.
    previous = std::move(current);
    current = std::exchange(next, std::nullopt);
  }
  // For a fixed level, album_peak stays empty and measured_line prints no peak.
  if (level == AlbumLevel::Automatic) measure->album_peak = peak;
  measure->ends = album_ends(measure->lengths, grid);
  log(measured_line(n, seconds_since(started), measure->album_peak));
  return measure;
}

std::optional<AlbumTreatment> convert_gapless(const TrackJob& job, io::DecodedAudio& audio,
                                              const core::ReconstructionPlan& plan,
                                              AlbumOutput output, AlbumLevel level) {
  const fs::path& input = job.source;
  const Settings& settings = job.settings;
  const LogSink& log = job.log;
  GaplessLists& lists = job.gapless_lists;
  // A bare file name lies in the current folder; the root has no folder.
  const fs::path folder = source_folder(input);
  if (folder.empty()) return std::nullopt;
  std::vector<fs::path> paths = album_tracks(folder);
  if (paths.empty()) return std::nullopt;
  // Sorting with path_less gives each track the same index whatever order the folder listing
  // returned.
  std::sort(paths.begin(), paths.end(), path_less);

  const std::string name = last_component(input);
  const auto found = std::find_if(paths.begin(), paths.end(),
                                  [&](const fs::path& p) { return last_component(p) == name; });
  if (found == paths.end()) return std::nullopt;
  const auto index = static_cast<std::uint64_t>(found - paths.begin());
  // The lonely-track line is logged only after the input was found in the listing.
  if (paths.size() == 1) {
    log(only_one_track_line());
    return std::nullopt;
  }

  const std::string key = album_key(folder, settings, level);
  const std::optional<std::uint64_t> grid =
      output == AlbumOutput::Dsf ? dsf_block_grid(plan, settings.dsd / 16) : std::nullopt;
  // The current track's rate and channel count become the format that every album track must
  // share.
  const std::uint32_t rate_hz = audio.rate_hz;
  const std::size_t channels = audio.channels.size();

  // A cached measurement that no longer fits the files is measured again
  // once; a fresh one that does not fit means the files changed meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<const AlbumMeasure> measure = lists.find_album_measure(key, paths);
    const bool cached = measure != nullptr;
    if (!measure) {
      // A fresh measurement is stored before it is checked. If it does not fit, it is dropped
      // right away.
      measure = measure_album(paths, rate_hz, channels, plan, grid, level, job.progress, log);
      if (!measure) return std::nullopt;
      lists.add_album_measure(key, measure);
    }

    const TrackSpan span = track_span(measure->lengths, measure->ends, index);
    std::optional<io::DecodedAudio> previous;
    std::optional<io::DecodedAudio> next;
    // Neighbours are decoded again here even when the measurement came from the cache.
    if (span.has_previous()) previous = io::decode_audio_file(paths[index - 1]);
    if (span.has_next()) next = io::decode_audio_file(paths[index + 1]);
    const io::DecodedAudio* before = previous ? &*previous : nullptr;
    const io::DecodedAudio* after = next ? &*next : nullptr;

    if (!matches_measure(*measure, index, audio, before, after)) {
      lists.drop_album_measure(measure);
      if (cached) continue;
      return std::nullopt;
    }

    const TrackEdges edges =
        track_edges(span, before ? before->frames() : 0, after ? after->frames() : 0,
                    neighbour_edge(rate_hz), album_margin(plan), plan);
    // After extension, audio.frames() is the extended length that album_window needs. The
    // neighbours are freed right away.
    extend_channels(audio, before, after, edges);
    previous.reset();
    next.reset();

    AlbumTreatment treatment;
    treatment.album_peak = measure->album_peak;
    treatment.window = album_window(span, edges, audio.frames(), plan, output);
    if (output == AlbumOutput::Dsf) {
      // take_state removes the previous track's end state from the list, so it can be used only
      // once.
      treatment.carry = std::make_shared<core::GaplessCarry>(
          lists.take_state(folder, settings, index, channels,
                           span.has_next() ? NextTrack::Present : NextTrack::Absent, log));
    }
    log(track_line(span, rate_hz));
    // Counts the track's own length in seconds at the source rate, without the neighbours'
    // padding.
    treatment.seconds = static_cast<double>(span.own_length()) / static_cast<double>(rate_hz);
    return treatment;
  }
  // Reached only when a cached and then a fresh measurement both failed to fit the files.
  return std::nullopt;
}

// ---- Modulator states across tracks ----------------------------------------

core::GaplessCarry GaplessLists::take_state(const fs::path& folder, const Settings& settings,
                                            std::uint64_t index, std::size_t channels,
                                            NextTrack next, const LogSink& log) {
  core::GaplessCarry carry;
  carry.key = carry_key(folder, settings);
  carry.index = index;
  // Only a track followed by another saves its end state, for that next index.
  carry.save_end = next == NextTrack::Present;
  // The first track has no predecessor, so it gets no state and no missing-state line.
  if (index == 0) return carry;
  {
    const std::lock_guard lock(states_mutex_);
    const auto found = std::find_if(states_.begin(), states_.end(), [&](const CarriedState& e) {
      // The state must come from the same key, from exactly the preceding index, and have one
      // entry per channel. It is moved out and erased under the lock.
      return e.key == carry.key && e.index == index - 1 && e.states.size() == channels;
    });
    if (found != states_.end()) {
      carry.states = std::move(found->states);
      states_.erase(found);
    }
  }
  if (!carry.states) log(missing_state_line());
  return carry;
}

void GaplessLists::store_state(const core::GaplessCarry& carry,
                               std::span<core::ChannelDsd> results) {
  if (!carry.save_end) return;
  // Nothing is stored unless every channel produced an end state, so a partial set never reaches
  // the next track.
  const bool complete = std::all_of(results.begin(), results.end(), [](const core::ChannelDsd& r) {
    return r.end_state.has_value();
  });
  if (!complete) return;
  CarriedState entry{carry.key, carry.index, {}};
  entry.states.reserve(results.size());
  // Each end state is moved into the entry and cleared from its result.
  for (core::ChannelDsd& result : results) {
    entry.states.push_back(*result.end_state);
    result.end_state.reset();
  }
  const std::lock_guard lock(states_mutex_);
  // An older entry for the same key and index is replaced, never kept beside the new one.
  std::erase_if(
      states_, [&](const CarriedState& e) { return e.key == entry.key && e.index == entry.index; });
  make_room(states_);
  states_.push_back(std::move(entry));
}

}  // namespace tessarine::engine
