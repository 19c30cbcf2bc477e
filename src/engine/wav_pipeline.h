// Quantising and WAV writing of a PCM track, overlapped.
//
// `quantise_and_write_wav` runs one quantiser per channel (engine/quantiser_run.h),
// each over its stage-1 samples in pieces of `piece_frames` with its state
// carried from piece to piece, publishing after each piece how many frames
// of its channel are final. Meanwhile the calling thread interleaves and
// writes every frame that all channels have finished, so the file grows while
// the quantisers run. The integers and the file bytes are those of
// `core::quantize_channel` per channel (seed `core::kDitherSeed` + channel
// index) followed by `io::write_wav`, for any piece size.
//
// Stage texts: the caller has set "Quantisieren"; the call switches to
// "Schreiben" when the first frames are written (at the latest before the
// file is completed). Each stage-1 list is freed as soon as its quantiser is
// done with it; the integers live until the call returns.
//
// Cancellation: the flag is tested before the file is created, by the
// quantisers between pieces and by the writer whenever it wakes; a cancelled
// call stops both, leaves the target as far as it was written (callers pass a
// part file, which removes itself) and throws base::Cancelled. Failure: the writer's base::Error
// (see io::WavWriter; an unusable bit depth or channel layout is refused before any work), or a
// quantiser's exception; either way all quantisers have ended before the call
// returns or throws. Thread safety: one call per track; `ntf` is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/large_array.h"
#include "base/progress.h"
#include "engine/quantiser_run.h"
#include "io/output_file.h"

namespace tessarine::engine {

// Quantises `stage1` (equal lengths; an internal error otherwise) and writes
// the WAV file to `target`; returns the number of clipped samples over all
// channels. `piece_frames` >= 1.
std::uint64_t quantise_and_write_wav(std::vector<base::LargeArray<double>>& stage1,
                                     const QuantiserSetup& setup, const io::OutputTarget& target,
                                     std::uint32_t rate_hz, base::Progress& progress,
                                     std::uint64_t piece_frames = kQuantisePieceFrames);

}  // namespace tessarine::engine
