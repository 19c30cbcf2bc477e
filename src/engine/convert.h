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
// The job (engine/track_job.h) is borrowed for the call; everything allocated
// is freed before it returns. Log lines go only through the job's log sink,
// never to the terminal; stage texts and the cancel flag through its progress
// record. The cancel flag is cleared after the settings check unless the job
// asks to keep a request made before the start; it is tested after decoding,
// before stage 1, before quantising and before writing, and for WAV, whose
// quantisers and writer overlap (engine/wav_pipeline.h), also while they run.
// A gapless album is measured and carried through the job's gapless lists.
//
// Failure: base::Error (context chain as the layer below made it); a
// cancelled conversion throws base::Cancelled. Running out of memory ends the
// track with an error, not the process (engine/convert_steps.h
// `with_memory_error`). A destination that is the source
// itself (or whose part file would be the source) is refused before anything
// is read. Internal invariant violations (base::InternalError) pass through.
//
// Thread safety: any number of conversions may run at once on different
// threads; per-channel work runs on the shared pool (base/pool.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/large_array.h"
#include "core/reconstruct.h"
#include "engine/memory_plan.h"
#include "engine/track_job.h"

namespace tessarine::engine {

// Noise shaping of PCM output: from this output rate on (8 times 44.1 kHz),
// an error-feedback filter of this order keeps the band up to the edge quiet
// within this bound on the filter's peak gain.
inline constexpr std::uint32_t kNoiseShapingMinRateHz = 352'800;
inline constexpr std::uint64_t kNoiseShapingOrder = 7;
inline constexpr double kNoiseShapingBandEdgeHz = 24'000.0;
inline constexpr double kNoiseShapingHinf = 10.0;

// The stage-1 result of a track: one whole-track array per channel (huge
// pages where the system has them) and the scan of all their values, taken
// while they were written.
struct Stage1 {
  std::vector<base::LargeArray<double>> channels;
  core::SampleScan scan;
};

// Stage 1 of every channel: output samples [start − lead, start + count + tail)
// of each input list. `Parallel` runs one pool task per channel, any other mode
// channel after channel on the calling thread; `pairs` says whether each
// channel also spreads its phase pairs over the pool (see
// core::reconstruct_range for the memory that costs). Each input list is
// emptied (its memory released) as soon as its own result exists; results in
// channel order.
Stage1 run_stage1(std::vector<std::vector<double>>& inputs, const core::ReconstructionPlan& plan,
                  const OutputWindow& window, ChannelMode mode,
                  core::PairParallelism pairs = core::PairParallelism::CallingThread);

TrackResult convert_track(const TrackJob& job);

}  // namespace tessarine::engine
