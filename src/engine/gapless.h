// Gapless albums: every track of a folder converted as a piece of one album.
//
// With the setting `gapless`, `convert_track` hands each decoded track to
// `convert_gapless`, which
//   1. measures the album once (every track decoded; with the automatic level
//      each one resampled together with its neighbours' edges for one shared
//      peak) and keeps the measurement in `album_cache`;
//   2. extends the track's channels in place by the end of the previous track
//      and the start of the next one, so that the reconstruction filter sees
//      the album's signal across the joins, and returns the `OutputWindow`
//      that holds only the track's own output samples;
//   3. for DSF, moves the track boundaries onto whole DSF blocks where the
//      rates allow it, and carries each channel's modulator state from the end
//      of one track to the start of the next through `carried_states`.
//
// Units: positions and lengths on the album timeline are source sample frames
// (std::uint64_t); window fields are stage-1 output samples; rates in Hz;
// peaks linear (full scale 1.0).
//
// State: two lists in a `GaplessLists` object, each under its own mutex and
// holding at most 8 entries (the oldest goes first): `album_cache` (album key
// and file list → shared, read-only `AlbumMeasure`) and `carried_states` (end
// states of the last modulated tracks). A conversion uses the lists its job
// names: those of the process (`process_gapless_lists`) unless the caller
// brings its own. Nothing is written to disk. Every function here may be
// called from any thread; the lists' locks are held only for a look-up or a
// replacement, never while decoding or resampling.
//
// Failure: base::Error (the operating system's error when the folder cannot
// be listed; a decoding error of any album track fails the conversion);
// base::Cancelled when the cancel flag is seen during the measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "core/dsd.h"
#include "core/reconstruct.h"
#include "engine/settings.h"
#include "engine/track_job.h"
#include "io/types.h"

namespace tessarine::engine {

// ---- Constants ----------------------------------------------------------------

// The neighbour edge: seconds of each neighbour's source samples added
// around a track.
inline constexpr std::uint64_t kNeighbourEdgeSeconds = 2;
// Stage-1 samples behind the margin added before a track.
inline constexpr std::uint64_t kMarginStage1Samples = 8'192;
// One DSF block per channel, in DSD bits (4 096 bytes).
inline constexpr std::uint64_t kDsfBlockBits = 32'768;
// Run-in before a DSD track's own stage-1 samples (a multiple of 8).
inline constexpr std::uint64_t kLeadLimit = 8'192;
// Run-out after a DSD track's own stage-1 samples.
inline constexpr std::uint64_t kTailLimit = 128;
// Entries of `album_cache` and of `carried_states`, each.
inline constexpr std::size_t kGaplessListSize = 8;

// ---- Records ------------------------------------------------------------------

// Whether the output is DSF (boundary grid, run-in and run-out, carry) or PCM.
enum class AlbumOutput { Pcm, Dsf };
// Whether the level is automatic (a shared album peak is measured) or fixed.
enum class AlbumLevel { Fixed, Automatic };
// Whether a track has a following track in its album.
enum class NextTrack { Absent, Present };

// One album's measurement; shared read-only once made.
struct AlbumMeasure {
  std::optional<double> album_peak;                // only with the automatic level
  std::vector<std::filesystem::path> track_paths;  // the audio files in path order
  std::vector<std::uint64_t> lengths;              // frames of each track
  std::vector<std::uint64_t> ends;                 // end of each track on the album timeline
  std::uint32_t rate_hz = 0;                       // the album's source rate
  std::size_t channels = 0;                        // the album's channel count
};

// One entry of `carried_states`: the end states of track `index` of an album.
struct CarriedState {
  std::string key;
  std::uint64_t index = 0;
  std::vector<core::ModulatorState> states;  // one per channel
};

// ---- Boundary and window arithmetic (pure) --------------------------------

// Source samples of each neighbour added around a track (2 seconds).
std::uint64_t neighbour_edge(std::uint32_t source_rate_hz);

// The margin before a track: ⌈8192 · down / up⌉ + 1 source samples, the
// source behind 8192 stage-1 samples plus one.
std::uint64_t album_margin(const core::ReconstructionPlan& plan);

// The DSF block grid in source samples: present when the DSD bits per source
// sample (up · factor / down) are whole and divide the 32 768 bits of a block;
// the grid is then 32 768 divided by them.
std::optional<std::uint64_t> dsf_block_grid(const core::ReconstructionPlan& plan,
                                            std::uint64_t factor);

// Track ends on the album timeline: the running sum of `lengths`, each
// boundary but the last moved up to the next multiple of `grid` when the
// following track reaches past that line. The running sum is never rounded.
std::vector<std::uint64_t> album_ends(std::span<const std::uint64_t> lengths,
                                      std::optional<std::uint64_t> grid);

// Track `index`'s own part of the album, in source samples.
struct TrackSpan {
  std::uint64_t index = 0;
  std::uint64_t tracks = 0;     // of the album
  std::uint64_t raw_start = 0;  // the sum of the earlier tracks' lengths
  std::uint64_t length = 0;     // lengths[index]
  std::uint64_t delay = 0;      // own output begins this much after raw_start
  std::uint64_t extension = 0;  // own output reaches this far into the next track
  std::uint64_t own_length() const { return length + extension - delay; }
  bool has_previous() const { return index > 0; }
  bool has_next() const { return index + 1 < tracks; }
  bool operator==(const TrackSpan&) const = default;
};

// Asserts equal, non-empty lists and an index inside them.
TrackSpan track_span(std::span<const std::uint64_t> lengths, std::span<const std::uint64_t> ends,
                     std::uint64_t index);

// Samples of the neighbours around the track: `pre` from the end of the
// previous track (so that delay + pre is a multiple of `down`), `post` from
// the start of the next one. 0 without that neighbour.
struct TrackEdges {
  std::uint64_t pre = 0;
  std::uint64_t post = 0;
  bool operator==(const TrackEdges&) const = default;
};

TrackEdges track_edges(const TrackSpan& span, std::uint64_t previous_length,
                       std::uint64_t next_length, std::uint64_t edge, std::uint64_t margin,
                       const core::ReconstructionPlan& plan);

// The stage-1 window of the extended track (`extended_frames` = pre + length
// + post). For DSF, `lead` (≤ 8192, a multiple of 8) with a previous track
// and `tail` (≤ 128) with a next one; PCM has neither.
OutputWindow album_window(const TrackSpan& span, const TrackEdges& edges,
                          std::uint64_t extended_frames, const core::ReconstructionPlan& plan,
                          AlbumOutput output);

// ---- Keys and lists -----------------------------------------------------------

// Key of `album_cache`: folder, format, dsd, target, family, filter, level.
std::string album_key(const std::filesystem::path& folder, const Settings& settings,
                      AlbumLevel level);

// Key of `carried_states`: folder, format, dsd, target, family, filter, gain,
// dsd_order, dsd_hinf.
std::string carry_key(const std::filesystem::path& folder, const Settings& settings);

// The album measurements and the carried modulator states that conversions
// share. A fresh object holds nothing. Thread-safe; not copyable.
class GaplessLists {
 public:
  GaplessLists() = default;
  GaplessLists(const GaplessLists&) = delete;
  GaplessLists& operator=(const GaplessLists&) = delete;

