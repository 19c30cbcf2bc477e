// Gapless albums through convert_track: the tracks of an album, converted one
// by one, join as the whole album converted in one piece would; one level for
// the whole album.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "engine/convert.h"
#include "engine/convert_steps.h"
#include "engine/gapless.h"
#include "io/decode.h"
#include "io/dsf.h"
#include "io/write.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/scratch_folder.h"
#include "support/sine_file.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using ::testing::HasSubstr;

constexpr std::uint32_t kRate = 44'100;
constexpr std::uint32_t kUp = 8;  // 8fs from 44.1 kHz
constexpr double kLsb = 1.0 / 8'388'608.0;

class GaplessConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "album");
    fs::create_directories(root_ / "whole");
  }

  // A 24-bit mono FLAC of samples [first, first + frames) of a sine.
  static void write_sine(const fs::path& path, double amplitude, std::int64_t first,
                         std::int64_t frames, std::size_t channels = 1) {
    std::vector<std::vector<std::int32_t>> data(1);
    for (std::int64_t i = first; i < first + frames; ++i) {
      const double x =
          amplitude * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i) / kRate + 0.3);
      data[0].push_back(static_cast<std::int32_t>(std::lround(x * 8'388'608.0)));
    }
    // Further channels carry the sine inverted.
    for (std::size_t c = 1; c < channels; ++c) {
      data.push_back(data[0]);
      for (std::int32_t& v : data.back()) v = -v;
    }
    io::write_flac(path, kRate, 24, data, {}, {});
  }

  // One continuous sine as whole/all.flac and, split at points where it is
  // far from zero, as the album's tracks 01.flac, 02.flac, 03.flac.
  static constexpr std::int64_t kLengths[] = {13'001, 20'017, 17'003};
  static constexpr std::int64_t kTotal = kLengths[0] + kLengths[1] + kLengths[2];
  void write_split_sine() const {
    write_sine(root_ / "whole" / "all.flac", 0.5, 0, kTotal);
    std::int64_t first = 0;
    for (int k = 0; k < 3; ++k) {
      write_sine(root_ / "album" / fmt::format("0{}.flac", k + 1), 0.5, first, kLengths[k]);
      first += kLengths[k];
    }
  }

  // The album's tracks converted one by one, their samples laid end to end.
  std::vector<double> joined_tracks(const Settings& settings, const std::string& folder) {
    std::vector<double> all;
    for (int k = 1; k <= 3; ++k) {
      const fs::path out = root_ / "out" / folder / fmt::format("0{}.flac", k);
      const TrackResult result =
          convert(root_ / "album" / fmt::format("0{}.flac", k), out, settings);
      EXPECT_DOUBLE_EQ(result.seconds, static_cast<double>(kLengths[k - 1]) / kRate);
      const std::vector<double> part = decode_mono(out);
      EXPECT_EQ(part.size(), static_cast<std::size_t>(kLengths[k - 1]) * kUp);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  TrackResult convert(const fs::path& input, const fs::path& output, const Settings& settings) {
    return convert_track(
        TrackJob{.source = input,
                 .destination = output,
                 .settings = settings,
                 .progress = progress_,
                 .log = [&](std::string line) { lines_.push_back(std::move(line)); },
                 .gapless_lists = *lists_});
  }

  static std::vector<double> decode_mono(const fs::path& path) {
    io::DecodedAudio audio = io::decode_audio_file(path);
    return std::move(audio.channels.at(0));
  }

  // Largest difference of a and b over [from, to), in LSB of 24 bit.
  static double max_error(const std::vector<double>& a, const std::vector<double>& b,
                          std::size_t from, std::size_t to) {
    double worst = 0.0;
    for (std::size_t i = from; i < to; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst / kLsb;
  }

  // The DSD bytes of a mono DSF file (DSF: "DSD " chunk of 28 bytes, "fmt "
  // chunk of 52 with the sample count at byte 64, then the "data" chunk
  // header of 12 bytes).
  static std::vector<std::uint8_t> dsf_data(const fs::path& path, std::uint64_t* samples) {
    const std::vector<std::uint8_t> file = read_bytes(path);
    EXPECT_GT(file.size(), 92u);
    std::memcpy(samples, file.data() + 64, 8);
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, file.data() + 84, 8);
    return std::vector<std::uint8_t>(file.begin() + 92, file.begin() + 80 + chunk);
  }

  // A mono DSF decoded by ffmpeg and resampled to 44.1 kHz (its low-pass
  // removes the modulator's noise above the audio band).
  static std::vector<double> decode_dsf(const fs::path& path) {
    const fs::path raw = path.string() + ".raw";
    const test::CommandResult decoded =
        test::run("ffmpeg -v error -y -i " + test::shell_quote(path) +
                  " -ar 44100 -f f64le -acodec pcm_f64le " + test::shell_quote(raw));
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    const std::vector<std::uint8_t> bytes = read_bytes(raw);
    std::vector<double> x(bytes.size() / 8);
    std::memcpy(x.data(), bytes.data(), x.size() * 8);
    return x;
  }

  static double rms(const std::vector<double>& a, const std::vector<double>& b, std::size_t from,
                    std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / static_cast<double>(to - from));
  }

  enum class Dither { Off, Tpdf };

  // 24-bit FLAC at 8fs at unity gain, without noise shaping.
  static Settings flac_8fs(Dither dither) {
    Settings settings;
    settings.format = Format::Flac;
    settings.target = "8fs";
    settings.gain = "none";
    settings.dither = dither == Dither::Tpdf;
    settings.noise_shaping = false;
    return settings;
  }

  test::ScratchFolder scratch_;
  fs::path root_ = scratch_.path();
  // Lists of this test's own; a fresh set forgets every album measured.
  void forget_albums() { lists_ = std::make_unique<GaplessLists>(); }

  base::Progress progress_;
  std::unique_ptr<GaplessLists> lists_ = std::make_unique<GaplessLists>();
  std::vector<std::string> lines_;
};

TEST_F(GaplessConvert, TracksJoinLikeTheWholeAlbum) {
  write_split_sine();

  Settings settings = flac_8fs(Dither::Off);
  convert(root_ / "whole" / "all.flac", root_ / "out" / "all.flac", settings);
  const std::vector<double> whole = decode_mono(root_ / "out" / "all.flac");
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(kTotal) * kUp);

  const auto joined = [&](bool gapless) {
    settings.gapless = gapless;
    return joined_tracks(settings, gapless ? "g" : "n");
  };

  const std::vector<double> gapless = joined(true);
  ASSERT_EQ(gapless.size(), whole.size());
  const std::size_t join1 = static_cast<std::size_t>(kLengths[0]) * kUp;
  const std::size_t join2 = static_cast<std::size_t>(kLengths[0] + kLengths[1]) * kUp;
  const std::size_t near = 400 * kUp;  // 400 source samples around each join
  // Track 2's neighbours are shorter than the neighbour edge (2 s), so its extended
  // input is the whole album and its integers are those of the whole album,
  // exactly. Tracks 1 and 3 are extended by their one neighbour only: the far
  // track, 20 000 samples away, adds less than 1e-10 to the whole album's
  // stage-1 values through the tail of the reconstruction filter (the
  // different transform lengths add about 1e-13). A value that lies that
  // close to a rounding point lands on the other side, one LSB off, in a few
  // in 10^5 samples, anywhere in the track rather than at the joins. The
  // edges are finite by design, so gapless joins promise no more than that.
  EXPECT_LE(max_error(gapless, whole, 0, whole.size()), 1.0);
  EXPECT_LE(max_error(gapless, whole, join1 - near, join1 + near), 1.0);
  EXPECT_LE(max_error(gapless, whole, join2 - near, join2 + near), 1.0);
  EXPECT_EQ(max_error(gapless, whole, join1, join2), 0.0);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) differing += gapless[i] != whole[i] ? 1 : 0;
  EXPECT_LT(differing, whole.size() / 5'000) << differing << " samples differ";
  EXPECT_THAT(lines_, testing::Contains(HasSubstr("Album am Stück: Stück 2 von 3")));

  // Each track on its own: the joins show the edge error of a cut sine, the
  // interior far from the joins still agrees.
  const std::vector<double> separate = joined(false);
  ASSERT_EQ(separate.size(), whole.size());
  EXPECT_GT(max_error(separate, whole, join1 - near, join1 + near), 1e-2 / kLsb);
  EXPECT_GT(max_error(separate, whole, join2 - near, join2 + near), 1e-2 / kLsb);
  const std::size_t middle = (join1 + join2) / 2;
  EXPECT_LT(max_error(separate, whole, middle - near, middle + near), 1e-4 / kLsb);
}

