#include "engine/wav_pipeline.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <span>

#include "base/assert.h"
#include "base/error.h"
#include "base/pool.h"
#include "engine/progress.h"
#include "io/write.h"

namespace tessarine::engine {
namespace {

// What the quantisers publish and the writer waits on. Each channel's count
// is stored (release) after its integers are; `events` is bumped after every
// publication and when the quantisers have all ended, and the writer sleeps on
// it, so a wake-up is never missed: the writer reads `events` before it looks
// at the counts and sleeps only while `events` still holds that value.
struct Handoff {
  explicit Handoff(std::size_t channels)
      : done(std::make_unique<std::atomic<std::uint64_t>[]>(channels)) {}

  void publish() {
    events.fetch_add(1, std::memory_order_release);
    events.notify_all();
  }

  std::unique_ptr<std::atomic<std::uint64_t>[]> done;  // frames final, per channel
  std::atomic<std::uint32_t> events{0};
  std::atomic<bool> ended{false};  // every quantiser task has returned or thrown
  std::atomic<bool> stop{false};   // the writer gave up: quantisers end early
};

std::uint64_t equal_length(const std::vector<base::LargeArray<double>>& stage1) {
  const std::uint64_t frames = stage1.empty() ? 0 : stage1.front().size();
  for (const base::LargeArray<double>& channel : stage1) {
    base::ensure(channel.size() == frames, "stage-1 channels of different lengths");
  }
  return frames;
}

}  // namespace

std::uint64_t quantise_and_write_wav(std::vector<base::LargeArray<double>>& stage1,
                                     const QuantiserSetup& setup, const io::OutputTarget& target,
                                     std::uint32_t rate_hz, base::Progress& progress,
                                     std::uint64_t piece_frames) {
  base::ensure(piece_frames >= 1, "quantiser pieces of no frames");
  const std::size_t channels = stage1.size();
  const std::uint64_t frames = equal_length(stage1);
  base::ensure(channels <= std::numeric_limits<std::uint32_t>::max(), "too many channels");

  // A request made while the caller logged is honoured before the file exists.
  throw_if_cancelled(progress);
  // Refuses an unusable layout and creates the file before any work starts.
  io::WavWriter writer(target, rate_hz, setup.bits, static_cast<std::uint32_t>(channels), frames);

  // Whole-track arrays, never cleared: each quantiser writes every sample of
  // its channel before it publishes it, and the pages are touched by the
  // pool in parallel.
  std::vector<base::LargeArray<std::int32_t>> integers;
  integers.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) integers.emplace_back(frames);
  std::vector<std::uint64_t> clipped(channels, 0);
  Handoff handoff(channels);

  auto quantise_channel = [&](std::size_t c) {
    core::ChannelQuantizer quantizer(setup.bits, setup.dither, setup.ntf, core::kDitherSeed + c,
                                     setup.gain);
    const std::span<const double> in = stage1[c].span();
    for (std::uint64_t first = 0; first < frames; first += piece_frames) {
      if (handoff.stop.load(std::memory_order_relaxed) || progress.cancelled()) return;
      const std::uint64_t n = std::min(piece_frames, frames - first);
      quantizer.run(in.subspan(first, n), std::span(integers[c].data() + first, n));
      handoff.done[c].store(first + n, std::memory_order_release);
      handoff.publish();
    }
    clipped[c] = quantizer.clipped();
    stage1[c].reset();  // free the stage-1 samples at once
  };

  std::future<void> quantising = std::async(std::launch::async, [&] {
    try {
      base::for_each_channel(channels, quantise_channel);
    } catch (...) {
      handoff.ended.store(true, std::memory_order_release);
      handoff.publish();
      throw;
    }
    handoff.ended.store(true, std::memory_order_release);
    handoff.publish();
  });

  bool writing = false;
  auto enter_writing = [&] {
    if (writing) return;
    enter_stage(progress, TrackStage::Writing);
    writing = true;
  };
  std::vector<const std::int32_t*> sources(channels);
  try {
    std::uint64_t written = 0;
    while (written < frames && !progress.cancelled()) {
      const std::uint32_t seen = handoff.events.load(std::memory_order_acquire);
      std::uint64_t ready = frames;
      for (std::size_t c = 0; c < channels; ++c) {
        ready = std::min(ready, handoff.done[c].load(std::memory_order_acquire));
      }
      if (ready > written) {
        enter_writing();
        for (std::size_t c = 0; c < channels; ++c) sources[c] = integers[c].data() + written;
        writer.append(sources, ready - written);
        written = ready;
        continue;
      }
      // Quantisers that ended without finishing failed or saw the cancel flag.
      if (handoff.ended.load(std::memory_order_acquire)) break;
      handoff.events.wait(seen, std::memory_order_acquire);
    }
  } catch (...) {
    handoff.stop.store(true, std::memory_order_relaxed);
    quantising.wait();
    throw;
  }
  handoff.stop.store(true, std::memory_order_relaxed);
  quantising.get();  // a quantiser's exception, after all of them ended
  throw_if_cancelled(progress);
  base::ensure(writer.frames_written() == frames, "quantisers ended before the last frame");

  enter_writing();
  writer.finish();
  std::uint64_t total = 0;
  for (std::uint64_t n : clipped) total += n;
  return total;
}

}  // namespace tessarine::engine
