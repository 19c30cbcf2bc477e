// convert_track on small generated sources: log lines, rates, level,
// cancellation and the part file.
#include "engine/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "core/quantize.h"
#include "core/reconstruct.h"
#include "io/cover.h"
#include "io/decode.h"
#include "io/write.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/images.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// 0.1 s of a 1 kHz sine at half scale, 24 bit; the second channel is the
// first one times `second_sign`.
void write_sine_wav(const fs::path& path, std::uint32_t rate_hz, int second_sign) {
  std::vector<std::vector<std::int32_t>> channels(2);
  const int frames = static_cast<int>(rate_hz / 10);
  for (int i = 0; i < frames; ++i) {
    const double x = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate_hz);
    channels[0].push_back(static_cast<std::int32_t>(std::lround(x * 8388607)));
    channels[1].push_back(second_sign * channels[0].back());
  }
  io::write_wav(path, rate_hz, 24, channels);
}

class ConvertTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Quelle");
    source_ = dir_ / "Quelle" / "01 - Ton.wav";
    write_sine_wav(source_, 44100, -1);
  }

  Settings settings(Format format, std::string target) {
    Settings s;
    s.format = format;
    s.target = std::move(target);
    return s;
  }

  TrackResult convert(const Settings& s, const fs::path& output) {
    return convert_from(source_, s, output);
  }

  // Converts `source`, collecting the log lines and setting the cancel flag
  // once a line starting with `cancel_after_` has been logged.
  TrackResult convert_from(const fs::path& source, const Settings& s, const fs::path& output) {
    return convert_track(source, output, s, progress_, [this](std::string line) {
      lines_.push_back(line);
      if (cancel_after_ && line.starts_with(*cancel_after_)) progress_.cancel = true;
    });
  }

  test::Language language_{true};
  test::ScratchFolder scratch_;
  fs::path dir_ = scratch_.path();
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

TEST_F(ConvertTrack, CancelBeforeTheStartIsKeptWhenTheCallerAsks) {
  // The server's worker clears the flag itself when it takes a job; a request
  // made while it still prepares must stop the conversion at its first test.
  progress_.cancel = true;
  const fs::path out = dir_ / "kept" / "a.flac";
  try {
    convert_track(source_, out, settings(Format::Flac, "2fs"), progress_,
                  [this](std::string line) { lines_.push_back(std::move(line)); },
                  CancelAtStart::Keep);
    ADD_FAILURE() << "converted despite the cancel request";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_cancelled()) << e.short_text();
  }
  EXPECT_EQ(base::stage_text(progress_), "Reading");
  EXPECT_TRUE(progress_.cancelled());
  EXPECT_FALSE(fs::exists(out));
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
  // The peak is measured and logged also with a fixed gain.
  EXPECT_THAT(lines_, Contains(HasSubstr(" dBFS, gain -3.00 dB")));
  EXPECT_THAT(lines_, Contains(HasSubstr("Peak after reconstruction -6.0")));
  EXPECT_THAT(lines_, Contains("Quantisation: 24 bit, TPDF dither, noise shaping of order 7"));

  // The limit is 655 350 Hz itself, not the 384 kHz that the message names.
  try {
    convert(settings(Format::Flac, "655351"), dir_ / "c.flac");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(), "FLAC only goes up to 384 kHz; choose WAV for 655351 Hz");
  }
  EXPECT_FALSE(fs::exists(dir_ / "c.part"));
  EXPECT_EQ(convert(settings(Format::Flac, "655350"), dir_ / "c.flac").rate, 655350u);
}

TEST_F(ConvertTrack, NoiseShapingOnlyFromEightTimes44k1) {
  struct Case {
    std::string target;
    bool noise_shaping;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"4fs", true, "Quantisation: 24 bit, TPDF dither, no noise shaping"},
      {"8fs", true, "Quantisation: 24 bit, TPDF dither, noise shaping of order 7"},
      {"8fs", false, "Quantisation: 24 bit, TPDF dither, no noise shaping"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    Settings s = settings(Format::Wav, c.target);
    s.noise_shaping = c.noise_shaping;
    convert(s, dir_ / "ns.wav");
    EXPECT_THAT(lines_, Contains(c.expected)) << c.target;
  }
}

TEST_F(ConvertTrack, DitherIsSeededByTheChannelIndex) {
  // Both channels carry the same samples; only their dither seeds differ.
  const fs::path twin = dir_ / "Quelle" / "twin.wav";
  write_sine_wav(twin, 44100, +1);
  Settings s = settings(Format::Wav, "2fs");
  const fs::path out = dir_ / "twin.wav";
  convert_track(twin, out, s, progress_, [](std::string) {});

  // Oracle: each channel resampled on its own and quantised with the seed
  // 0x5EED + its index, at unity gain (the peak is below the ceiling).
  const io::DecodedAudio source = io::decode_audio_file(twin);
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44100, 88200, filter_transition(Filter::Nyquist));
  const io::DecodedAudio written = io::decode_audio_file(out);
  ASSERT_EQ(written.channels.size(), 2u);
  std::vector<std::vector<std::int32_t>> samples(2);
  for (std::size_t c = 0; c < 2; ++c) {
    for (double x : written.channels[c]) {
      samples[c].push_back(static_cast<std::int32_t>(std::lround(x * 8388608.0)));
    }
    const std::vector<double> stage1 = core::reconstruct_range(
        source.channels[c], plan, 0, core::output_length(source.channels[c].size(), plan));
    const core::QuantizedChannel expected =
        core::quantize_channel(stage1, 24, core::Dither::Triangular, nullptr, 0x5EED + c, 1.0);
    EXPECT_EQ(samples[c], expected.samples) << "channel " << c;
  }
  EXPECT_NE(samples[0], samples[1]);
}