TEST_F(GaplessConvert, AJobMeasuresIntoItsOwnListsOrThoseOfTheProcess) {
  write_split_sine();
  Settings settings = flac_8fs(Dither::Off);
  settings.gapless = true;
  const std::size_t process_albums = process_gapless_lists().album_cache_size();
  convert(root_ / "album" / "01.flac", root_ / "out" / "own.flac", settings);
  EXPECT_EQ(lists_->album_cache_size(), 1u);
  EXPECT_EQ(process_gapless_lists().album_cache_size(), process_albums);

  // A job that names no lists measures into those of the process.
  const TrackJob plain{.source = root_ / "album" / "02.flac",
                       .destination = root_ / "out" / "process.flac",
                       .settings = settings,
                       .progress = progress_,
                       .log = [](std::string) {}};
  EXPECT_EQ(&plain.gapless_lists, &process_gapless_lists());
  // One set for the whole process, whichever thread converts (the server's
  // worker is a thread of its own).
  const GaplessLists* seen_elsewhere = nullptr;
  std::thread([&] { seen_elsewhere = &process_gapless_lists(); }).join();
  EXPECT_EQ(seen_elsewhere, &process_gapless_lists());
  convert_track(plain);
  EXPECT_EQ(process_gapless_lists().album_cache_size(), process_albums + 1);
  EXPECT_EQ(lists_->album_cache_size(), 1u);
}

