// The DSD output stage called directly with synthetic stage-1 data: level and
// designs, trimming, the file through the part file, the three ways of
// running the channels (same bytes), cancellation, refusals, and the quality
// of the result through an independent decoder (ffmpeg's DSF demuxer and DSD
// decoder) and ffprobe.
#include "engine/dsd_stage.h"

#include <fcntl.h>
#include <fftw3.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/messages.h"
#include "base/unique_fd.h"
#include "core/fftw.h"
#include "core/intermediate.h"
#include "core/reconstruct.h"
#include "engine/convert_steps.h"
#include "engine/dsd_overlap.h"
#include "engine/gapless.h"
#include "engine/progress.h"
#include "engine/settings.h"
#include "io/dsf.h"
#include "support/child_process.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run;
using test::ScratchFolder;
using test::shell_quote;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::uint32_t kStage1Rate = 705'600;  // 16 × 44 100

struct Lines {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string line) { lines.push_back(std::move(line)); };
  }
  std::size_t count_containing(const std::string& part) const {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
};

// English messages for the length of a scope.
class English : public test::Language {
 public:
  English() : test::Language(true) {}
};

Settings dsd_settings(std::uint32_t dsd = 64) {
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = dsd;
  settings.dsd_order = 7;
  settings.dsd_hinf = 1.45;
  return settings;
}

GainMode auto_gain() { return GainMode{GainMode::Kind::Auto, 0.0}; }

// Lists of this test program's own: the calls without a carry never reach
// them.
GaplessLists& test_lists() {
  static GaplessLists lists;
  return lists;
}

// The job of a DSD stage call: its destination, settings, progress, log and
// gapless lists.
TrackJob dsd_job(const fs::path& output, const Settings& settings, base::Progress& progress,
                 const LogSink& log, GaplessLists& lists = test_lists()) {
  return TrackJob{.source = {},
                  .destination = output,
                  .settings = settings,
                  .progress = progress,
                  .log = log,
                  .gapless_lists = lists};
}

// What the conversion would have planned: the level, the window at
// kStage1Rate, the track's length, an album peak and the carry.
PlannedTrack planned(GainMode gain, OutputWindow window, double seconds,
                     std::optional<double> album_peak = std::nullopt,
                     const core::GaplessCarry* carry = nullptr) {
  PlannedTrack track;
  track.gain = gain;
  track.window = window;
  track.stage1_rate_hz = kStage1Rate;
  track.seconds = seconds;
  track.album_peak = album_peak;
  track.carry = carry;
  track.started = std::chrono::steady_clock::now();
  return track;
}

// A stage-1 sine at kStage1Rate.
std::vector<double> sine(double frequency_hz, double amplitude, double seconds,
                         double phase = 0.0) {
  const auto n = static_cast<std::size_t>(seconds * kStage1Rate);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude *
             std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / kStage1Rate +
                      phase);
  }
  return out;
}

bool has_stage_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("tessarine-stufe1-")) return true;
  }
  return false;
}

// ---- setup_dsd_stage2 ----------------------------------------------------------

struct SetupCase {
  const char* name;
  std::uint32_t dsd;
  std::uint32_t stage1_rate;
  GainMode gain;
  double peak;
  std::uint64_t factor;
  std::uint32_t dsd_rate;
  double linear;
  const char* line;
};

