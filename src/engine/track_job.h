// The records of one track conversion, shared by the conversion
// (engine/convert.h) and the stages it hands a track to: the gapless album
// treatment (engine/gapless.h) and the DSD output stage (engine/dsd_stage.h).
//
// `TrackJob` is what a caller asks for: source and destination, settings,
// the progress record and the log sink it lends for the call, what to do with
// a cancel request made before the start, and the gapless lists the album
// treatment reads and fills (the process-wide ones unless the caller brings
// its own, as a test does that must not share them). `PlannedTrack` is what
// the conversion has fixed before its output stage: the level setting, the
// stage-1 window and rate, the album's peak and the modulator carry.
//
// Ownership: a `TrackJob` borrows its progress record and gapless lists; both
// must outlive the call it is handed to. A `PlannedTrack` borrows the carry.
// Thread safety: the records themselves are plain values; the log sink is
// called only from the thread that runs the conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <vector>

#include "base/folder.h"
#include "base/large_array.h"
#include "base/progress.h"
#include "engine/settings.h"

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

// What the conversion does with a cancel request made before it starts.
// `Clear`: forgets it (a fresh conversion of the command-line program). `Keep`:
// honours it at the first test, for a caller that clears the flag itself when
// the job begins and may be asked to stop while it still prepares (the
// server's job worker).
enum class CancelAtStart { Clear, Keep };

class GaplessLists;  // engine/gapless.h

// The lists of the whole process: what a conversion uses unless its job names
// others. Lives for the whole process.
GaplessLists& process_gapless_lists();

struct TrackJob {
  std::filesystem::path source;
  std::filesystem::path destination;
  Settings settings;
  base::Progress& progress;  // stage texts, counters and the cancel flag
  LogSink log;               // every log line of the conversion
  CancelAtStart cancel_at_start = CancelAtStart::Clear;
  GaplessLists& gapless_lists = process_gapless_lists();
  // The folder the destination lies below, when the caller writes into a
  // folder that others can write to as well (the server's output folder, the
  // command line's output folder in /tmp or /dev/shm): the folders from it
  // down to the destination's are then opened and made by descriptor, never
  // through a link that `destination_links` refuses. Unset: the
  // destination's folder is made by path, links followed.
  std::optional<std::filesystem::path> destination_root = std::nullopt;
  // Refuse: no link below the root is followed (the server). FollowOwn: a
  // link there that belongs to the running user or root is followed, and a
  // missing root is made by path, links followed, as the user named it (the
  // command line).
  base::LinksOnTheWay destination_links = base::LinksOnTheWay::Refuse;
};

// Stage-1 samples of a track, one whole-track array per channel.
using Stage1Channels = std::vector<base::LargeArray<double>>;

struct PlannedTrack {
  GainMode gain;                              // the reading of `Settings::gain`
  OutputWindow window;                        // what stage 1 computes
  std::uint32_t stage1_rate_hz = 0;           // the output rate; for DSF 16 times the base rate
  double seconds = 0.0;                       // the track's own length (TrackResult::seconds)
  std::optional<double> album_peak;           // a gapless album's shared peak (automatic level)
  const core::GaplessCarry* carry = nullptr;  // DSF in a gapless album; else null
  SteadyTime started{};                       // when the conversion began
};

}  // namespace tessarine::engine
