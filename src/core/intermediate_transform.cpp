// reconstruct_to_disk: the resampler streamed into a stage-1 folder.

#include "base/assert.h"
#include "core/intermediate.h"

namespace tessarine::core {

// Checks that the requested range lies inside the output, then runs the resampler over the whole
// track and streams every output sample through the sink that write_intermediate supplies, along
// with the phase count, the range and the cancel flag.
DiskIntermediate reconstruct_to_disk(std::span<const double> samples,
                                     const ReconstructionPlan& plan, std::uint64_t start,
                                     std::uint64_t count, const std::filesystem::path& parent,
                                     const std::atomic<bool>* cancel) {
  const std::uint64_t frames = samples.size();
  // Tests start first so that output_length − start cannot wrap, and compares count against that
  // difference rather than start + count against the total, so a huge count cannot overflow.
  base::ensure(start <= output_length(frames, plan) && count <= output_length(frames, plan) - start,
               "range outside the output");
  const std::uint64_t phases = resampler_phase_count(frames, plan);
  return write_intermediate(parent, phases, start, count, cancel, [&](SampleSink sink) {
    reconstruct_stream(samples, plan, sink, cancel);
  });
}

}  // namespace tessarine::core