TEST(DsdStage2Setup, LevelRateAndLogLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const GainMode none{GainMode::Kind::None, 0.0};
  const SetupCase cases[] = {
      {"defaults, quiet peak", 64, 705'600, auto_gain(), 0.5, 4, 2'822'400, 1.0,
       "Stufe 2: ×4 auf 2822400 Hz (DSD64), Modulator 7. Ordnung, H∞ 1.45, Verstärkung +0.00 dB"},
      {"loud peak", 64, 705'600, auto_gain(), 1.2, 4, 2'822'400, 0.75,
       "Stufe 2: ×4 auf 2822400 Hz (DSD64), Modulator 7. Ordnung, H∞ 1.45, Verstärkung -2.50 dB"},
      {"peak at the ceiling", 128, 705'600, auto_gain(), 0.9, 8, 5'644'800, 1.0, nullptr},
      {"silence", 64, 705'600, auto_gain(), 0.0, 4, 2'822'400, 1.0, nullptr},
      {"NaN peak", 64, 705'600, auto_gain(), nan, 4, 2'822'400, 1.0, nullptr},
      {"fixed -3 dB", 256, 705'600, GainMode{GainMode::Kind::Db, -3.0}, 2.0, 16, 11'289'600,
       0.7079457843841379,
       "Stufe 2: ×16 auf 11289600 Hz (DSD256), Modulator 7. Ordnung, H∞ 1.45, Verstärkung -3.00 "
       "dB"},
      {"none", 64, 705'600, none, 5.0, 4, 2'822'400, 1.0,
       "Stufe 2: ×4 auf 2822400 Hz (DSD64), Modulator 7. Ordnung, H∞ 1.45, Verstärkung +0.00 dB"},
      {"DSD64 from 48k", 64, 768'000, none, 1.0, 4, 3'072'000, 1.0, nullptr},
      {"DSD512 from 48k", 512, 768'000, none, 1.0, 32, 24'576'000, 1.0, nullptr},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lines log;
    const core::DsdStage2 stage2 =
        setup_dsd_stage2(dsd_settings(c.dsd), c.gain, c.stage1_rate, c.peak, log.sink());
    EXPECT_EQ(stage2.factor, c.factor);
    EXPECT_EQ(stage2.dsd_rate, c.dsd_rate);
    EXPECT_NEAR(stage2.gain, c.linear, 1e-12);
    EXPECT_EQ(stage2.bank.phases, c.factor);
    EXPECT_EQ(stage2.bank.branches.size(), c.factor);
    EXPECT_EQ(stage2.ntf.b.size(), 8u);  // order 7
    ASSERT_EQ(log.lines.size(), 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(log.lines[0], c.line);
    }
  }
}

TEST(DsdStage2Setup, EnglishLine) {
  English english;
  Lines log;
  setup_dsd_stage2(dsd_settings(64), auto_gain(), kStage1Rate, 1.2, log.sink());
  EXPECT_THAT(log.lines, ElementsAre("Stage 2: ×4 to 2822400 Hz (DSD64), modulator of order 7, H∞ "
                                     "1.45, gain -2.50 dB"));
}

TEST(DsdStage2Setup, NonFiniteBoundRefusedBySettingsCheck) {
  for (double bound :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    Settings settings = dsd_settings();
    settings.dsd_hinf = bound;
    try {
      check_settings(settings);
      ADD_FAILURE() << "accepted " << bound;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.short_text(), "H∞-Schranke des Modulators muss eine endliche Zahl sein");
    }
    English english;
    try {
      check_settings(settings);
      ADD_FAILURE() << "accepted " << bound;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.short_text(), "Modulator H∞ bound must be a finite number");
    }
  }
  Settings odd = dsd_settings();
  odd.dsd_hinf = -4.0;  // finite values stay unchecked
  EXPECT_NO_THROW(check_settings(odd));
}

// ---- trim_channel_bits -----------------------------------------------------------

TEST(TrimChannelBits, Examples) {
  using Bits = base::LargeArray<std::uint8_t>;
  std::vector<std::uint8_t> source(5000);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bits bits = Bits::copy_of(source);

  const Bits kept = trim_channel_bits(1000, 8192, Bits::copy_of(source), 4);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), source.begin() + 4096));

  const Bits three = trim_channel_bits(3, 0, Bits::copy_of(source), 4);
  EXPECT_THAT(three, ElementsAre(source[0], source[1]));

  const std::uint8_t* data = bits.data();
  const Bits whole = trim_channel_bits(10'000, 0, std::move(bits), 4);
  EXPECT_EQ(whole.data(), data);  // the buffer itself, not a copy
  EXPECT_EQ(whole.size(), 5000u);

  EXPECT_TRUE(trim_channel_bits(0, 8, Bits(100), 8).empty());
  EXPECT_THROW(trim_channel_bits(1000, 8192, Bits(4500), 4), base::InternalError);
  // A lead of 4 stage-1 samples at factor 4 is 16 bits, whole bytes; 3 are not.
  EXPECT_EQ(trim_channel_bits(8, 4, Bits(10), 4).size(), 4u);
  EXPECT_THROW(trim_channel_bits(8, 3, Bits(10), 4), base::InternalError);
}

// ---- finish_dsd --------------------------------------------------------------------

core::DsdStage2 stage2_64() {
  Lines ignored;
  return setup_dsd_stage2(dsd_settings(64), auto_gain(), kStage1Rate, 0.5, ignored.sink());
}

base::LargeArray<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  base::LargeArray<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::vector<ChannelBits> one_channel(base::LargeArray<std::uint8_t> bits,
                                     std::uint64_t resets = 0) {
  std::vector<ChannelBits> channels;
  channels.push_back({std::move(bits), resets});
  return channels;
}

TEST(FinishDsd, ResetWarningFileAndResult) {
  ScratchFolder dir;
  const fs::path output = dir / "new/folder/track.dsf";
  io::DecodedAudio audio;
  audio.tags = {{"TITLE", "Eins"}};
  std::vector<ChannelBits> channels;
  channels.push_back({pattern(10'000, 1), 2});
  channels.push_back({pattern(10'000, 2), 3});
  base::Progress progress;
  Lines log;
  const TrackResult result =
      finish_dsd(dsd_job(output, dsd_settings(), progress, log.sink()),
                 planned(auto_gain(), {}, 12.5), stage2_64(), audio, 80'000, std::move(channels));
  EXPECT_THAT(log.lines, ElementsAre("Achtung: Modulator 5× instabil geworden und zurückgesetzt"));
  EXPECT_EQ(base::stage_text(progress), "Schreiben");
  EXPECT_EQ(result.rate, 2'822'400u);
  EXPECT_EQ(result.gain_db, 0.0);
  EXPECT_EQ(result.seconds, 12.5);
  EXPECT_GE(result.elapsed, 0.0);
  EXPECT_FALSE(fs::exists(dir / "new/folder/track.part"));
  const std::vector<std::uint8_t> file = read_bytes(output);
  ASSERT_GT(file.size(), 92u + 8192u);
  const base::LargeArray<std::uint8_t> first = pattern(4096, 1);
  const base::LargeArray<std::uint8_t> second = pattern(4096, 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin() + 92));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), file.begin() + 92 + 4096));

  English english;
  Lines quiet;
  finish_dsd(dsd_job(dir / "b.dsf", dsd_settings(), progress, quiet.sink()),
             planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0)));
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(base::stage_text(progress), "Writing");
  Lines warned;
  finish_dsd(dsd_job(dir / "c.dsf", dsd_settings(), progress, warned.sink()),
             planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0), 1));
  EXPECT_THAT(warned.lines, ElementsAre("Caution: modulator became unstable 1× and was reset"));
}

