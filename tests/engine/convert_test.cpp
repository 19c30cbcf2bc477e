// convert_track on small generated sources: log lines, rates, level,
// cancellation and the part file.
#include "engine/convert.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "base/pool.h"
#include "core/quantize.h"
#include "core/reconstruct.h"
#include "engine/convert_steps.h"
#include "engine/gapless.h"
#include "io/cover.h"
#include "io/decode.h"
#include "io/write.h"
#include "support/address_limit.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/file_bytes.h"
#include "support/images.h"
#include "support/language.h"
#include "support/noise_bands.h"
#include "support/scratch_folder.h"
#include "support/sine_file.h"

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
    return convert_track(job(source, output, s));
  }

  // A job with this fixture's progress record, log and gapless lists.
  TrackJob job(const fs::path& source, const fs::path& output, const Settings& s) {
    return TrackJob{.source = source,
                    .destination = output,
                    .settings = s,
                    .progress = progress_,
                    .log =
                        [this](std::string line) {
                          lines_.push_back(line);
                          if (cancel_after_ && line.starts_with(*cancel_after_)) {
                            progress_.cancel = true;
                          }
                        },
                    .gapless_lists = lists_};
  }

  test::Language language_{true};
  test::ScratchFolder scratch_;
  fs::path dir_ = scratch_.path();
  fs::path source_;
  base::Progress progress_;
  GaplessLists lists_;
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
    TrackJob keep = job(source_, out, settings(Format::Flac, "2fs"));
    keep.cancel_at_start = CancelAtStart::Keep;
    convert_track(keep);
    ADD_FAILURE() << "converted despite the cancel request";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_cancelled()) << e.short_text();
  }
  EXPECT_EQ(base::stage_text(progress_), "Reading");
  EXPECT_TRUE(progress_.cancelled());
  EXPECT_FALSE(fs::exists(out));
}

// For a child process: converts this fixture's source to `out` after the
// pool has started, every later thread's stack has been made `stack` bytes
// and the address space has been limited to what is mapped plus `room`;
// exits 0 when the file was written.
class LimitedConvertTrack : public ConvertTrack {
 protected:
  [[noreturn]] void convert_in_room(Format format, const fs::path& out, rlim_t room,
                                    std::size_t stack) {
    base::start_pool();
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0 ||
        ::pthread_attr_setstacksize(&attributes, stack) != 0 ||
        ::pthread_setattr_default_np(&attributes) != 0) {
      leave(2);
    }
    if (!test::limit_address_space(room)) leave(2);
    try {
      convert(settings(format, "8fs"), out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      leave(1);
    }
    leave(fs::exists(out) ? 0 : 3);
  }

 private:
  // The child runs no destructor, so it removes its own scratch folder (the
  // death test set up a fixture of its own in it) before it exits.
  [[noreturn]] void leave(int status) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    std::_Exit(status);
  }
};

// Under an address-space limit that leaves a short track the little it
// needs (the pool has started its workers before) but no room for a thread
// beside it, the track converts all the same in every output that starts
// threads of its own: the quantisers of FLAC and WAV, the overlapped DSD
// stage. The threads' stacks are made larger than the room, so that no
// thread fits whatever the machine's libraries take. Each conversion runs in
// a child process, which the limit does not outlive. (The address sanitizer
// reserves its shadow memory up front and does not run under such a limit.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(LimitedConvertTrack, ATrackThatFitsConvertsWhereNoThreadFits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr rlim_t kRoom = rlim_t{40} << 20;             // about twice what the track takes
  constexpr std::size_t kStack = std::size_t{64} << 20;  // more than the room
  for (const auto& [format, name] :
       {std::pair{Format::Flac, "a.flac"}, std::pair{Format::Wav, "a.wav"},
        std::pair{Format::Dsf, "a.dsf"}}) {
    const fs::path out = dir_ / "limited" / name;
    EXPECT_EXIT(convert_in_room(format, out, kRoom, kStack), ::testing::ExitedWithCode(0), "")
        << name;
  }
}
#endif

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
  // Both channels carry the same samples; only their dither seeds differ, on
  // the FLAC route and on the WAV route alike.
  const fs::path twin = dir_ / "Quelle" / "twin.wav";
  write_sine_wav(twin, 44100, +1);
  // Oracle: each channel resampled on its own and quantised with the seed
  // 0x5EED + its index, at unity gain (the peak is below the ceiling).
  const io::DecodedAudio source = io::decode_audio_file(twin);
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44100, 88200, filter_transition(Filter::Nyquist));
  for (const Format format : {Format::Wav, Format::Flac}) {
    const fs::path out = dir_ / (format == Format::Wav ? "twin.wav" : "twin.flac");
    convert_from(twin, settings(format, "2fs"), out);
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
      EXPECT_EQ(samples[c], expected.samples) << out.filename() << ", channel " << c;
    }
    EXPECT_NE(samples[0], samples[1]) << out.filename();
  }
}

