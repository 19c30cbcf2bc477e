// The quantisers of a PCM track, running while a writer consumes their output.
//
// A `QuantiserRun` takes over the stage-1 arrays and starts one thread per
// channel at construction (fewer when the system refuses some: those that run
// take the other channels as well, and with none the constructor quantises
// every channel itself). Each channel is quantised
// (core::ChannelQuantizer, seed core::kDitherSeed + channel index) in pieces
// of `piece_frames`, with its state carried from piece to piece, and after
// each piece the run publishes how many frames of that channel are final. The
// integers go into the channel's own stage-1 array, over samples already
// read (4 bytes each where the samples took 8), and the half that held only
// samples is given back to the system as the quantiser passes it: no fresh
// memory is touched, which on a virtual machine costs more than the
// quantising itself, and the track's memory shrinks to half. The integers are
// those of core::quantize_channel for any piece size. A writer reads the frames that
// every channel has finished (`wait_for`, `wait_beyond`) while the rest is
// still being made. The quantisers run on threads of their own, not on the
// shared pool, so a writer may block pool tasks waiting for them.
//
// Cancellation: the quantisers test the progress record's cancel flag
// between pieces and stop; waiting calls then throw base::Cancelled. A
// quantiser's exception is carried to the waiting calls and to `finish`
// (none crosses a thread uncarried). `stop` ends the quantisers early (a
// writer that gave up); the destructor stops them and joins the threads,
// which end within one piece.
//
// Thread safety: the waiting calls may be made from several threads at once;
// `finish`, `stop` and the destructor from the owning thread only.
// Failure: std::bad_alloc for the arrays; a thread that cannot be started is
// no failure (see above).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/large_array.h"
#include "base/progress.h"
#include "core/ntf.h"
#include "core/quantize.h"
#include "io/write.h"

namespace tessarine::engine {

// What the quantisers of one track apply (see core::quantize_channel).
struct QuantiserSetup {
  std::uint32_t bits = 24;
  core::Dither dither = core::Dither::Off;
  const core::Ntf* ntf = nullptr;  // null: no noise shaping
  double gain = 1.0;               // linear factor
};

// Frames per quantiser piece: small enough that the writer follows closely,
// large enough that publishing costs nothing against the loop.
inline constexpr std::uint64_t kQuantisePieceFrames = std::uint64_t{1} << 16;

// A test's hold on the waiting calls: `function(context)` runs each time a
// wait has found the frames it asks for not yet final and before it looks
// whether any quantiser still runs, the moment in which the last quantiser
// may publish its last count and end. Tests widen that moment to show that a
// run which ends there is not taken for one that ended short; the program
// passes none (one untaken branch per wait).
struct WaitProbe {
  void* context = nullptr;
  void (*function)(void* context) = nullptr;
  void operator()() const {
    if (function != nullptr) function(context);
  }
};

class QuantiserRun final : public io::SampleFeed {
 public:
  // `stage1`: equal lengths (an internal error otherwise); the arrays are
  // taken over (left empty) and hold the integers until the run is dropped.
  // `piece_frames` >= 1; `probe` for tests (see WaitProbe).
  QuantiserRun(std::vector<base::LargeArray<double>>& stage1, const QuantiserSetup& setup,
               const base::Progress& progress, std::uint64_t piece_frames = kQuantisePieceFrames,
               WaitProbe probe = {});
  ~QuantiserRun() override;
  QuantiserRun(const QuantiserRun&) = delete;
  QuantiserRun& operator=(const QuantiserRun&) = delete;

  std::uint64_t frames() const { return frames_; }
  std::size_t channel_count() const { return storage_.size(); }
  // Channel c's integers; frames below `ready()` are final.
  std::span<const std::int32_t> channel(std::size_t c) const { return integers(c); }
  // The channels as the FLAC writer takes them.
  std::vector<std::span<const std::int32_t>> channels() const;

  // Returns once frames [0, frames) of every channel are final. Throws
  // base::Cancelled when the run was cancelled or stopped, a quantiser's
  // exception when one failed; never for frames that are final, however
  // close their last publication came to the end of the run.
  void wait_for(std::uint64_t frames) override;
  // Returns the frames final in every channel once that is more than
  // `frames` (or all of them); throws as wait_for.
  std::uint64_t wait_beyond(std::uint64_t frames);

  // Waits for every quantiser, rethrows the first failure (by channel) or
  // base::Cancelled, and returns the samples clipped over all channels.
  std::uint64_t finish();

  // Ends the quantisers at their next piece; waiting calls throw then.
  void stop();

 private:
  void work(const QuantiserSetup& setup);
  void quantise(std::size_t channel, const QuantiserSetup& setup);
  // Channel c's integers, in the first half of its stage-1 array's bytes.
  std::span<std::int32_t> integers(std::size_t c) const;
  std::uint64_t ready() const;
  void publish();
  void throw_if_ended_short() const;
  void join();

  std::vector<base::LargeArray<double>> storage_;  // the stage-1 arrays, then the integers
  const base::Progress& progress_;
  std::uint64_t frames_ = 0;
  std::uint64_t piece_frames_ = 0;
  WaitProbe probe_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> done_;  // frames final, per channel
  std::vector<std::uint64_t> clipped_;                  // per channel, set at its end
  std::vector<std::exception_ptr> failures_;            // per channel, set at its end
  std::atomic<std::uint32_t> events_{0};      // bumped after every publication
  std::atomic<std::size_t> next_channel_{0};  // the next channel no worker has taken
  std::atomic<std::size_t> running_{0};       // workers not yet ended
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tessarine::engine
