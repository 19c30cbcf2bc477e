// The quantisers running beside their writer: the integers of
// core::quantize_channel for any piece size, published piece by piece, and
// every way of ending early (cancel, a failing quantiser, a writer that
// stops) carried to the waiting calls without leaving a thread behind.
#include "engine/quantiser_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "core/ntf.h"
#include "core/quantize.h"

namespace tessarine::engine {
namespace {

using Stage1 = std::vector<base::LargeArray<double>>;

Stage1 test_signal(std::size_t channel_count, std::size_t frames) {
  Stage1 channels;
  for (std::size_t c = 0; c < channel_count; ++c) {
    base::LargeArray<double> channel(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i);
      channel[i] = 1.01 * std::sin(t * 0.01 * static_cast<double>(c + 1)) + 0.2 * std::sin(t);
    }
    channels.push_back(std::move(channel));
  }
  return channels;
}

TEST(QuantiserRun, GivesTheIntegersOfTheWholeChannelQuantiser) {
  const core::Ntf ntf = core::design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  const QuantiserSetup setup{24, core::Dither::Triangular, &ntf, 0.97};
  for (std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{4096}, kQuantisePieceFrames}) {
    const std::size_t frames = piece == 1 ? 5'000 : 200'003;
    Stage1 stage1 = test_signal(2, frames);
    std::vector<core::QuantizedChannel> expected;
    for (std::size_t c = 0; c < stage1.size(); ++c) {
      expected.push_back(core::quantize_channel(stage1[c].span(), setup.bits, setup.dither,
                                                setup.ntf, core::kDitherSeed + c, setup.gain));
    }
    base::Progress progress;
    QuantiserRun run(stage1, setup, progress, piece);
    // Read while the quantisers still run: what is published is final.
    std::uint64_t seen = 0;
    while (seen < frames) {
      const std::uint64_t ready = run.wait_beyond(seen);
      ASSERT_GT(ready, seen);
      for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = seen; i < ready; ++i) {
          ASSERT_EQ(run.channel(c)[i], expected[c].samples[i]) << piece << " " << c << " " << i;
        }
      }
      seen = ready;
    }
    run.wait_for(frames);
    EXPECT_EQ(run.finish(), expected[0].clipped + expected[1].clipped) << piece;
    EXPECT_GT(expected[0].clipped, 0u);
    for (const auto& channel : stage1) EXPECT_TRUE(channel.empty()) << "stage 1 taken over";
  }
}

// The slow settings of the engine at 8fs, so that a run lasts a while.
QuantiserSetup slow_setup(const core::Ntf& ntf) {
  return QuantiserSetup{24, core::Dither::Triangular, &ntf, 1.0};
}

TEST(QuantiserRun, ACancelEndsTheWaitsAndTheQuantisers) {
  // The cancel comes after the first piece; on a loaded machine the whole
  // run may be over by then, and such a try is repeated.
  const core::Ntf ntf = core::design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  bool cancelled = false;
  for (int attempt = 0; attempt < 10 && !cancelled; ++attempt) {
    Stage1 stage1 = test_signal(2, 2'000'000);
    base::Progress progress;
    QuantiserRun run(stage1, slow_setup(ntf), progress, 1024);
    run.wait_beyond(0);
    progress.cancel = true;
    try {
      run.wait_for(run.frames());
      EXPECT_NO_THROW(run.finish());  // finished before the cancel
    } catch (const base::Cancelled&) {
      cancelled = true;
      EXPECT_THROW(run.finish(), base::Cancelled);
    }
  }
  EXPECT_TRUE(cancelled) << "the cancel never came before the end of the run";
  // A cancel seen before the first piece: nothing is published.
  Stage1 again = test_signal(1, 100'000);
  base::Progress cancelled_before;
  cancelled_before.cancel = true;
  QuantiserRun early(again, {}, cancelled_before, 1024);
  EXPECT_THROW(early.wait_for(1), base::Cancelled);
  EXPECT_THROW(early.finish(), base::Cancelled);
  EXPECT_TRUE(again[0].empty()) << "the run takes its input over";
}

TEST(QuantiserRun, AFailingQuantiserIsCarriedToEveryWait) {
  Stage1 stage1 = test_signal(2, 10'000);
  base::Progress progress;
  QuantiserSetup impossible;
  impossible.bits = 7;  // the quantiser refuses it on its own thread
  QuantiserRun run(stage1, impossible, progress);
  EXPECT_THROW(run.wait_for(1), base::InternalError);
  EXPECT_THROW(run.wait_beyond(0), base::InternalError);
  EXPECT_THROW(run.finish(), base::InternalError);
}

TEST(QuantiserRun, AStopEndsWaitsAndTheDestructorJoins) {
  const core::Ntf ntf = core::design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  bool stopped = false;
  for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
    Stage1 stage1 = test_signal(2, 2'000'000);
    base::Progress progress;
    QuantiserRun run(stage1, slow_setup(ntf), progress, 512);
    std::future<void> waiter = std::async(std::launch::async, [&] { run.wait_for(run.frames()); });
    run.stop();
    try {
      waiter.get();
    } catch (const base::Cancelled&) {
      stopped = true;
    }
  }  // each run is stopped and joined as it leaves its scope
  EXPECT_TRUE(stopped) << "the stop never came before the end of the run";
  // A run dropped at once, without any wait, ends as well.
  Stage1 other = test_signal(3, 2'000'000);
  base::Progress progress;
  { QuantiserRun dropped(other, slow_setup(ntf), progress, 256); }
}

// The last quantiser may publish its last count and end between a wait's
// reading of the counts and its look at whether any quantiser still runs.
// The probe holds each wait in that moment until every quantiser has ended
// (the widest that moment can be), over many small runs of varied shape:
// every wait must still find its frames final, never a cancel.
TEST(QuantiserRun, ARunThatEndsWhileAWaitLooksIsNoCancel) {
  struct Held {
    QuantiserRun* run = nullptr;
    int windows = 0;
  } held;
  const WaitProbe probe{&held, [](void* context) {
                          auto& h = *static_cast<Held*>(context);
                          ++h.windows;
                          h.run->finish();  // joins: no quantiser runs any more
                        }};
  for (int i = 0; i < 300; ++i) {
    const std::size_t channels = 1 + static_cast<std::size_t>(i % 3);
    const std::size_t frames = 1 + static_cast<std::size_t>(i * 37 % 3000);
    const std::uint64_t piece = 1 + static_cast<std::uint64_t>(i % 5) * 700;
    Stage1 stage1 = test_signal(channels, frames);
    base::Progress progress;
    QuantiserRun run(stage1, {}, progress, piece, probe);
    held.run = &run;
    EXPECT_NO_THROW(run.wait_for(frames)) << "run " << i;
    EXPECT_EQ(run.wait_beyond(0), frames) << "run " << i;
    EXPECT_NO_THROW(run.finish()) << "run " << i;
  }
  EXPECT_GT(held.windows, 0) << "no wait came before the end of its run";
}

TEST(QuantiserRun, NoChannelsAndNoFrames) {
  base::Progress progress;
  Stage1 none;
  QuantiserRun empty(none, {}, progress);
  empty.wait_for(0);
  EXPECT_EQ(empty.wait_beyond(0), 0u);
  EXPECT_EQ(empty.finish(), 0u);
  Stage1 silent = test_signal(2, 0);
  QuantiserRun short_run(silent, {}, progress);
  EXPECT_EQ(short_run.wait_beyond(0), 0u);
  EXPECT_EQ(short_run.finish(), 0u);
}

}  // namespace
}  // namespace tessarine::engine