TEST_F(GaplessConvert, DitheredTracksJoinWithinTheDithersNoise) {
  write_split_sine();
  Settings settings = flac_8fs(Dither::Tpdf);
  convert(root_ / "whole" / "all.flac", root_ / "out" / "all.flac", settings);
  const std::vector<double> whole = decode_mono(root_ / "out" / "all.flac");
  settings.gapless = true;
  const std::vector<double> gapless = joined_tracks(settings, "g");
  ASSERT_EQ(gapless.size(), whole.size());
  // Each output is the stage-1 value plus TPDF dither (±1 LSB) rounded, so
  // two outputs of one value differ by less than 3 LSB; every track seeds its
  // dither afresh, so they differ everywhere, but no more at the joins. A cut
  // edge would differ by about 10^5 LSB there (see above).
  const std::size_t join1 = static_cast<std::size_t>(kLengths[0]) * kUp;
  const std::size_t join2 = static_cast<std::size_t>(kLengths[0] + kLengths[1]) * kUp;
  const std::size_t near = 400 * kUp;
  EXPECT_LE(max_error(gapless, whole, 0, whole.size()), 3.0);
  const double interior = rms(gapless, whole, join1 + near, join2 - near) / kLsb;
  EXPECT_GT(interior, 0.5);  // the dither is there
  for (const std::size_t join : {join1, join2}) {
    EXPECT_LT(rms(gapless, whole, join - near, join + near) / kLsb, 1.2 * interior)
        << "join at " << join;
  }
}