TEST(FinishDsd, PictureThatCannotFitIsLeftOutWithALogLine) {
  ScratchFolder dir;
  io::DecodedAudio audio;
  audio.tags = {{"TITLE", "Groß"}};
  io::Picture small{"image/png", std::vector<std::uint8_t>(100, 7), 3, 1, 1};
  io::Picture huge{"image/jpeg", std::vector<std::uint8_t>(io::kId3MaxFramesBytes, 0), 3, 1, 1};
  audio.pictures.push_back(std::move(small));
  audio.pictures.push_back(std::move(huge));  // not copied: 256 MiB
  base::Progress progress;
  Lines log;
  finish_dsd(dsd_job(dir / "x.dsf", dsd_settings(), progress, log.sink()),
             planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0)));
  EXPECT_THAT(log.lines, ElementsAre("Bild 2 (image/jpeg, 268435455 Bytes) passt nicht ins "
                                     "ID3-Tag der DSF-Datei und fehlt darin"));
  EXPECT_LT(fs::file_size(dir / "x.dsf"), 100'000u);
}

TEST(FinishDsd, FolderAndRenameFailures) {
  ScratchFolder dir;
  io::DecodedAudio audio;
  base::Progress progress;
  Lines log;
  {
    std::ofstream(dir / "plain") << "x";
    EXPECT_THROW(
        finish_dsd(dsd_job(dir / "plain/sub/x.dsf", dsd_settings(), progress, log.sink()),
                   planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0))),
        base::Error);
  }
  {
    // The destination is a folder that is not empty: the rename fails, names
    // both files, and the failed conversion removes its part file.
    fs::create_directories(dir / "busy.dsf/inside");
    try {
      finish_dsd(dsd_job(dir / "busy.dsf", dsd_settings(), progress, log.sink()),
                 planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0)));
      ADD_FAILURE() << "rename over a folder succeeded";
    } catch (const base::Error& error) {
      ASSERT_EQ(error.chain().size(), 2u);
      EXPECT_EQ(error.chain().front(), "cannot rename " + (dir / "busy.part").string() + " to " +
                                           (dir / "busy.dsf").string());
    }
    EXPECT_FALSE(fs::exists(dir / "busy.part"));
    EXPECT_TRUE(fs::exists(dir / "busy.dsf/inside"));
  }
  {
    // The writer's refusal comes before it creates the part file.
    EXPECT_THROW(finish_dsd(dsd_job(dir / "empty.dsf", dsd_settings(), progress, log.sink()),
                            planned(auto_gain(), {}, 1.0), stage2_64(), audio, 0, one_channel({})),
                 base::Error);
    EXPECT_FALSE(fs::exists(dir / "empty.part"));
  }
  {
    base::Progress cancelled;
    cancelled.cancel = true;
    try {
      finish_dsd(dsd_job(dir / "stop.dsf", dsd_settings(), cancelled, log.sink()),
                 planned(auto_gain(), {}, 1.0), stage2_64(), audio, 8, one_channel(pattern(1, 0)));
      ADD_FAILURE() << "not cancelled";
    } catch (const base::Error& error) {
      EXPECT_TRUE(error.is_cancelled());
    }
    EXPECT_FALSE(fs::exists(dir / "stop.part"));
    EXPECT_FALSE(fs::exists(dir / "stop.dsf"));
  }
}

// ---- the three modes ----------------------------------------------------------------

struct Track {
  io::DecodedAudio audio;  // 44.1 kHz source
  core::ReconstructionPlan plan;
  OutputWindow window;
  std::vector<std::vector<double>> stage1;
  double peak = 0.0;
};

Track make_track(std::size_t channels, double seconds) {
  Track track;
  track.audio.rate_hz = 44'100;
  track.audio.tags = {{"TITLE", "Drei Wege"}, {"ARTIST", "Prüfung"}};
  const auto frames = static_cast<std::size_t>(seconds * 44'100);
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<double> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / 44'100.0;
      // Loud enough that the automatic level lowers it.
      samples[i] = 0.6 * std::sin(2 * std::numbers::pi * (997.0 + 500.0 * c) * t) +
                   0.35 * std::sin(2 * std::numbers::pi * 5003.0 * t + c);
    }
    track.audio.channels.push_back(std::move(samples));
  }
  track.plan = core::plan_reconstruction(44'100, kStage1Rate, core::Transition{0.997, 1.003});
  const std::uint64_t length = core::output_length(frames, track.plan);
  track.window = OutputWindow{0, length, 0, 0};
  for (const auto& channel : track.audio.channels) {
    track.stage1.push_back(core::reconstruct_range(channel, track.plan, 0, length));
  }
  track.peak = peak_of(track.stage1);
  return track;
}

// The stage-1 lists as the conversion hands them on: whole-track arrays.
Stage1Channels whole_track(const std::vector<std::vector<double>>& channels) {
  Stage1Channels out;
  for (const auto& channel : channels) out.push_back(base::LargeArray<double>::copy_of(channel));
  return out;
}

io::DecodedAudio tags_only(const io::DecodedAudio& audio) {
  io::DecodedAudio out;
  out.rate_hz = audio.rate_hz;
  out.tags = audio.tags;
  out.pictures = audio.pictures;
  return out;
}

