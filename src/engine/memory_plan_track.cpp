// The plan step with the figures taken from the resampler and the machine,
// and the removal of leftover stage-1 folders. Kept apart from
// memory_plan.cpp so that users of the pure decision do not pull in the
// resampler.
#include "engine/memory_plan.h"

#include "base/messages.h"
#include "core/intermediate.h"

namespace tessarine::engine {

std::uint64_t remove_leftover_intermediates(const SystemView& system) {
  std::uint64_t removed = 0;
  for (const std::filesystem::path& folder : intermediate_dirs(system)) {
    removed += core::remove_stale_intermediates(folder);
  }
  return removed;
}

std::string leftover_intermediates_note(std::uint64_t removed) {
  return base::tr("{} liegengebliebene Zwischenordner im Temp-Ordner entfernt",
                  "{} leftover intermediate folders removed from the temp folder", removed);
}

MemoryPlan plan_memory(std::uint64_t frames, std::uint64_t channels,
                       const core::ReconstructionPlan& plan, std::uint32_t dsd, OutputKind output,
                       const LogSink& log, const SystemView& system) {
  PlanFigures figures;
  figures.frames = frames;
  figures.channels = channels;
  figures.output_samples = core::output_length(frames, plan);
  figures.estimate_bytes = core::estimate_memory(frames, plan);
  figures.available_bytes = read_meminfo(system).available_bytes;
  figures.dsd = dsd;
  figures.output = output;
  return decide_memory_plan(
      figures, read_plan_switches(system),
      [&system](std::uint64_t bytes) { return choose_intermediate_dir(bytes, system); }, log);
}

}  // namespace tessarine::engine
