// The overlapped quantise-and-write route against the separate steps
// (core::quantize_channel per channel, then io::write_wav): same bytes, same
// clip count, for any piece size; cancellation and writer failures end it.
#include "engine/wav_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/ntf.h"
#include "core/quantize.h"
#include "engine/progress.h"
#include "engine/track_job.h"
#include "io/write.h"
#include "support/file_bytes.h"
#include "support/scratch_folder.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using Channels = std::vector<std::vector<double>>;

// Loud enough to clip now and then; each channel different.
Channels test_signal(std::size_t channel_count, std::size_t frames) {
  Channels channels(channel_count, std::vector<double>(frames));
  for (std::size_t c = 0; c < channel_count; ++c) {
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i);
      channels[c][i] = 1.01 * std::sin(t * 0.01 * static_cast<double>(c + 1)) + 0.2 * std::sin(t);
    }
  }
  return channels;
}

// The stage-1 lists as the conversion hands them on: whole-track arrays.
Stage1Channels whole_track(const Channels& channels) {
  Stage1Channels out;
  for (const auto& channel : channels) out.push_back(base::LargeArray<double>::copy_of(channel));
  return out;
}

// The separate steps: every channel quantised whole, then one write.
std::uint64_t separate_steps(const Channels& stage1, const QuantiserSetup& setup,
                             const fs::path& path) {
  std::vector<std::vector<std::int32_t>> integers;
  std::uint64_t clipped = 0;
  for (std::size_t c = 0; c < stage1.size(); ++c) {
    core::QuantizedChannel q = core::quantize_channel(stage1[c], setup.bits, setup.dither,
                                                      setup.ntf, core::kDitherSeed + c, setup.gain);
    clipped += q.clipped;
    integers.push_back(std::move(q.samples));
  }
  io::write_wav(path, 352'800, setup.bits, integers);
  return clipped;
}

TEST(WavPipeline, GivesTheBytesAndClipCountOfTheSeparateSteps) {
  test::ScratchFolder dir;
  const core::Ntf ntf = core::design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  struct Case {
    std::size_t channels;
    std::size_t frames;
    QuantiserSetup setup;
    std::uint64_t piece_frames;
  };
  const std::vector<Case> cases = {
      {2, 300'001, {32, core::Dither::Triangular, &ntf, 0.95}, kQuantisePieceFrames},
      {2, 300'001, {24, core::Dither::Off, nullptr, 1.0}, 4096},
      {3, 20'000, {24, core::Dither::Triangular, nullptr, 1.0}, 1},
      {1, 20'000, {32, core::Dither::Off, &ntf, 1.2}, 30'000},
      {2, 0, {24, core::Dither::Off, nullptr, 1.0}, kQuantisePieceFrames},
  };
  for (const Case& c : cases) {
    const Channels signal = test_signal(c.channels, c.frames);
    const std::uint64_t expected_clipped = separate_steps(signal, c.setup, dir.path() / "a.wav");
    if (c.frames > 0) {
      EXPECT_GT(expected_clipped, 0u);
    }

    Stage1Channels stage1 = whole_track(signal);
    base::Progress progress;
    enter_stage(progress, TrackStage::Quantising);
    const std::uint64_t clipped = quantise_and_write_wav(stage1, c.setup, dir.path() / "b.wav",
                                                         352'800, progress, c.piece_frames);
    const std::string label =
        std::to_string(c.channels) + " channels, pieces of " + std::to_string(c.piece_frames);
    EXPECT_EQ(clipped, expected_clipped) << label;
    EXPECT_EQ(test::read_bytes(dir.path() / "b.wav"), test::read_bytes(dir.path() / "a.wav"))
        << label;
    EXPECT_EQ(base::stage_text(progress), track_stage_text(TrackStage::Writing)) << label;
    for (const auto& channel : stage1) EXPECT_TRUE(channel.empty()) << label;
  }
}

TEST(WavPipeline, CancelRequestedBeforehandCreatesNoFile) {
  test::ScratchFolder dir;
  Stage1Channels stage1 = whole_track(test_signal(2, 10'000));
  base::Progress progress;
  enter_stage(progress, TrackStage::Quantising);
  progress.cancel = true;
  EXPECT_THROW(quantise_and_write_wav(stage1, {}, dir.path() / "c.wav", 352'800, progress),
               base::Cancelled);
  EXPECT_FALSE(fs::exists(dir.path() / "c.wav"));
  EXPECT_EQ(base::stage_text(progress), track_stage_text(TrackStage::Quantising));
}

// A request made once the file is being written stops writer and quantisers:
// the call ends with Cancelled, short of the full file.
TEST(WavPipeline, CancelWhileWritingStopsBoth) {
  // The cancel comes from another thread that watches the stage text; on a
  // loaded machine it may come only after the whole file is written, and such
  // a try is repeated. Every try that the cancel reached in time throws
  // Cancelled and leaves the file short.
  test::ScratchFolder dir;
  const std::size_t frames = 2'000'000;
  const core::Ntf ntf = core::design_ntf(7, 24'000.0 / 352'800.0, 10.0);
  const QuantiserSetup setup{32, core::Dither::Triangular, &ntf, 1.0};
  const std::string writing = track_stage_text(TrackStage::Writing);
  bool cancelled = false;
  for (int attempt = 0; attempt < 10 && !cancelled; ++attempt) {
    Stage1Channels stage1 = whole_track(test_signal(2, frames));
    base::Progress progress;
    enter_stage(progress, TrackStage::Quantising);
    std::atomic<bool> over{false};
    std::thread watcher([&] {
      while (!over.load() && base::stage_text(progress) != writing) std::this_thread::yield();
      progress.cancel = true;
    });
    const fs::path out = dir.path() / "e.wav";
    try {
      quantise_and_write_wav(stage1, setup, out, 352'800, progress, 64);
    } catch (const base::Cancelled&) {
      cancelled = true;
      EXPECT_LT(fs::file_size(out), 104 + frames * 8);
    }
    over = true;
    watcher.join();
  }
  EXPECT_TRUE(cancelled) << "the cancel never came before the end of the file";
}

TEST(WavPipeline, WriterFailuresEndTheQuantisers) {
  test::ScratchFolder dir;
  Stage1Channels stage1 = whole_track(test_signal(2, 10'000));
  base::Progress progress;
  // Refused before anything is created or computed.
  QuantiserSetup sixteen;
  sixteen.bits = 16;
  EXPECT_THROW(quantise_and_write_wav(stage1, sixteen, dir.path() / "d.wav", 352'800, progress),
               base::Error);
  EXPECT_FALSE(fs::exists(dir.path() / "d.wav"));
  EXPECT_EQ(stage1[0].size(), 10'000u);
  EXPECT_THROW(quantise_and_write_wav(stage1, {}, dir.path() / "no" / "d.wav", 352'800, progress),
               base::Error);

  // A device that takes no data fails the first buffer flush while the
  // quantisers still run; the call returns with the error after they ended.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Stage1Channels large = whole_track(test_signal(2, 1'500'000));
  EXPECT_THROW(quantise_and_write_wav(large, {32, core::Dither::Off, nullptr, 1.0}, "/dev/full",
                                      352'800, progress, 4096),
               base::Error);
}

}  // namespace
}  // namespace tessarine::engine