TEST(DsdModes, SameBytesInEveryMode) {
  ScratchFolder dir;
  const Track track = make_track(2, 0.5);
  ASSERT_GT(track.peak, 0.9);
  const Settings settings = dsd_settings(64);

  base::Progress progress;
  Lines memory_log;
  const TrackResult in_memory =
      convert_dsd_in_memory(dsd_job(dir / "memory.dsf", settings, progress, memory_log.sink()),
                            planned(auto_gain(), track.window, 0.5, std::nullopt, nullptr),
                            tags_only(track.audio), whole_track(track.stage1), track.peak);
  EXPECT_THAT(memory_log.lines, ElementsAre(StartsWith("Stufe 2: ×4 auf 2822400 Hz")));
  EXPECT_LT(in_memory.gain_db, 0.0);

  Lines wise_log;
  io::DecodedAudio wise_audio = track.audio;
  const TrackResult wise =
      convert_dsd_channelwise(dsd_job(dir / "wise.dsf", settings, progress, wise_log.sink()),
                              planned(auto_gain(), track.window, 0.5, std::nullopt, nullptr),
                              wise_audio, track.plan, std::nullopt);
  EXPECT_TRUE(wise_audio.channels.empty());
  EXPECT_EQ(wise.gain_db, in_memory.gain_db);
  ASSERT_EQ(wise_log.lines.size(), 4u);
  // Two decimals with a sign for the level, one decimal for the seconds.
  EXPECT_THAT(wise_log.lines[0],
              MatchesRegex("Spitzenpegel [+-][0-9]+\\.[0-9]{2} dBFS, gesucht in [0-9]+\\.[0-9] s"));
  EXPECT_THAT(wise_log.lines[0],
              StartsWith(fmt::format("Spitzenpegel {:+.2f} dBFS", 20.0 * std::log10(track.peak))));
  EXPECT_THAT(wise_log.lines[1], StartsWith("Stufe 2: "));
  EXPECT_THAT(wise_log.lines[2], MatchesRegex("Kanal 1 von 2 fertig in [0-9]+\\.[0-9] s"));
  EXPECT_THAT(wise_log.lines[3], MatchesRegex("Kanal 2 von 2 fertig in [0-9]+\\.[0-9] s"));

  const fs::path folder = dir / "intermediate";
  fs::create_directories(folder);
  Lines disk_log;
  io::DecodedAudio disk_audio = track.audio;
  const TrackResult disk =
      convert_dsd_channelwise(dsd_job(dir / "disk.dsf", settings, progress, disk_log.sink()),
                              planned(auto_gain(), track.window, 0.5, std::nullopt, nullptr),
                              disk_audio, track.plan, folder);
  EXPECT_EQ(disk.rate, 2'822'400u);
  EXPECT_FALSE(has_stage_folder(folder));
  EXPECT_EQ(disk_log.lines.size(), 4u);

  const std::vector<std::uint8_t> reference = read_bytes(dir / "memory.dsf");
  ASSERT_GT(reference.size(), 100'000u);
  EXPECT_TRUE(read_bytes(dir / "wise.dsf") == reference);
  EXPECT_TRUE(read_bytes(dir / "disk.dsf") == reference);

  // A fixed level skips the peak pass; an album peak replaces it.
  Lines fixed_log;
  io::DecodedAudio fixed_audio = track.audio;
  convert_dsd_channelwise(
      dsd_job(dir / "fixed.dsf", settings, progress, fixed_log.sink()),
      planned(GainMode{GainMode::Kind::Db, -1.0}, track.window, 0.5, std::nullopt, nullptr),
      fixed_audio, track.plan, std::nullopt);
  EXPECT_THAT(fixed_log.lines[0], HasSubstr("Verstärkung -1.00 dB"));
  Lines album_log;
  io::DecodedAudio album_audio = track.audio;
  const TrackResult album = convert_dsd_channelwise(
      dsd_job(dir / "album.dsf", settings, progress, album_log.sink()),
      planned(auto_gain(), track.window, 0.5, 1.8, nullptr), album_audio, track.plan, std::nullopt);
  EXPECT_THAT(album_log.lines[0], StartsWith("Stufe 2: "));
  EXPECT_NEAR(album.gain_db, 20 * std::log10(0.5), 1e-12);
}

// The overlapped mode against the in-memory mode on the same stage-1 result:
// the same file whether the automatic level is known before the second
// channel's stage 1 (the first channel is the louder one) or not (the second
// is louder, so the first channel's modulator runs again at the final
// level), with a fixed level, with an album peak, for one channel and for a
// window of an odd count without a tail (the modulator makes only half of
// each channel's last byte, and the writer that follows it must not wait for
// more); the
// log lines come in the order of the in-memory route and the stage turns to
// "Modulator" once the first modulator starts.
TEST(DsdModes, OverlappedGivesTheBytesOfTheInMemoryMode) {
  ScratchFolder dir;
  struct Case {
    std::string name;
    std::size_t channels;
    double second_scale;  // the second channel's level against make_track's
    GainMode gain;
    std::optional<double> album_peak;
    bool runs_again;  // the first channel's level changes with the second's peak
    std::uint64_t dropped;  // stage-1 samples taken off the window's end
  };
  const std::vector<Case> cases = {
      {"first louder", 2, 0.5, auto_gain(), std::nullopt, false, 0},
      {"second louder", 2, 1.4, auto_gain(), std::nullopt, true, 0},
      {"fixed level", 2, 1.4, GainMode{GainMode::Kind::Db, -2.0}, std::nullopt, false, 0},
      {"album peak", 2, 1.4, auto_gain(), 1.7, false, 0},
      {"mono", 1, 1.0, auto_gain(), std::nullopt, false, 0},
      {"odd count", 2, 0.5, auto_gain(), std::nullopt, false, 1},
  };
  const Settings settings = dsd_settings(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track = make_track(c.channels, 0.4);
    if (c.channels > 1) {
      for (double& x : track.audio.channels[1]) x *= c.second_scale;
      track.stage1[1] = core::reconstruct_range(track.audio.channels[1], track.plan, 0,
                                                track.window.count);
    }
    track.window.count -= c.dropped;
    ASSERT_EQ(track.window.count % 2, c.dropped);  // at ×4, an odd count ends in half a byte
    for (auto& channel : track.stage1) channel.resize(track.window.count);
    track.peak = peak_of(track.stage1);
    if (c.channels > 1) {
      const double first_alone = peak_of(std::span(track.stage1.data(), 1));
      if (!c.album_peak && c.gain.kind == GainMode::Kind::Auto) {
        EXPECT_EQ(c.runs_again,
                  dsd_gain_factor(c.gain, first_alone) != dsd_gain_factor(c.gain, track.peak));
      }
    }
    base::Progress progress;
    Lines memory_log;
    const double peak = c.album_peak.value_or(track.peak);
    convert_dsd_in_memory(dsd_job(dir / "memory.dsf", settings, progress, memory_log.sink()),
                          planned(c.gain, track.window, 0.4, c.album_peak), tags_only(track.audio),
                          whole_track(track.stage1), peak);

    std::vector<std::string> seen;
    const LogSink log = [&](std::string line) {
      seen.push_back(base::stage_text(progress) + " | " + line);
    };
    io::DecodedAudio audio = track.audio;
    enter_stage(progress, TrackStage::Reconstruction);
    const TrackResult result = convert_dsd_overlapped(
        dsd_job(dir / "overlap.dsf", settings, progress, log),
        planned(c.gain, track.window, 0.4, c.album_peak), audio, track.plan,
        std::uint64_t{1} << 40, std::chrono::steady_clock::now());
    EXPECT_TRUE(audio.channels.empty());
    EXPECT_EQ(result.rate, 2'822'400u);
    EXPECT_TRUE(read_bytes(dir / "overlap.dsf") == read_bytes(dir / "memory.dsf"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0], MatchesRegex("Modulator \\| Stufe 1 fertig in [0-9]+\\.[0-9] s"));
    EXPECT_THAT(seen[1], HasSubstr("| " + memory_log.lines[0]));
    EXPECT_EQ(base::stage_text(progress), "Schreiben");
    // Every counted step belongs to a run that was kept: none taken twice.
    EXPECT_LE(progress.done.load(), c.channels * 4 * track.window.count);
  }
}

// A cancel while the modulators run ends the overlapped mode with Cancelled,
// without a file, after every thread it started has ended.
TEST(DsdModes, OverlappedCancelEndsEveryThread) {
  ScratchFolder dir;
  const Track track = make_track(2, 3.0);
  bool cancelled = false;
  for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
    base::Progress progress;
    std::atomic<bool> over{false};
    std::thread watcher([&] {
      while (!over.load() && base::stage_text(progress) != "Modulator") std::this_thread::yield();
      progress.cancel = true;
    });
    io::DecodedAudio audio = track.audio;
    Lines log;
    try {
      convert_dsd_overlapped(dsd_job(dir / "stop.dsf", dsd_settings(64), progress, log.sink()),
                             planned(auto_gain(), track.window, 3.0), audio, track.plan,
                             std::uint64_t{1} << 40, std::chrono::steady_clock::now());
    } catch (const base::Cancelled&) {
      cancelled = true;
      EXPECT_FALSE(fs::exists(dir / "stop.dsf"));
      EXPECT_FALSE(fs::exists(dir / "stop.part"));
    }
    over = true;
    watcher.join();
  }
  EXPECT_TRUE(cancelled) << "the cancel never came before the end of the conversion";
}