TEST_F(ConvertTrack, DsdRateFamily) {
  const fs::path source48 = dir_ / "Quelle" / "48k.wav";
  write_sine_wav(source48, 48000, -1);
  const std::string note =
      "DSD in the usual 44.1 family: the source belongs to the 48 kHz family, whose DSD rates "
      "hardly any device plays";
  struct Case {
    fs::path source;
    Family family;
    std::string source_line;
    bool note;
  };
  const std::vector<Case> cases = {
      {source48, Family::Auto,
       "Source: 48000 Hz, 24 bit, 2 channels, 0.1 s → stage 1 705600 Hz (×147/10)", true},
      {source48, Family::F48k,
       "Source: 48000 Hz, 24 bit, 2 channels, 0.1 s → stage 1 768000 Hz (×16)", false},
      {source_, Family::Auto,
       "Source: 44100 Hz, 24 bit, 2 channels, 0.1 s → stage 1 705600 Hz (×16)", false},
  };
  // Stopped after the source line: only the rate choice is looked at here.
  cancel_after_ = "Source:";
  for (const Case& c : cases) {
    lines_.clear();
    Settings s = settings(Format::Dsf, "dxd");
    s.family = c.family;
    EXPECT_THROW(convert_from(c.source, s, dir_ / "x.dsf"), base::Cancelled);
    EXPECT_THAT(lines_, Contains(c.source_line));
    if (c.note) {
      EXPECT_THAT(lines_, Contains(note));
    } else {
      EXPECT_THAT(lines_, Not(Contains(note)));
    }
  }
}

TEST_F(ConvertTrack, SourceWithoutBitDepthShowsAQuestionMark) {
  // A floating-point WAV states no bit depth.
  const fs::path floating = dir_ / "Quelle" / "float.wav";
  const std::string command = "sox -q -n -r 44100 -e floating-point -b 32 -c 1 " +
                              test::shell_quote(floating) + " synth 0.1 sine 1000 vol 0.5";
  ASSERT_TRUE(test::run_quietly(command)) << command;
  cancel_after_ = "Source:";
  EXPECT_THROW(convert_from(floating, settings(Format::Flac, "2fs"), dir_ / "float.flac"),
               base::Cancelled);
  EXPECT_THAT(lines_,
              Contains("Source: 44100 Hz, ? bit, 1 channels, 0.1 s → target 88200 Hz (×2)"));
}

TEST_F(ConvertTrack, CancelIsTestedBetweenTheStages) {
  // A cancel request made while a step logs is seen at the next test: after
  // decoding (the request comes too late for it), before stage 1, before
  // quantising and before writing. The steps in between run to their end.
  struct Case {
    std::string cancel_after;
    std::string last_line;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"Missing tags", "Memory needed", "Reading"},
      {"Stage 1 done", "Peak after reconstruction", "Stage 1: reconstruction over the whole track"},
      {"Quantisation:", "Quantisation:", "Quantising"},
  };
  for (const Format format : {Format::Flac, Format::Wav}) {
    const fs::path out = dir_ / (format == Format::Flac ? "c.flac" : "c.wav");
    for (const Case& c : cases) {
      lines_.clear();
      cancel_after_ = c.cancel_after;
      try {
        convert(settings(format, "2fs"), out);
        ADD_FAILURE() << c.cancel_after;
      } catch (const base::Error& e) {
        EXPECT_TRUE(e.is_cancelled()) << e.short_text();
      }
      ASSERT_FALSE(lines_.empty());
      EXPECT_THAT(lines_.back(), ::testing::StartsWith(c.last_line)) << c.cancel_after;
      EXPECT_EQ(base::stage_text(progress_), c.stage) << c.cancel_after;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(dir_ / "c.part"));
    }
  }
}

TEST_F(ConvertTrack, WriterFailureLeavesTheOutputAlone) {
  fs::create_directories(dir_ / "d.part");  // the part file cannot be created
  EXPECT_THROW(convert(settings(Format::Flac, "2fs"), dir_ / "d.flac"), base::Error);
  EXPECT_FALSE(fs::exists(dir_ / "d.flac"));

  // An existing output is replaced only by the final rename.
  std::ofstream(dir_ / "d.wav") << "old";
  EXPECT_THROW(convert(settings(Format::Wav, "2fs"), dir_ / "d.wav"), base::Error);
  EXPECT_EQ(fs::file_size(dir_ / "d.wav"), 3u);
  fs::remove_all(dir_ / "d.part");
  convert(settings(Format::Wav, "2fs"), dir_ / "d.wav");
  EXPECT_GT(fs::file_size(dir_ / "d.wav"), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "d.part"));
}

TEST_F(ConvertTrack, FlacLogsEveryPictureItLeavesOut) {
  // A folder cover of 16 MiB is read (the cover limit), but its PICTURE block
  // (32 bytes of fields, the MIME type and the data) passes the 16 MiB − 1
  // that a FLAC metadata block holds.
  test::write_bytes(dir_ / "Quelle" / "cover.png", test::png_image(2, 3, io::max_cover_bytes));

  const fs::path out = dir_ / "g.flac";
  convert(settings(Format::Flac, "2fs"), out);
  EXPECT_THAT(lines_, Contains("Cover taken from the folder (2 × 3)"));
  EXPECT_THAT(lines_, Contains("Picture 1 (image/png, 16777216 bytes) does not fit the FLAC "
                               "file and was left out"));
  EXPECT_LT(fs::file_size(out), 1'000'000u);
  EXPECT_TRUE(io::decode_audio_file(out).pictures.empty());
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
  EXPECT_THAT(lines_, Contains("Gapless album: only one track in the folder, computed normally"));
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
