#include "engine/wav_pipeline.h"

#include <limits>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "engine/progress.h"
#include "io/write.h"

namespace tessarine::engine {

std::uint64_t quantise_and_write_wav(std::vector<base::LargeArray<double>>& stage1,
                                     const QuantiserSetup& setup, const io::OutputTarget& target,
                                     std::uint32_t rate_hz, base::Progress& progress,
                                     std::uint64_t piece_frames) {
  base::ensure(piece_frames >= 1, "quantiser pieces of no frames");
  const std::size_t channels = stage1.size();
  base::ensure(channels <= std::numeric_limits<std::uint32_t>::max(), "too many channels");
  const std::uint64_t frames = stage1.empty() ? 0 : stage1.front().size();

  // A request made while the caller logged is honoured before the file exists.
  throw_if_cancelled(progress);
  // Refuses an unusable layout and creates the file before any work starts.
  io::WavWriter writer(target, rate_hz, setup.bits, static_cast<std::uint32_t>(channels), frames);
  // Stops and joins the quantisers on every way out.
  QuantiserRun run(stage1, setup, progress, piece_frames);

  bool writing = false;
  auto enter_writing = [&] {
    if (writing) return;
    enter_stage(progress, TrackStage::Writing);
    writing = true;
  };
  std::vector<const std::int32_t*> sources(channels);
  std::uint64_t written = 0;
  while (written < frames) {
    throw_if_cancelled(progress);
    const std::uint64_t ready = run.wait_beyond(written);
    enter_writing();
    for (std::size_t c = 0; c < channels; ++c) sources[c] = run.channel(c).data() + written;
    writer.append(sources, ready - written);
    written = ready;
  }
  const std::uint64_t clipped = run.finish();
  throw_if_cancelled(progress);
  enter_writing();
  writer.finish();
  return clipped;
}

}  // namespace tessarine::engine