// The overlapped mode opens its file before the modulators end: a folder
// that cannot be made fails the track with the file error while the
// modulators run, and a rename that fails after the streamed writing leaves
// neither the part file nor a result; every thread has ended either way.
TEST(DsdModes, OverlappedFileFailures) {
  ScratchFolder dir;
  const Track track = make_track(2, 0.3);
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "busy.dsf/inside");
  for (const fs::path& destination : {dir / "plain/sub/x.dsf", dir / "busy.dsf"}) {
    SCOPED_TRACE(destination.string());
    base::Progress progress;
    io::DecodedAudio audio = track.audio;
    Lines log;
    try {
      convert_dsd_overlapped(dsd_job(destination, dsd_settings(64), progress, log.sink()),
                             planned(auto_gain(), track.window, 0.3), audio, track.plan,
                             std::uint64_t{1} << 40, std::chrono::steady_clock::now());
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& error) {
      EXPECT_FALSE(error.is_cancelled());
    }
  }
  EXPECT_FALSE(fs::exists(dir / "busy.part"));
  EXPECT_TRUE(fs::exists(dir / "busy.dsf/inside"));
}

TEST(DsdModes, StagesOfTheChannelByChannelModes) {
  // The stage text at each log line tells the order of the stages.
  const Track track = make_track(2, 0.1);
  base::Progress progress;
  std::vector<std::string> seen;
  std::vector<std::uint64_t> totals;
  LogSink log = [&](std::string line) {
    seen.push_back(base::stage_text(progress) + " | " + line);
    totals.push_back(progress.total.load());
  };
  io::DecodedAudio audio = track.audio;
  ScratchFolder dir;
  convert_dsd_channelwise(dsd_job(dir / "s.dsf", dsd_settings(64), progress, log),
                          planned(auto_gain(), track.window, 0.1, std::nullopt, nullptr), audio,
                          track.plan, std::nullopt);
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(totals.size(), 4u);
  EXPECT_EQ(totals[2], 4 * track.stage1[0].size());
  EXPECT_EQ(totals[3], 4 * track.stage1[1].size());
  EXPECT_THAT(seen[0], StartsWith("Stufe 1a: Spitzenpegel suchen, Kanal für Kanal | "));
  EXPECT_THAT(seen[1], StartsWith("Stufe 1a: Spitzenpegel suchen, Kanal für Kanal | Stufe 2"));
  EXPECT_THAT(seen[2], StartsWith("Kanal 1 von 2: Modulator | Kanal 1 von 2 fertig"));
  EXPECT_THAT(seen[3], StartsWith("Kanal 2 von 2: Modulator | Kanal 2 von 2 fertig"));
  EXPECT_EQ(base::stage_text(progress), "Schreiben");

  English english;
  seen.clear();
  io::DecodedAudio again = track.audio;
  convert_dsd_channelwise(dsd_job(dir / "e.dsf", dsd_settings(64), progress, log),
                          planned(auto_gain(), track.window, 0.1, std::nullopt, nullptr), again,
                          track.plan, dir.path());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[0], MatchesRegex("Stage 1a: finding the peak, channel by channel \\| Peak "
                                    "[+-][0-9]+\\.[0-9]{2} dBFS, found in [0-9]+\\.[0-9] s"));
  EXPECT_THAT(
      seen[2],
      MatchesRegex("Channel 1 of 2: modulator \\| Channel 1 of 2 done in [0-9]+\\.[0-9] s"));
  EXPECT_THAT(
      seen[3],
      MatchesRegex("Channel 2 of 2: modulator \\| Channel 2 of 2 done in [0-9]+\\.[0-9] s"));
  EXPECT_EQ(base::stage_text(progress), "Writing");
}