TEST_F(ConvertTrack, WithoutDitherEverySampleIsTheRoundedStage1Value) {
  // The setting reaches both routes: no dither, no noise shaping below 8fs.
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44100, 88200, filter_transition(Filter::Nyquist));
  const io::DecodedAudio source = io::decode_audio_file(source_);
  for (const Format format : {Format::Wav, Format::Flac}) {
    const fs::path out = dir_ / (format == Format::Wav ? "plain.wav" : "plain.flac");
    Settings s = settings(format, "2fs");
    s.dither = false;
    convert(s, out);
    EXPECT_THAT(lines_, Contains("Quantisation: 24 bit, no dither, no noise shaping"));
    const io::DecodedAudio written = io::decode_audio_file(out);
    ASSERT_EQ(written.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
      const std::vector<double> stage1 = core::reconstruct_range(
          source.channels[c], plan, 0, core::output_length(source.channels[c].size(), plan));
      const core::QuantizedChannel expected =
          core::quantize_channel(stage1, 24, core::Dither::Off, nullptr, 0, 1.0);
      std::vector<std::int32_t> samples;
      for (double x : written.channels[c]) {
        samples.push_back(static_cast<std::int32_t>(std::lround(x * 8388608.0)));
      }
      EXPECT_EQ(samples, expected.samples) << out.filename() << ", channel " << c;
    }
  }
}

// The stage-1 values of every channel of `source` at `rate_hz` with the
// default filter, computed on their own (the oracle of the PCM tests).
std::vector<std::vector<double>> stage1_of(const fs::path& source, std::uint32_t rate_hz) {
  const io::DecodedAudio audio = io::decode_audio_file(source);
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(audio.rate_hz, rate_hz, filter_transition(Filter::Nyquist));
  std::vector<std::vector<double>> stage1;
  for (const std::vector<double>& channel : audio.channels) {
    stage1.push_back(
        core::reconstruct_range(channel, plan, 0, core::output_length(channel.size(), plan)));
  }
  return stage1;
}

// Quantisation error in LSB of 24 bit: integers minus the exact values.
std::vector<double> error_lsb(std::span<const double> written, std::span<const double> exact) {
  std::vector<double> error(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    error[i] = std::round(written[i] * 8388608.0) - exact[i] * 8388608.0;
  }
  return error;
}

TEST_F(ConvertTrack, NoiseShapingMovesTheNoiseAboveTheAudioBandOnEveryRoute) {
  // Each band of the shaped error against the plain TPDF quantiser's error of
  // the same stage-1 values and seed. The filter keeps the band up to 24 kHz
  // quiet and pushes the noise far above it: a band edge in the wrong place
  // (2.4 kHz instead of 24 kHz) leaves 20 to 24 kHz noisier than the plain
  // quantiser.
  constexpr std::uint32_t kRate = 352'800;
  const std::vector<double> edges = {0, 2'400, 20'000, 24'000, 60'000, kRate / 2.0};
  // Shaped against plain, in dB (this fixture measures about −85, −78, −72,
  // +9 and +20). An order of 5 or an H∞ bound of 3 breaks them too.
  struct Limit {
    const char* band;
    double low_db;
    double high_db;
  };
  const std::vector<Limit> limits = {{"0 to 2.4 kHz", -300.0, -75.0},
                                     {"2.4 to 20 kHz", -300.0, -70.0},
                                     {"20 to 24 kHz", -300.0, -65.0},
                                     {"24 to 60 kHz", 3.0, 15.0},
                                     {"60 kHz to Nyquist", 15.0, 25.0}};
  const std::vector<std::vector<double>> stage1 = stage1_of(source_, kRate);
  for (const Format format : {Format::Flac, Format::Wav}) {
    const fs::path out = dir_ / (format == Format::Flac ? "ns.flac" : "ns.wav");
    convert(settings(format, "8fs"), out);
    const io::DecodedAudio written = io::decode_audio_file(out);
    ASSERT_EQ(written.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
      const core::QuantizedChannel flat = core::quantize_channel(
          stage1[c], 24, core::Dither::Triangular, nullptr, core::kDitherSeed + c, 1.0);
      std::vector<double> flat_values(flat.samples.begin(), flat.samples.end());
      for (double& v : flat_values) v /= 8388608.0;
      const std::vector<double> shaped_power =
          test::band_powers(error_lsb(written.channels[c], stage1[c]), kRate, edges);
      const std::vector<double> flat_power =
          test::band_powers(error_lsb(flat_values, stage1[c]), kRate, edges);
      for (std::size_t b = 0; b < limits.size(); ++b) {
        const double db = 10.0 * std::log10(shaped_power[b] / flat_power[b]);
        EXPECT_GT(db, limits[b].low_db) << limits[b].band << ", channel " << c;
        EXPECT_LT(db, limits[b].high_db) << limits[b].band << ", channel " << c;
      }
    }
  }
}

