// Stage texts of the track conversion and the cancel test of the engine.
//
// The texts are built in the language in force when they are set (the
// observers show them as they are). The stages named here do not count their
// work, so they are set with a count of 0; the DSD stages and the album
// measurement set their own texts and counts.
#pragma once

#include <string>

#include "base/progress.h"

namespace tessarine::engine {

enum class TrackStage {
  Reading,         // "Einlesen" / "Reading"
  Reconstruction,  // stage 1 over the whole track, in memory
  Quantising,      // PCM requantisation
  Writing,         // the output file
};

// The German or English text of a stage, by the language switch.
std::string track_stage_text(TrackStage stage);

// set_stage with the stage's text and the count 0.
void enter_stage(base::Progress& progress, TrackStage stage);

// Throws base::Cancelled when the cancel flag is set (relaxed read).
void throw_if_cancelled(const base::Progress& progress);

}  // namespace tessarine::engine