TEST(DsdModes, MoreThanTwoChannelsRefusedBeforeTheModulation) {
  ScratchFolder dir;
  Track track = make_track(3, 0.05);
  base::Progress progress;
  for (int mode = 0; mode < 2; ++mode) {
    Lines log;
    try {
      if (mode == 0) {
        convert_dsd_in_memory(dsd_job(dir / "m.dsf", dsd_settings(), progress, log.sink()),
                              planned(auto_gain(), track.window, 0.05, std::nullopt, nullptr),
                              tags_only(track.audio), whole_track(track.stage1), track.peak);
      } else {
        io::DecodedAudio audio = track.audio;
        convert_dsd_channelwise(dsd_job(dir / "m.dsf", dsd_settings(), progress, log.sink()),
                                planned(auto_gain(), track.window, 0.05, std::nullopt, nullptr),
                                audio, track.plan, std::nullopt);
      }
      ADD_FAILURE() << "three channels accepted";
    } catch (const base::Error& error) {
      EXPECT_EQ(error.short_text(), "DSF output supports mono or stereo");
    }
    EXPECT_TRUE(log.lines.empty());  // not even the stage-2 line
    EXPECT_FALSE(fs::exists(dir / "m.part"));
  }
}

// ---- cancellation and the gapless hand-over ------------------------------------

TEST(DsdModes, CancelledConversionWritesAndStoresNothing) {
  ScratchFolder dir;
  const Track track = make_track(2, 0.1);
  GaplessLists lists;
  const Settings settings = dsd_settings();
  core::GaplessCarry carry;
  carry.key = carry_key(dir.path(), settings);
  carry.index = 0;
  carry.save_end = true;

  base::Progress progress;
  progress.cancel = true;
  Lines log;
  const fs::path folder = dir / "tmp";
  fs::create_directories(folder);
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    try {
      if (mode == 0) {
        convert_dsd_in_memory(dsd_job(dir / "c.dsf", settings, progress, log.sink(), lists),
                              planned(auto_gain(), track.window, 0.1, std::nullopt, &carry),
                              tags_only(track.audio), whole_track(track.stage1), track.peak);
      } else {
        io::DecodedAudio audio = track.audio;
        convert_dsd_channelwise(dsd_job(dir / "c.dsf", settings, progress, log.sink(), lists),
                                planned(auto_gain(), track.window, 0.1, std::nullopt, &carry),
                                audio, track.plan,
                                mode == 2 ? std::optional<fs::path>(folder) : std::nullopt);
      }
      ADD_FAILURE() << "not cancelled";
    } catch (const base::Error& error) {
      EXPECT_TRUE(error.is_cancelled());
    }
    if (mode == 0) {
      // The in-memory mode's one stage, counting every channel's stream.
      EXPECT_EQ(base::stage_text(progress), "Modulator");
      EXPECT_EQ(progress.total.load(), 2 * 4 * track.stage1[0].size());
    }
    EXPECT_FALSE(fs::exists(dir / "c.part"));
    EXPECT_FALSE(fs::exists(dir / "c.dsf"));
    EXPECT_FALSE(has_stage_folder(folder));
    EXPECT_EQ(lists.carried_states_size(), 0u);
  }

  // Not cancelled, but the finished part file cannot replace the destination
  // (a folder that is not empty): the end states were kept before writing, and
  // the failed conversion removes its part file.
  progress.cancel = false;
  fs::create_directories(dir / "c.dsf" / "inside");
  EXPECT_THROW(convert_dsd_in_memory(dsd_job(dir / "c.dsf", settings, progress, log.sink(), lists),
                                     planned(auto_gain(), track.window, 0.1, std::nullopt, &carry),
                                     tags_only(track.audio), whole_track(track.stage1), track.peak),
               base::Error);
  EXPECT_FALSE(fs::exists(dir / "c.part"));
  EXPECT_EQ(lists.carried_states_size(), 1u);
  const core::GaplessCarry next =
      lists.take_state(dir.path(), settings, 1, 2, NextTrack::Absent, log.sink());
  ASSERT_TRUE(next.states.has_value());
  EXPECT_EQ(next.states->size(), 2u);
}