TEST_F(GaplessConvert, TheLoudestTrackSetsTheLevelOfEveryTrack) {
  const double amplitudes[] = {0.3, 0.999, 0.5};
  for (int k = 0; k < 3; ++k) {
    write_sine(root_ / "album" / fmt::format("0{}.flac", k + 1), amplitudes[k], 0, 8'820);
  }
  // The loud track's reconstructed peak lies above either ceiling (−0.05 dBFS
  // for PCM, 0.9 of full scale for DSD): every track is lowered by the same
  // amount, down to the ceiling.
  struct Case {
    Format format;
    const char* extension;
    double ceiling;
  };
  for (const Case c : {Case{Format::Flac, "flac", 0.9942600748}, Case{Format::Dsf, "dsf", 0.9}}) {
    SCOPED_TRACE(c.extension);
    forget_albums();
    lines_.clear();
    Settings settings;
    settings.format = c.format;
    settings.target = "2fs";
    settings.gapless = true;  // level "auto"
    std::vector<double> gains;
    for (int k = 1; k <= 3; ++k) {
      const fs::path source = root_ / "album" / fmt::format("0{}.flac", k);
      const fs::path output = root_ / "out" / fmt::format("0{}.{}", k, c.extension);
      gains.push_back(convert(source, output, settings).gain_db);
    }
    // The shared peak lies a little above 0.999 (the reconstruction's
    // overshoot between samples).
    EXPECT_LT(gains[1], 20.0 * std::log10(c.ceiling / 0.999));
    EXPECT_GT(gains[1], 20.0 * std::log10(c.ceiling / 1.01));
    EXPECT_EQ(gains[0], gains[1]);
    EXPECT_EQ(gains[2], gains[1]);
    EXPECT_THAT(lines_, testing::Contains(HasSubstr(", gemeinsamer Spitzenpegel ")));

    // Without the album, the quiet track keeps its level.
    settings.gapless = false;
    const TrackResult alone =
        convert(root_ / "album" / "01.flac", root_ / "out" / fmt::format("alone.{}", c.extension),
                settings);
    EXPECT_EQ(alone.gain_db, 0.0);
  }
}

TEST_F(GaplessConvert, TheLoudestChannelOfTheAlbumSetsTheLevel) {
  // Stereo tracks whose loud channel is not the first: the album's peak is
  // that of the right channel of track 2, so every track is lowered alike. A
  // level taken over the first channels only (0.5 at most) would leave every
  // gain at 0 dB and clip track 2.
  const double levels[3][2] = {{0.3, 0.3}, {0.3, 0.999}, {0.5, 0.2}};
  for (int k = 0; k < 3; ++k) {
    test::write_sine_file(root_ / "album" / fmt::format("0{}.flac", k + 1), kRate, levels[k],
                          8'820);
  }
  struct Case {
    Format format;
    const char* extension;
    const char* switch_name;
    double ceiling;
  };
  const Case cases[] = {{Format::Flac, "flac", "", kAutoLevelCeiling},
                        {Format::Dsf, "dsf", "", 0.9},
                        {Format::Dsf, "dsf", "TESSARINE_KANALWEISE", 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + c.switch_name);
    const test::ScopedEnvironment memory_switch(c.switch_name, "1");
    forget_albums();
    lines_.clear();
    Settings settings;
    settings.format = c.format;
    settings.target = "2fs";
    settings.dsd = 64;
    settings.gapless = true;  // level "auto"
    for (int k = 1; k <= 3; ++k) {
      const fs::path source = root_ / "album" / fmt::format("0{}.flac", k);
      const fs::path output = root_ / "out" / c.switch_name / fmt::format("0{}.{}", k, c.extension);
      const double gain_db = convert(source, output, settings).gain_db;
      EXPECT_LT(gain_db, 20.0 * std::log10(c.ceiling / 0.999)) << "track " << k;
      EXPECT_GT(gain_db, 20.0 * std::log10(c.ceiling / 1.01)) << "track " << k;
    }
    EXPECT_THAT(lines_, testing::Not(testing::Contains(HasSubstr("begrenzt"))));
    if (c.format == Format::Flac) {
      // Every track logs the album's peak, the quiet ones too.
      EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                           "Spitzenpegel nach Rekonstruktion -0.01 dBFS, Verstärkung -0.04 dB"),
                3);
    }
  }
}