  // The measurement stored under `key` for exactly these paths, or null.
  std::shared_ptr<const AlbumMeasure> find_album_measure(
      const std::string& key, std::span<const std::filesystem::path> paths) const;

  // Appends an entry, first dropping the oldest when the list is full.
  void add_album_measure(std::string key, std::shared_ptr<const AlbumMeasure> measure);

  // Removes the entry that holds exactly this measurement (if still there).
  void drop_album_measure(const std::shared_ptr<const AlbumMeasure>& measure);

  // The carry of track `index`: the end states of track index − 1 when they
  // are in `carried_states` with as many states as `channels` (removed from
  // the list); else none, with the previous-state-missing line for index > 0.
  core::GaplessCarry take_state(const std::filesystem::path& folder, const Settings& settings,
                                std::uint64_t index, std::size_t channels, NextTrack next,
                                const LogSink& log);

  // Keeps the channels' end states (moved out of `results`) under the carry's
  // key and index when `save_end` is set and every channel has one, replacing
  // an earlier entry of that key and index. Otherwise stores nothing.
  void store_state(const core::GaplessCarry& carry, std::span<core::ChannelDsd> results);

  // Entries now in the lists (for observers and tests).
  std::size_t album_cache_size() const;
  std::size_t carried_states_size() const;

 private:
  struct AlbumEntry {
    std::string key;
    std::shared_ptr<const AlbumMeasure> measure;
  };

  mutable std::mutex album_mutex_;
  std::vector<AlbumEntry> albums_;  // oldest first
  mutable std::mutex states_mutex_;
  std::vector<CarriedState> states_;  // oldest first
};

// ---- The album --------------------------------------------------------------

// The audio files of a folder in listing order: readable entries that are
// regular files (links followed), with an audio extension (flac, wav, aif,
// aiff, m4a; ASCII case-insensitive), whose name does not begin with "." (a
// name that is not valid UTF-8 is not tested for the dot). Throws base::Error
// with the operating system's message when the folder cannot be listed.
std::vector<std::filesystem::path> album_tracks(const std::filesystem::path& folder);

// Decodes and measures the album `paths` (path order) in the format `rate_hz`
// / `channels` of the current track. Null when a track has another rate or
// channel count (after logging the other-format line). Logs the measurement
// line; sets the stage "Album vermessen: Stück {} von {}" per track.
std::shared_ptr<const AlbumMeasure> measure_album(std::span<const std::filesystem::path> paths,
                                                  std::uint32_t rate_hz, std::size_t channels,
                                                  const core::ReconstructionPlan& plan,
                                                  std::optional<std::uint64_t> grid,
                                                  AlbumLevel level, base::Progress& progress,
                                                  const LogSink& log);

// What the gapless album treatment returns for a track it treats.
struct AlbumTreatment {
  std::optional<double> album_peak;  // with the automatic level
  OutputWindow window;
  std::shared_ptr<core::GaplessCarry> carry;  // DSD only; null for PCM
  double seconds = 0.0;
};

// The album treatment of the job's source (see the file comment), measured
// and carried through the job's gapless lists. `audio` is the decoded track;
// its channels are replaced by the extended ones when the track is treated.
// DSF output (`output`) puts the boundaries on the block grid of the job's
// `dsd` setting. Returns nothing when the track is to be computed on its own:
// no folder, no audio file or the source not among them, one track only,
// tracks of different formats.
std::optional<AlbumTreatment> convert_gapless(const TrackJob& job, io::DecodedAudio& audio,
                                              const core::ReconstructionPlan& plan,
                                              AlbumOutput output, AlbumLevel level);

}  // namespace tessarine::engine