TEST(DsdModes, CancelDuringTheStageOneOnDiskIsCancelledNotADiskFailure) {
  // The cancel comes from another thread that watches the stage text, so on a
  // loaded machine it may miss the on-disk stage 1 altogether; such a try is
  // repeated. A try counts only when the cancel landed inside stage 1 (the
  // stage text still names the reconstruction when the error arrives).
  ScratchFolder dir;
  const Track track = make_track(1, 1.0);
  const std::string stage1_text = "Kanal 1 von 1: Rekonstruktion";
  bool cancelled_in_stage1 = false;
  for (int attempt = 0; attempt < 20 && !cancelled_in_stage1; ++attempt) {
    base::Progress progress;
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
      while (!stop) {
        if (base::stage_text(progress) == stage1_text) {
          progress.cancel = true;
          return;
        }
        std::this_thread::yield();
      }
    });
    Lines log;
    io::DecodedAudio audio = track.audio;
    try {
      convert_dsd_channelwise(
          dsd_job(dir / "d.dsf", dsd_settings(), progress, log.sink()),
          planned(GainMode{GainMode::Kind::None, 0.0}, track.window, 1.0, std::nullopt, nullptr),
          audio, track.plan, dir.path());
    } catch (const base::Error& error) {
      EXPECT_TRUE(error.is_cancelled()) << error.short_text();
      cancelled_in_stage1 = base::stage_text(progress) == stage1_text;
    }
    stop = true;
    canceller.join();
    EXPECT_FALSE(has_stage_folder(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "d.part"));
    fs::remove(dir / "d.dsf");
  }
  EXPECT_TRUE(cancelled_in_stage1) << "no try was cancelled inside the on-disk stage 1";
}

TEST(DsdModes, ReadErrorOfTheIntermediateFailsTheTrack) {
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english);
    const test::Language language(english);
    ScratchFolder dir;
    // A stage-1 folder whose only phase file holds 10 of the 100 samples.
    const fs::path folder = dir / "tessarine-stufe1-test";
    fs::create_directories(folder);
    {
      std::ofstream out(folder / "0", std::ios::binary);
      const std::vector<double> ten(10, 0.25);
      out.write(reinterpret_cast<const char*>(ten.data()), 80);
    }
    base::UniqueFd fd(::open((folder / "0").c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    std::vector<core::PhaseReader> readers;
    readers.emplace_back(std::move(fd), folder / "0");
    core::DiskIntermediate disk(std::move(readers), folder, 100);

    base::Progress progress;
    try {
      modulate_from_disk(stage2_64(), disk, 0, OutputWindow{0, 100, 0, 0}, nullptr, progress);
      ADD_FAILURE() << "read error hidden";
    } catch (const base::Error& error) {
      EXPECT_THAT(
          error.short_text(),
          StartsWith(english ? "intermediate on disk: " : "Zwischenergebnis auf der Festplatte: "));
      EXPECT_EQ(error.chain().size(), 2u);
    }
    EXPECT_FALSE(fs::exists(folder));  // dropped
  }
}

// ---- quality and metadata through ffmpeg -------------------------------------------

// A tone in decoded PCM, measured as an audio analyser does: the tone (with
// DC) at `tone_hz` is fitted by least squares and removed; the residual's
// power is measured through a 4-term Blackman-Harris window (its sidelobes
// keep the large modulator noise above the band out of the band) in the audio
// band 20 Hz – 20 kHz, apart from a narrow notch of ±`notch_hz` around the
// tone, whose residual power is reported on its own.
struct ToneMeasure {
  double amplitude = 0.0;
  double snr_db = 0.0;        // tone power / residual power in the band outside the notch
  double near_tone_db = 0.0;  // residual power inside the notch / tone power
};