TEST_F(GaplessConvert, DsfTracksContinueTheBitStream) {
  write_split_sine();
  const std::int64_t total = kTotal;
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = 64;
  settings.gain = "none";
  convert(root_ / "whole" / "all.flac", root_ / "out" / "all.dsf", settings);

  // Boundaries on whole DSF blocks (512 source samples at DSD64): 13312, 33280.
  const std::uint64_t own[] = {13'312, 33'280 - 13'312, 50'021 - 33'280};
  settings.gapless = true;
  lines_.clear();
  std::vector<std::uint8_t> joined;
  std::uint64_t joined_samples = 0;
  for (int k = 1; k <= 3; ++k) {
    const fs::path out = root_ / "out" / fmt::format("0{}.dsf", k);
    const TrackResult result = convert(root_ / "album" / fmt::format("0{}.flac", k), out, settings);
    EXPECT_DOUBLE_EQ(result.seconds, static_cast<double>(own[k - 1]) / kRate);
    std::uint64_t samples = 0;
    std::vector<std::uint8_t> data = dsf_data(out, &samples);
    EXPECT_EQ(samples, own[k - 1] * 64);
    if (k < 3) {  // no padded block but in the last track
      EXPECT_EQ(samples % (8 * io::kDsfBlockBytes), 0u);
    }
    joined.insert(joined.end(), data.begin(), data.end());
    joined_samples += samples;
  }
  // Measured once, by the first track; every track found its predecessor's
  // modulator states.
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.find("vermessen") != l.npos; }),
            1);
  EXPECT_THAT(lines_, testing::Not(testing::Contains(HasSubstr("nicht direkt davor"))));
  ASSERT_EQ(joined_samples, static_cast<std::uint64_t>(total) * 64);
  const std::span<const std::uint8_t> channel(joined);
  io::write_dsf(root_ / "out" / "joined.dsf", 2'822'400, joined_samples,
                std::span<const std::span<const std::uint8_t>>(&channel, 1), {}, {});

  const std::vector<double> whole = decode_dsf(root_ / "out" / "all.dsf");
  const std::vector<double> album = decode_dsf(root_ / "out" / "joined.dsf");
  ASSERT_EQ(album.size(), whole.size());
  ASSERT_GE(album.size(), static_cast<std::size_t>(total));
  // Control: the tracks converted on their own, their DSD streams joined at
  // their exact lengths (64 bits, 8 bytes, per source sample).
  settings.gapless = false;
  std::vector<std::uint8_t> separate_bits;
  for (int k = 1; k <= 3; ++k) {
    const fs::path out = root_ / "out" / fmt::format("s0{}.dsf", k);
    convert(root_ / "album" / fmt::format("0{}.flac", k), out, settings);
    std::uint64_t samples = 0;
    std::vector<std::uint8_t> data = dsf_data(out, &samples);
    data.resize(samples / 8);
    separate_bits.insert(separate_bits.end(), data.begin(), data.end());
  }
  const std::span<const std::uint8_t> separate_channel(separate_bits);
  io::write_dsf(root_ / "out" / "separate.dsf", 2'822'400, joined_samples,
                std::span<const std::span<const std::uint8_t>>(&separate_channel, 1), {}, {});
  const std::vector<double> separate = decode_dsf(root_ / "out" / "separate.dsf");
  ASSERT_EQ(separate.size(), whole.size());
  // The two bit streams differ only in the modulator's noise: around the
  // joins the decoded album differs from the decoded whole no more than in
  // the interior (no step, no click).
  const std::size_t window = 441;  // 10 ms
  const double interior = rms(album, whole, 6'000, 6'000 + 2 * window);
  for (const std::size_t join : {std::size_t{13'312}, std::size_t{33'280}}) {
    const double at_join = rms(album, whole, join - window, join + window);
    EXPECT_LT(at_join, 3.0 * interior + 1e-6) << "join at " << join;
    EXPECT_LT(at_join, 1e-5) << "join at " << join;  // the tone is at 0.25
  }
  // Converted on their own, the tracks show the edge error at their joins.
  for (const std::size_t join : {std::size_t{13'001}, std::size_t{33'018}}) {
    EXPECT_GT(rms(separate, whole, join - window, join + window), 100.0 * interior)
        << "join at " << join;
  }
}

TEST_F(GaplessConvert, DsfChannelByChannelCarriesTheSameStates) {
  const std::int64_t lengths[] = {9'001, 7'013};
  std::int64_t first = 0;
  for (int k = 0; k < 2; ++k) {
    write_sine(root_ / "album" / fmt::format("0{}.flac", k + 1), 0.5, first, lengths[k], 2);
    first += lengths[k];
  }
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = 64;
  settings.gapless = true;
  const auto album = [&](const std::string& name) {
    std::vector<std::vector<std::uint8_t>> files;
    for (int k = 1; k <= 2; ++k) {
      const fs::path out = root_ / "out" / name / fmt::format("0{}.dsf", k);
      convert(root_ / "album" / fmt::format("0{}.flac", k), out, settings);
      files.push_back(read_bytes(out));
    }
    return files;
  };
  const auto in_memory = album("memory");
  forget_albums();
  lines_.clear();
  struct ChannelWise {
    ChannelWise() { ::setenv("TESSARINE_KANALWEISE", "1", 1); }
    ~ChannelWise() { ::unsetenv("TESSARINE_KANALWEISE"); }
  };
  const auto channel_wise = [&] {
    const ChannelWise forced;
    return album("wise");
  }();
  EXPECT_THAT(lines_, testing::Contains(HasSubstr("Kanal 2 von 2 fertig")));
  EXPECT_THAT(lines_, testing::Not(testing::Contains(HasSubstr("nicht direkt davor"))));
  EXPECT_TRUE(in_memory == channel_wise);
}

}  // namespace
}  // namespace tessarine::engine
