// DSF output with every channel's stage-1 result in memory, the channels
// overlapped: the memory plan's "channels in parallel" mode for DSF.
//
// Stage 1 runs channel after channel, each spreading its phase pairs over the
// shared pool, and the forward transform of the next channel runs while the
// pairs of the current one are computed. As soon as a channel's stage 1 is
// done its modulator starts on a thread of its own, so the modulator of one
// channel runs beside stage 1 of the next. The level of the automatic gain
// depends on the peak of all channels: a modulator that starts before the
// last channel's peak is known uses the level of the peaks known so far, and
// when the final level differs it is abandoned (its share of the progress
// taken back) and run again with the final level; the written file is the
// one `convert_dsd_in_memory` writes for the same stage-1 result.
//
// Memory: the first channel's stage 1 may use as many phase loops as the
// pool has threads while that fits the plan's need; every later channel's
// loops beyond its first are limited to what the need leaves beside the
// finished channels (their stage-1 results and bits), and each channel's
// stage-1 result is freed as soon as its own modulator has made every bit at
// the final level, so the peak stays within the plan's figure for this mode
// (which counts every channel's bits).
//
// Stages and log lines: "Stufe 1: …" (set by the caller) until the first
// modulator starts, then "Modulator" (counting all channels) and "Schreiben";
// "Stufe 1 fertig in …" once all stage 1 is done, then the stage-2 line.
// Cancellation: tested after each channel's stage 1 and by the modulators;
// every thread the call started has ended when it returns or throws, and a
// failure on one of them is carried to the calling thread.
#pragma once

#include <cstdint>

#include "core/reconstruct.h"
#include "engine/track_job.h"
#include "io/types.h"

namespace tessarine::engine {

// `audio` still holds its channels (they are taken over and freed as each
// channel's forward transform is done); `need_bytes` is the memory plan's
// need for this conversion; `stage1_started` the start of the stage for its
// log line.
TrackResult convert_dsd_overlapped(const TrackJob& job, const PlannedTrack& track,
                                   io::DecodedAudio& audio, const core::ReconstructionPlan& plan,
                                   std::uint64_t need_bytes, SteadyTime stage1_started);

}  // namespace tessarine::engine