ToneMeasure measure_tone(std::span<const double> x, double rate, double tone_hz, double notch_hz) {
  const std::size_t n = x.size();
  // Normal equations of [sin, cos, 1].
  double m[3][3] = {};
  double v[3] = {};
  std::vector<std::array<double, 3>> basis(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * tone_hz * static_cast<double>(i) / rate;
    basis[i] = {std::sin(w), std::cos(w), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[i][r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += basis[i][r] * basis[i][c];
    }
  }
  // Gaussian elimination (the matrix is well conditioned).
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 3; ++c) m[r][c] -= f * m[p][c];
      v[r] -= f * v[p];
    }
  }
  double coef[3];
  for (int r = 2; r >= 0; --r) {
    double s = v[r];
    for (int c = r + 1; c < 3; ++c) s -= m[r][c] * coef[c];
    coef[r] = s / m[r][r];
  }
  ToneMeasure result;
  result.amplitude = std::hypot(coef[0], coef[1]);

  core::make_fftw_planner_thread_safe();
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  double window_power = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    const double w =
        0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    const double residual =
        x[i] - coef[0] * basis[i][0] - coef[1] * basis[i][1] - coef[2] * basis[i][2];
    in[i] = residual * w;
    window_power += w * w;
  }
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  fftw_execute(plan);
  double band = 0.0;
  double notch = 0.0;
  for (std::size_t k = 1; k <= n / 2; ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(n);
    if (f < 20.0 || f > 20'000.0) continue;
    const double power = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    (std::abs(f - tone_hz) <= notch_hz ? notch : band) += power;
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  const double scale = 2.0 / (static_cast<double>(n) * window_power);
  const double signal = result.amplitude * result.amplitude / 2.0;
  result.snr_db = 10.0 * std::log10(signal / (band * scale));
  result.near_tone_db = 10.0 * std::log10(notch * scale / signal);
  return result;
}

TEST(DsdQuality, ToneThroughDsd64DecodedByFfmpeg) {
  ScratchFolder dir;
  const double seconds = 1.5;
  std::vector<std::vector<double>> stage1{sine(1000.0, 0.5, seconds),
                                          sine(1000.0, 0.5, seconds, 1.0)};
  const std::uint64_t length = stage1[0].size();
  io::DecodedAudio audio;
  audio.tags = {{"TITLE", "Ton 1 kHz"},
                {"ARTIST", "Prüfsender"},
                {"ALBUM", "Messungen"},
                {"TRACKNUMBER", "3"}};
  base::Progress progress;
  Lines log;
  const fs::path file = dir / "tone.dsf";
  const TrackResult result = convert_dsd_in_memory(
      dsd_job(file, dsd_settings(64), progress, log.sink()),
      planned(auto_gain(), OutputWindow{0, length, 0, 0}, seconds, std::nullopt, nullptr), audio,
      whole_track(stage1), 0.5);
  EXPECT_EQ(result.rate, 2'822'400u);
  EXPECT_EQ(result.gain_db, 0.0);
  EXPECT_EQ(log.count_containing("Achtung"), 0u);

  const test::CommandResult probe =
      run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels"
          ":format_tags=title,artist,album,track -of default=noprint_wrappers=1 " +
          shell_quote(file));
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_THAT(probe.output, HasSubstr("codec_name=dsd_lsbf_planar"));
  // ffmpeg reports DSD as bytes per second per channel: the DSD rate / 8.
  EXPECT_THAT(probe.output, HasSubstr("sample_rate=352800"));
  EXPECT_THAT(probe.output, HasSubstr("channels=2"));
  EXPECT_THAT(probe.output, HasSubstr("TAG:title=Ton 1 kHz"));
  EXPECT_THAT(probe.output, HasSubstr("TAG:artist=Prüfsender"));
  EXPECT_THAT(probe.output, HasSubstr("TAG:album=Messungen"));
  EXPECT_THAT(probe.output, HasSubstr("TAG:track=3"));

  const fs::path raw = dir / "tone.raw";
  const test::CommandResult decode = run("ffmpeg -v error -i " + shell_quote(file) +
                                         " -f f64le -acodec pcm_f64le " + shell_quote(raw));
  ASSERT_EQ(decode.status, 0) << decode.output;
  const std::vector<std::uint8_t> bytes = read_bytes(raw);
  const std::size_t frames = bytes.size() / 16;
  ASSERT_GE(frames, static_cast<std::size_t>(352'800 * 1.4));
  for (int channel = 0; channel < 2; ++channel) {
    // One second from the middle, away from the edges: 1 Hz per bin, the
    // tone on a bin.
    std::vector<double> x(352'800);
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::memcpy(&x[i], bytes.data() + ((i + 352'800 / 5) * 2 + channel) * 8, 8);
    }
    // The notch is ±10 Hz. ffmpeg's own DSD decoding leaves an error within a
    // few hertz of a tone whose level depends on the tone's phase and
    // frequency (−111 to −148 dB below it for tones like this one), while the
    // same bits low-passed exactly show the modulator's noise there some
    // 160 dB down; measured across the notch, the decoder's error, not the
    // modulator, would decide the result. The notch is 0.1 % of the band, and
    // what lies in it must still stay 100 dB below the tone.
    const ToneMeasure tone = measure_tone(x, 352'800.0, 1000.0, 10.0);
    EXPECT_GE(tone.snr_db, 110.0) << "channel " << channel;
    EXPECT_LE(tone.near_tone_db, -100.0) << "channel " << channel;
    RecordProperty("snr_db_channel_" + std::to_string(channel), std::to_string(tone.snr_db));
    std::printf("channel %d: amplitude %.5f, in-band SNR %.1f dB, within ±10 Hz %.1f dB\n", channel,
                tone.amplitude, tone.snr_db, tone.near_tone_db);
    // The modulator runs at half level and ffmpeg maps a stream of all ones
    // to 1.0, so the −6 dBFS tone comes back at 0.25.
    EXPECT_NEAR(tone.amplitude, 0.25, 0.25 * 0.01);
  }
}

}  // namespace
}  // namespace tessarine::engine
