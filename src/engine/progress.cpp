/*
 * Turns each track stage into its German or English text, enters a stage with that text and a
 * count of 0, and raises base::Cancelled when the progress cancel flag is set.
 */
#include "engine/progress.h"

#include "base/error.h"
#include "base/messages.h"

namespace tessarine::engine {

std::string track_stage_text(TrackStage stage) {
  switch (stage) {
    case TrackStage::Reading:
      return base::tr("Einlesen", "Reading");
    case TrackStage::Reconstruction:
      return base::tr("Stufe 1: Rekonstruktion über den ganzen Titel",
                      "Stage 1: reconstruction over the whole track");
    case TrackStage::Quantising:
      return base::tr("Quantisieren", "Quantising");
    case TrackStage::Writing:
      return base::tr("Schreiben", "Writing");
  }
  // Reached only for a value outside the four enumerators; the text is then empty.
  return {};
}

void enter_stage(base::Progress& progress, TrackStage stage) {
  base::set_stage(progress, track_stage_text(stage), 0);
}

void throw_if_cancelled(const base::Progress& progress) {
  if (progress.cancelled()) throw base::Cancelled();
}

}  // namespace tessarine::engine