TEST_F(ConvertTrack, TheLevelComesFromTheLoudestChannel) {
  // Left quiet, right near full scale: the automatic level follows the right
  // channel on every route and in every memory mode. A level taken from the
  // first channel alone would keep the gain at 0 dB and clip the right one.
  const fs::path source = dir_ / "Quelle" / "loud right.wav";
  const double amplitudes[] = {0.3, 0.999};
  test::write_sine_file(source, 44'100, amplitudes, 4'410);
  struct Case {
    Format format;
    const char* extension;
    const char* switch_name;  // a memory-plan switch, or none
    double ceiling;           // of the automatic level
  };
  const Case cases[] = {
      {Format::Flac, "flac", "", kAutoLevelCeiling},
      {Format::Wav, "wav", "", kAutoLevelCeiling},
      {Format::Dsf, "dsf", "", 0.9},
      {Format::Dsf, "dsf", "TESSARINE_KANALWEISE", 0.9},
      {Format::Dsf, "dsf", "TESSARINE_AUSLAGERN", 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + c.switch_name);
    const test::ScopedEnvironment memory_switch(c.switch_name, "1");
    lines_.clear();
    Settings s = settings(c.format, "2fs");
    s.dsd = 64;
    const fs::path out = dir_ / fmt::format("level {}.{}", c.switch_name, c.extension);
    const TrackResult result = convert_from(source, s, out);
    // The reconstructed peak of the right channel lies a hair above 0.999.
    EXPECT_LT(result.gain_db, 20.0 * std::log10(c.ceiling / 0.999));
    EXPECT_GT(result.gain_db, 20.0 * std::log10(c.ceiling / 1.001));
    EXPECT_THAT(lines_, Not(Contains(HasSubstr("clipped"))));
    if (*c.switch_name != '\0') {
      EXPECT_THAT(lines_, Contains(HasSubstr("(channels one by one")));
    }
    if (c.format == Format::Dsf) continue;
    EXPECT_THAT(lines_, Contains(HasSubstr("Peak after reconstruction -0.01 dBFS")));
    const io::DecodedAudio written = io::decode_audio_file(out);
    ASSERT_EQ(written.channels.size(), 2u);
    const double gain = std::pow(10.0, result.gain_db / 20.0);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      double peak = 0.0;
      for (double x : written.channels[ch]) peak = std::max(peak, std::fabs(x));
      EXPECT_NEAR(peak, amplitudes[ch] * gain, 0.002) << "channel " << ch;
    }
  }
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
  test::write_bytes(dir_ / "Quelle" / "cover.png", test::png_image(2, 3, io::kMaxCoverBytes));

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
  const Stage1 parallel = run_stage1(a, plan, window, ChannelMode::Parallel);
  const Stage1 sequential = run_stage1(b, plan, window, ChannelMode::Sequential);
  ASSERT_EQ(parallel.channels.size(), 3u);
  EXPECT_EQ(parallel.channels, sequential.channels);
  const std::vector<double> expected = core::reconstruct_range(channels[1], plan, 0, window.count);
  EXPECT_TRUE(std::ranges::equal(parallel.channels[1], expected));
  // The scan taken while writing is the scan of the values.
  Stage1Scan scan;
  for (const auto& channel : parallel.channels) scan.add(scan_stage1(channel.span()));
  EXPECT_EQ(parallel.scan.peak, scan.peak);
  EXPECT_TRUE(parallel.scan.all_finite);
  EXPECT_EQ(sequential.scan.peak, scan.peak);
  for (const auto& input : a) EXPECT_EQ(input.capacity(), 0u);
  for (const auto& input : b) EXPECT_EQ(input.capacity(), 0u);
}

}  // namespace
}  // namespace tessarine::engine
