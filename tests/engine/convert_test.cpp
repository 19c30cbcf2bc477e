// convert_track on small generated sources: log lines, rates, level,
// cancellation and the part file.
#include "engine/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "io/write.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

struct LanguageGuard {
  bool saved = base::english();
  ~LanguageGuard() { base::set_english(saved); }
};

class ConvertTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessarine_convert_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Quelle");
    source_ = dir_ / "Quelle" / "01 - Ton.wav";
    // 0.1 s of a 1 kHz sine at half scale, 44.1 kHz, 24 bit, stereo.
    std::vector<std::vector<std::int32_t>> channels(2);
    for (int i = 0; i < 4410; ++i) {
      const double x = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 44100.0);
      channels[0].push_back(static_cast<std::int32_t>(std::lround(x * 8388607)));
      channels[1].push_back(-channels[0].back());
    }
    io::write_wav(source_, 44100, 24, channels);
    base::set_english(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Settings settings(Format format, std::string target) {
    Settings s;
    s.format = format;
    s.target = std::move(target);
    return s;
  }

  TrackResult convert(const Settings& s, const fs::path& output) {
    return convert_track(source_, output, s, progress_, [this](std::string line) {
      lines_.push_back(line);
      if (cancel_after_ && line.starts_with(*cancel_after_)) progress_.cancel = true;
    });
  }

  LanguageGuard guard_;
  fs::path dir_;
  fs::path source_;
  base::Progress progress_;
  std::vector<std::string> lines_;
  std::optional<std::string> cancel_after_;
};

TEST_F(ConvertTrack, WavAt96kLogsEveryStep) {
  progress_.cancel = true;  // set before the call: cleared by the conversion
  const fs::path out = dir_ / "out" / "a.wav";
  const TrackResult result = convert(settings(Format::Wav, "96000"), out);
  EXPECT_EQ(result.rate, 96000u);
  EXPECT_NEAR(result.seconds, 0.1, 1e-12);
  EXPECT_EQ(result.gain_db, 0.0);
  EXPECT_GT(result.elapsed, 0.0);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a.part"));
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_EQ(lines_[0], "Missing tags filled in from folder and file name: Titel, Nummer, Album");
  EXPECT_EQ(lines_[1], "Source: 44100 Hz, 24 bit, 2 channels, 0.1 s → target 96000 Hz (×320/147)");
  EXPECT_THAT(lines_[2], HasSubstr("Memory needed about 0.0 GB, free "));
  EXPECT_THAT(lines_[3], HasSubstr("Stage 1 done in "));
  EXPECT_THAT(lines_[4], HasSubstr("Peak after reconstruction -6.0"));
  EXPECT_EQ(lines_[5], "Quantisation: 24 bit, TPDF dither, no noise shaping");
  EXPECT_EQ(base::stage_text(progress_), "Writing");
}

TEST_F(ConvertTrack, FlacRateLimitAndFixedGain) {
  try {
    convert(settings(Format::Flac, "16fs"), dir_ / "b.flac");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(), "FLAC only goes up to 384 kHz; choose WAV for 705600 Hz");
  }
  Settings s = settings(Format::Flac, "400000");
  s.gain = "-3";
  const TrackResult result = convert(s, dir_ / "b.flac");
  EXPECT_EQ(result.rate, 400000u);
  EXPECT_NEAR(result.gain_db, -3.0, 1e-12);
  EXPECT_THAT(lines_, Contains("Quantisation: 24 bit, TPDF dither, noise shaping of order 7"));
}

TEST_F(ConvertTrack, CancelBeforeStageOne) {
  cancel_after_ = "Memory needed";
  const fs::path out = dir_ / "c.flac";
  try {
    convert(settings(Format::Flac, "2fs"), out);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_cancelled());
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir_ / "c.part"));
}

TEST_F(ConvertTrack, WriterFailureLeavesNoOutput) {
  fs::create_directories(dir_ / "d.part");  // the part file cannot be created
  EXPECT_THROW(convert(settings(Format::Flac, "2fs"), dir_ / "d.flac"), base::Error);
  EXPECT_FALSE(fs::exists(dir_ / "d.flac"));
}

TEST_F(ConvertTrack, DsfGoesThroughTheDsdStage) {
  // DSF goes through the DSD output stage, from 16fs whatever the target says.
  Settings dsd = settings(Format::Dsf, "dxd");
  dsd.dsd = 64;
  const TrackResult dsf = convert(dsd, dir_ / "e.dsf");
  EXPECT_EQ(dsf.rate, 64u * 44100u);
  EXPECT_TRUE(fs::exists(dir_ / "e.dsf"));
  EXPECT_THAT(lines_, Contains(HasSubstr("Stage 2: ×4 to 2822400 Hz (DSD64)")));
}

TEST_F(ConvertTrack, GaplessBranchPoint) {
  Settings s = settings(Format::Flac, "2fs");
  s.gapless = true;
  EXPECT_EQ(convert(s, dir_ / "f.flac").rate, 88200u);
  EXPECT_THAT(lines_,
              Contains("Gapless album: only one track in the folder, computed normally"));
}

}  // namespace
}  // namespace tessarine::engine

namespace tessarine::engine {
namespace {

TEST(Stage1, ParallelAndSequentialAgreeAndFreeTheInputs) {
  std::vector<std::vector<double>> channels(3);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (int i = 0; i < 1000; ++i) channels[c].push_back(std::sin(0.01 * i * (c + 1)));
  }
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44100, 96000, filter_transition(Filter::Nyquist));
  const OutputWindow window{0, core::output_length(1000, plan), 0, 0};
  std::vector<std::vector<double>> a = channels;
  std::vector<std::vector<double>> b = channels;
  const auto parallel = run_stage1(a, plan, window, ChannelMode::Parallel);
  const auto sequential = run_stage1(b, plan, window, ChannelMode::Sequential);
  ASSERT_EQ(parallel.size(), 3u);
  EXPECT_EQ(parallel, sequential);
  EXPECT_EQ(parallel[1], core::reconstruct_range(channels[1], plan, 0, window.count));
  for (const auto& input : a) EXPECT_EQ(input.capacity(), 0u);
  for (const auto& input : b) EXPECT_EQ(input.capacity(), 0u);
}

}  // namespace
}  // namespace tessarine::engine
