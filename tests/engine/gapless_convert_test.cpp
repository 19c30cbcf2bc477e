// Gapless albums through convert_track: the tracks of an album, converted one
// by one, join as the whole album converted in one piece would; one level for
// the whole album.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "base/messages.h"
#include "engine/convert.h"
#include "engine/gapless.h"
#include "io/decode.h"
#include "io/write.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint32_t kRate = 44'100;
constexpr std::uint32_t kUp = 8;  // 8fs from 44.1 kHz
constexpr double kLsb = 1.0 / 8'388'608.0;

class GaplessConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("tessarine-gapless-convert-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "album");
    fs::create_directories(root_ / "whole");
    clear_gapless_lists();
  }
  void TearDown() override {
    fs::remove_all(root_);
    clear_gapless_lists();
  }

  // A 24-bit mono FLAC of samples [first, first + frames) of a sine.
  static void write_sine(const fs::path& path, double amplitude, std::int64_t first,
                         std::int64_t frames) {
    std::vector<std::vector<std::int32_t>> data(1);
    for (std::int64_t i = first; i < first + frames; ++i) {
      const double x =
          amplitude * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i) / kRate + 0.3);
      data[0].push_back(static_cast<std::int32_t>(std::lround(x * 8'388'608.0)));
    }
    io::write_flac(path, kRate, 24, data, {}, {});
  }

  TrackResult convert(const fs::path& input, const fs::path& output, const Settings& settings) {
    return convert_track(input, output, settings, progress_,
                         [&](std::string line) { lines_.push_back(std::move(line)); });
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

  fs::path root_;
  base::Progress progress_;
  std::vector<std::string> lines_;
};

TEST_F(GaplessConvert, TracksJoinLikeTheWholeAlbum) {
  // One continuous sine split at points where it is far from zero.
  const std::int64_t lengths[] = {13'001, 20'017, 17'003};
  const std::int64_t total = lengths[0] + lengths[1] + lengths[2];
  write_sine(root_ / "whole" / "all.flac", 0.5, 0, total);
  std::int64_t first = 0;
  for (int k = 0; k < 3; ++k) {
    write_sine(root_ / "album" / fmt::format("0{}.flac", k + 1), 0.5, first, lengths[k]);
    first += lengths[k];
  }

  Settings settings;
  settings.format = Format::Flac;
  settings.target = "8fs";
  settings.gain = "none";
  settings.dither = false;
  settings.noise_shaping = false;
  convert(root_ / "whole" / "all.flac", root_ / "out" / "all.flac", settings);
  const std::vector<double> whole = decode_mono(root_ / "out" / "all.flac");
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(total) * kUp);

  const auto joined = [&](bool gapless) {
    settings.gapless = gapless;
    std::vector<double> all;
    for (int k = 1; k <= 3; ++k) {
      const fs::path out = root_ / "out" / (gapless ? "g" : "n") / fmt::format("0{}.flac", k);
      const TrackResult result =
          convert(root_ / "album" / fmt::format("0{}.flac", k), out, settings);
      EXPECT_DOUBLE_EQ(result.seconds, static_cast<double>(lengths[k - 1]) / kRate);
      const std::vector<double> part = decode_mono(out);
      EXPECT_EQ(part.size(), static_cast<std::size_t>(lengths[k - 1]) * kUp);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };

  const std::vector<double> gapless = joined(true);
  ASSERT_EQ(gapless.size(), whole.size());
  const std::size_t join1 = static_cast<std::size_t>(lengths[0]) * kUp;
  const std::size_t join2 = static_cast<std::size_t>(lengths[0] + lengths[1]) * kUp;
  const std::size_t near = 400 * kUp;  // 400 source samples around each join
  // The same 24-bit integers in the interior and at both joins, but for
  // rounding ties: the transforms of the extended tracks and of the whole
  // album differ in length, so a stage-1 value that lies within about 1e-11
  // of a rounding point may land on the other side (a few in 10^5 samples).
  EXPECT_LE(max_error(gapless, whole, 0, whole.size()), 1.0);
  EXPECT_LE(max_error(gapless, whole, join1 - near, join1 + near), 1.0);
  EXPECT_LE(max_error(gapless, whole, join2 - near, join2 + near), 1.0);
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

TEST_F(GaplessConvert, TheLoudestTrackSetsTheLevelOfEveryTrack) {
  const double amplitudes[] = {0.3, 0.999, 0.5};
  for (int k = 0; k < 3; ++k) {
    write_sine(root_ / "album" / fmt::format("0{}.flac", k + 1), amplitudes[k], 0, 8'820);
  }
  Settings settings;
  settings.format = Format::Flac;
  settings.target = "2fs";
  settings.gapless = true;  // level "auto"
  std::vector<double> gains;
  for (int k = 1; k <= 3; ++k) {
    const fs::path source = root_ / "album" / fmt::format("0{}.flac", k);
    gains.push_back(convert(source, root_ / "out" / fmt::format("0{}.flac", k), settings).gain_db);
  }
  // The loud track's reconstructed peak lies above the ceiling (−0.05 dBFS):
  // every track is lowered by the same amount.
  EXPECT_LT(gains[1], -0.001);
  EXPECT_EQ(gains[0], gains[1]);
  EXPECT_EQ(gains[2], gains[1]);
  EXPECT_THAT(lines_, testing::Contains(HasSubstr(", gemeinsamer Spitzenpegel ")));

  // Without the album, the quiet track keeps its level.
  settings.gapless = false;
  const TrackResult alone =
      convert(root_ / "album" / "01.flac", root_ / "out" / "alone.flac", settings);
  EXPECT_EQ(alone.gain_db, 0.0);
}

}  // namespace
}  // namespace tessarine::engine
