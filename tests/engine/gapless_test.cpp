/*
 * Tests the album machinery in three layers. The first layer is plain arithmetic: boundaries
 * snapped to a DSF block grid, each track's span with its delay and extension, the neighbour edges
 * that extend it, and the window of stage-1 samples it outputs. The second is GaplessLists, which
 * caches album measures and carries modulator end states from track to track, each under its own
 * key and with at most eight entries. The third runs convert_gapless on real folders: it decodes
 * the neighbouring tracks into the given audio, measures the album once into the job's lists, and
 * returns a window, a shared peak and a carry, or nothing for a track computed normally. The
 * fixture sends every log line to lines_ and every measurement to lists_, so within a test the
 * first treat measures and caches, and later calls read what it left.
 */
#include "engine/gapless.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "io/decode.h"
#include "io/write.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test::Language;

// 44.1 kHz to 16fs (705.6 kHz), the stage 1 of DSD64 (factor 4).
core::ReconstructionPlan dsd_plan() { return core::plan_reconstruction(44'100, 705'600, {}); }

// ---- Boundary and window arithmetic ---------------------------------------

TEST(GaplessArithmetic, WorkedExampleBoundaries) {
  // Plan 44.1 kHz to 705.6 kHz is a pure upsampling by 16 (down 1), which the asserts below check.
  const core::ReconstructionPlan plan = dsd_plan();
  ASSERT_EQ(plan.up, 16u);
  ASSERT_EQ(plan.down, 1u);
  // 16 stage-1 samples per source sample times factor 4 give 64 bits per source sample; 64 · 2048
  // = 4 · kDsfBlockBits (asserted below), so one block holds 32 768 bits, i.e. 512 source samples.
  const std::optional<std::uint64_t> grid = dsf_block_grid(plan, 4);
  ASSERT_EQ(grid, 512u);  // B = 64 bits per source sample
  const std::vector<std::uint64_t> lengths = {1000, 2000, 3000};
  // Each end except the last moves up to the next multiple of 512: 1000 becomes 1024 and 3000
  // becomes 3072; the last stays at the raw total 6000.
  const std::vector<std::uint64_t> ends = album_ends(lengths, grid);
  EXPECT_THAT(ends, ElementsAre(1024u, 3072u, 6000u));

  // Track 1 keeps its start; its end moved from 1000 to 1024, so it takes 24 frames of track 2 as
  // its extension.
  const TrackSpan first = track_span(lengths, ends, 0);
  EXPECT_EQ(first.delay, 0u);
  EXPECT_EQ(first.extension, 24u);
  // Track 2 starts at raw frame 1000 but outputs from 1024, so its delay is the 24 frames given to
  // track 1; its end 3072 takes 72 frames of track 3.
  const TrackSpan second = track_span(lengths, ends, 1);
  EXPECT_EQ(second.raw_start, 1000u);
  EXPECT_EQ(second.delay, 24u);
  EXPECT_EQ(second.extension, 72u);
  // 3072 − 1024 = 2048 source frames, i.e. 2048 · 64 bits, exactly four blocks.
  EXPECT_EQ(second.own_length(), 2048u);  // 4 DSF blocks at DSD64
  EXPECT_EQ(second.own_length() * 64, 4 * kDsfBlockBits);
  // The last track begins 72 frames late and has nothing after it to take.
  const TrackSpan third = track_span(lengths, ends, 2);
  EXPECT_EQ(third.delay, 72u);
  EXPECT_EQ(third.extension, 0u);
}

TEST(GaplessArithmetic, WorkedExampleWindow) {
  const core::ReconstructionPlan plan = dsd_plan();
  const std::vector<std::uint64_t> lengths = {1000, 2000, 3000};
  const std::vector<std::uint64_t> ends = album_ends(lengths, dsf_block_grid(plan, 4));
  const TrackSpan span = track_span(lengths, ends, 1);
  // Two seconds of frames at 44.1 kHz.
  EXPECT_EQ(neighbour_edge(44'100), 88'200u);
  // ⌈8192 · down / up⌉ + 1 with up 16 and down 1: 512 + 1 = 513, the same formula as the PCM case
  // below.
  EXPECT_EQ(album_margin(plan), 513u);
  // Both neighbours (1000 and 3000 frames) are shorter than the 88 200-frame edge, so the whole
  // previous and whole next track form the extension.
  const TrackEdges edges =
      track_edges(span, 1000, 3000, neighbour_edge(44'100), album_margin(plan), plan);
  EXPECT_EQ(edges, (TrackEdges{1000, 3000}));
  // start = (pre 1000 + delay 24) · 16 = 16 384 and count = own length 2048 · 16 = 32 768, both in
  // stage-1 samples; in the DSF cases here lead is 8192 only where a previous track exists and
  // tail is 128 only where a next one does.
  const OutputWindow window = album_window(span, edges, 6000, plan, AlbumOutput::Dsf);
  EXPECT_EQ(window, (OutputWindow{16'384, 32'768, 8'192, 128}));
}

// A boundary moves to the grid line only if the next track reaches past that line; otherwise the
// running sum stands.
TEST(GaplessArithmetic, ShortNextTrackKeepsTheBoundary) {
  // The grid line after 1000 is 1024; a next track of 10 frames ends at 1010.
  EXPECT_THAT(album_ends(std::vector<std::uint64_t>{1000, 10, 3000}, 512),
              ElementsAre(1000u, 1024u, 4010u));
  // Exactly reaching the line is not enough either ("reaches past it").
  EXPECT_THAT(album_ends(std::vector<std::uint64_t>{1000, 24, 100}, 512),
              ElementsAre(1000u, 1024u, 1124u));
  // Without a grid the ends are the running sum.
  EXPECT_THAT(album_ends(std::vector<std::uint64_t>{1000, 2000, 3000}, std::nullopt),
              ElementsAre(1000u, 3000u, 6000u));
}

// A grid exists only when stage 1 is a whole multiple of the source rate and the resulting bits
// per source sample divide a block evenly.
TEST(GaplessArithmetic, GridNeedsWholeBitsPerSample) {
  struct Case {
    std::uint32_t source;
    std::uint32_t stage1;
    std::uint64_t factor;
    std::optional<std::uint64_t> grid;
  };
  // 88.2 → 705.6 kHz is up 8, so 32 bits per sample and 32 768 / 32 = 1024; DSD512 gives 16 · 32 =
  // 512 bits and a grid of 64; 32 kHz → 705.6 kHz is a ratio of 22.05, not a whole number.
  const Case cases[] = {
      {44'100, 705'600, 4, 512},           // DSD64
      {44'100, 705'600, 32, 64},           // DSD512
      {88'200, 705'600, 4, 1024},          // B = 32
      {48'000, 705'600, 4, std::nullopt},  // family Auto: 147/10, no whole B
      {48'000, 768'000, 4, 512},           // family F48k
      {32'000, 705'600, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    const core::ReconstructionPlan plan = core::plan_reconstruction(c.source, c.stage1, {});
    EXPECT_EQ(dsf_block_grid(plan, c.factor), c.grid) << c.source << " → " << c.stage1;
  }
}

// ⌈8192 · 147 / 320⌉ = ⌈3763.2⌉ = 3764, plus one gives 3765.
TEST(GaplessArithmetic, PcmWindowStartsOnAStage1Sample) {
  // 44.1 → 96 kHz: up 320, down 147; the margin is ⌈8192·147/320⌉ + 1.
  const core::ReconstructionPlan plan = core::plan_reconstruction(44'100, 96'000, {});
  ASSERT_EQ(plan.down, 147u);
  EXPECT_EQ(album_margin(plan), 3765u);
  // Neighbours of 100 000 frames are longer than the 88 200-frame edge, so only part of each is
  // used.
  const std::vector<std::uint64_t> lengths = {100'000, 50'000, 100'000};
  const std::vector<std::uint64_t> ends = album_ends(lengths, std::nullopt);
  const TrackSpan span = track_span(lengths, ends, 1);
  // pre must be a multiple of down so that the window starts on a whole stage-1 sample: 88 200 +
  // 3765 = 91 965, and 91 965 / 147 ≈ 625.6, which rounds up to 626 · 147 = 92 022.
  const TrackEdges edges =
      track_edges(span, 100'000, 100'000, neighbour_edge(44'100), album_margin(plan), plan);
  EXPECT_EQ(edges.pre % plan.down, 0u);
  EXPECT_EQ(edges.pre, 92'022u);  // ⌈(88200 + 3765) / 147⌉ · 147
  // The post edge is the plain neighbour edge: no margin, no rounding.
  EXPECT_EQ(edges.post, 88'200u);
  // 92 022 · 320 / 147 is exactly 626 · 320; the count 50 000 · 320 / 147 is truncated by integer
  // division; a PCM window carries no lead or tail.
  const OutputWindow window =
      album_window(span, edges, edges.pre + 50'000 + edges.post, plan, AlbumOutput::Pcm);
  EXPECT_EQ(window, (OutputWindow{92'022 * 320 / 147, 50'000 * 320 / 147, 0, 0}));
}

// The edge cases of the worked album: track 1 has no previous track and track 3 has no next one.
TEST(GaplessArithmetic, FirstAndLastTracksOfADsfAlbum) {
  const core::ReconstructionPlan plan = dsd_plan();
  const std::vector<std::uint64_t> lengths = {1000, 2000, 3000};
  const std::vector<std::uint64_t> ends = album_ends(lengths, dsf_block_grid(plan, 4));
  const TrackSpan first = track_span(lengths, ends, 0);
  // No previous track: pre 0; the whole 2000-frame next track is the post edge.
  const TrackEdges first_edges = track_edges(first, 0, 2000, 88'200, 513, plan);
  EXPECT_EQ(first_edges, (TrackEdges{0, 2000}));
  // Output begins at stage-1 sample 0 and covers the own length of 1024 frames; a tail but no
  // lead.
  const OutputWindow w1 = album_window(first, first_edges, 3000, plan, AlbumOutput::Dsf);
  EXPECT_EQ(w1, (OutputWindow{0, 1024 * 16, 0, 128}));
  const TrackSpan last = track_span(lengths, ends, 2);
  const TrackEdges last_edges = track_edges(last, 2000, 0, 88'200, 513, plan);
  EXPECT_EQ(last_edges.post, 0u);
  // Output begins after the whole previous track (2000) and the 72 frames given to track 2, and
  // runs to the album end: 3000 − 72 = 2928 frames.
  EXPECT_EQ((last.delay + last_edges.pre), 2072u);
  const OutputWindow w3 =
      album_window(last, last_edges, last_edges.pre + 3000, plan, AlbumOutput::Dsf);
  EXPECT_EQ(w3.start, 2072u * 16);
  EXPECT_EQ(w3.count, 2928u * 16);
  EXPECT_EQ(w3.lead, 8192u);
  EXPECT_EQ(w3.tail, 0u);
}

// ---- Keys and lists -----------------------------------------------------------

TEST(GaplessLists, Keys) {
  // An album key joins the path and the conversion settings with '|'; the final field tells an
  // automatic level from a fixed one, so the two never share a measure.
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = 64;
  EXPECT_EQ(album_key("/m/A", settings, AlbumLevel::Automatic),
            "/m/A|Dsf|64|dxd|Auto|Nyquist|true");
  EXPECT_EQ(album_key("/m/A", settings, AlbumLevel::Fixed), "/m/A|Dsf|64|dxd|Auto|Nyquist|false");
  // The carry key includes the gain and further fields and has no level flag, so a changed gain
  // never finds a state saved under another gain.
  settings.gain = "-3";
  EXPECT_EQ(carry_key("/m/A", settings), "/m/A|Dsf|64|dxd|Auto|Nyquist|-3|7|1.45");
}

// Nine measures go into a cache that holds eight; the first one added is evicted.
TEST(GaplessLists, AlbumCacheKeepsEightAndMatchesPaths) {
  GaplessLists lists;
  std::vector<std::shared_ptr<const AlbumMeasure>> made;
  for (int i = 0; i < 9; ++i) {
    auto m = std::make_shared<AlbumMeasure>();
    m->track_paths = {fs::path("a") / std::to_string(i), fs::path("b")};
    made.push_back(m);
    lists.add_album_measure("k" + std::to_string(i), m);
  }
  EXPECT_EQ(lists.album_cache_size(), 8u);
  EXPECT_EQ(lists.find_album_measure("k0", made[0]->track_paths), nullptr);  // the oldest went
  EXPECT_EQ(lists.find_album_measure("k1", made[1]->track_paths), made[1]);
  // A lookup must match both the key and the exact list of track paths, so a changed folder
  // content misses.
  const std::vector<fs::path> other = {fs::path("a") / "1"};
  EXPECT_EQ(lists.find_album_measure("k1", other), nullptr);
  EXPECT_EQ(lists.find_album_measure("k2", made[1]->track_paths), nullptr);
  // Dropping goes by the measure's pointer, not by key.
  lists.drop_album_measure(made[1]);
  EXPECT_EQ(lists.find_album_measure("k1", made[1]->track_paths), nullptr);
  EXPECT_EQ(lists.album_cache_size(), 7u);
}

// A list of channel results (move-only records), built in order.
template <class... Results>
std::vector<core::ChannelDsd> results_of(Results... results) {
  // ChannelDsd is move-only, and an initializer_list could only copy, so a fold expression pushes
  // each argument in turn, in order.
  std::vector<core::ChannelDsd> list;
  (list.push_back(std::move(results)), ...);
  return list;
}

// Three bytes of bits, two resets and an end state whose partial value marks the result, so a test
// can tell which state was carried.
core::ChannelDsd channel_with_state(double marker) {
  core::ChannelDsd result;
  result.bits = base::LargeArray<std::uint8_t>::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  result.resets = 2;
  core::ModulatorState state;
  state.partial = marker;
  result.end_state = state;
  return result;
}

TEST(GaplessLists, StatesPassFromTrackToTrack) {
  GaplessLists lists;
  Settings settings;
  settings.format = Format::Dsf;
  std::vector<std::string> lines;
  const LogSink log = [&](std::string line) { lines.push_back(std::move(line)); };

  // Track 1 of an album with a next track: it will save its end states and takes none.
  core::GaplessCarry first = lists.take_state("/m/A", settings, 0, 2, NextTrack::Present, log);
  EXPECT_EQ(first.index, 0u);
  EXPECT_TRUE(first.save_end);
  EXPECT_FALSE(first.states.has_value());
  EXPECT_TRUE(lines.empty());  // track 1 looks for nothing

  std::vector<core::ChannelDsd> results = results_of(channel_with_state(1.0), channel_with_state(2.0));
  // store_state moves each end_state out of the results and leaves the bits in place.
  lists.store_state(first, results);
  EXPECT_EQ(lists.carried_states_size(), 1u);
  EXPECT_FALSE(results[0].end_state.has_value());  // moved out
  EXPECT_EQ(results[0].bits.size(), 3u);

  // A track of another channel count does not take them.
  core::GaplessCarry mono = lists.take_state("/m/A", settings, 1, 1, NextTrack::Absent, log);
  EXPECT_FALSE(mono.states.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("nicht direkt davor gerechnet"));

  // The matching take for track 2 returns the states in channel order and removes them; with no
  // next track, save_end is false.
  core::GaplessCarry second = lists.take_state("/m/A", settings, 1, 2, NextTrack::Absent, log);
  ASSERT_TRUE(second.states.has_value());
  EXPECT_EQ((*second.states)[1].partial, 2.0);
  EXPECT_FALSE(second.save_end);
  EXPECT_EQ(lists.carried_states_size(), 0u);  // taken
  EXPECT_EQ(lines.size(), 1u);

  // Taken once: converting track 2 again finds nothing.
  {
    // Language switches log lines to English for this scope; the second take of track 2 logs the
    // "not computed right before" line.
    const Language english(true);
    lists.take_state("/m/A", settings, 1, 2, NextTrack::Absent, log);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Gapless album: the previous track was not computed right before this one, the "
            "transition is only approximated");
}

TEST(GaplessLists, StoreReplacesAndKeepsEight) {
  GaplessLists lists;
  Settings settings;
  const LogSink quiet = [](std::string) {};
  // Without save_end, or with a channel lacking its state, nothing is kept.
  core::GaplessCarry last = lists.take_state("/m/A", settings, 0, 1, NextTrack::Absent, quiet);
  std::vector<core::ChannelDsd> one = results_of(channel_with_state(1.0));
  lists.store_state(last, one);
  EXPECT_EQ(lists.carried_states_size(), 0u);
  core::GaplessCarry carry = lists.take_state("/m/A", settings, 0, 2, NextTrack::Present, quiet);
  // The second channel has no end_state, so the partial result is not stored either.
  std::vector<core::ChannelDsd> partial = results_of(channel_with_state(1.0), core::ChannelDsd{});
  lists.store_state(carry, partial);
  EXPECT_EQ(lists.carried_states_size(), 0u);

  // The same key and index replaces.
  std::vector<core::ChannelDsd> a = results_of(channel_with_state(1.0));
  std::vector<core::ChannelDsd> b = results_of(channel_with_state(5.0));
  // Two stores under one key and index: the second replaces the first, and the count stays at one.
  lists.store_state(carry, a);
  lists.store_state(carry, b);
  EXPECT_EQ(lists.carried_states_size(), 1u);
  core::GaplessCarry next = lists.take_state("/m/A", settings, 1, 1, NextTrack::Absent, quiet);
  ASSERT_TRUE(next.states.has_value());
  EXPECT_EQ((*next.states)[0].partial, 5.0);

  // Nine albums: the first one's state is gone.
  for (int i = 0; i < 9; ++i) {
    core::GaplessCarry c = lists.take_state(fs::path("/m") / std::to_string(i), settings, 0, 1,
                                            NextTrack::Present, quiet);
    std::vector<core::ChannelDsd> r = results_of(channel_with_state(i));
    lists.store_state(c, r);
  }
  EXPECT_EQ(lists.carried_states_size(), 8u);
  EXPECT_FALSE(lists.take_state("/m/0", settings, 1, 1, NextTrack::Absent, quiet).states);
  EXPECT_TRUE(lists.take_state("/m/8", settings, 1, 1, NextTrack::Absent, quiet).states);
}

// ---- Albums on disk ---------------------------------------------------------

// A fresh folder per test, removed afterwards; the working folder is restored.
class GaplessAlbumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "album");
    // A test changes the working folder; TearDown puts it back so later tests resolve paths as
    // before.
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(saved_cwd_); }

  // A 24-bit WAV whose channel c holds sample i as the integer
  // (base + i) · (c + 1), so every sample names its track and position.
  static void write_ramp(const fs::path& path, std::uint32_t rate, std::size_t channels,
                         std::int32_t base, std::size_t frames) {
    // Channel c of frame i holds (base + i) · (c + 1); channel 2 of track 1, frame 999, is 2 · 10
    // 999, so any decoded sample shows which file and frame it came from.
    std::vector<std::vector<std::int32_t>> data(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t i = 0; i < frames; ++i) {
        data[c].push_back((base + static_cast<std::int32_t>(i)) * static_cast<std::int32_t>(c + 1));
      }
    }
    io::write_wav(path, rate, 24, data);
  }

  // The worked example's album: three stereo tracks of 1000, 2000 and 3000
  // frames at 44.1 kHz, ramps from 10 000, 20 000 and 30 000.
  static void write_worked_album(const fs::path& album) {
    write_ramp(album / "01.wav", 44'100, 2, 10'000, 1000);
    write_ramp(album / "02.wav", 44'100, 2, 20'000, 2000);
    write_ramp(album / "03.wav", 44'100, 2, 30'000, 3000);
  }

  // A 24-bit WAV sine of the given amplitude.
  static void write_sine(const fs::path& path, double amplitude, std::size_t frames) {
    std::vector<std::vector<std::int32_t>> data(1);
    for (std::size_t i = 0; i < frames; ++i) {
      // A 1 kHz sine at 44.1 kHz, so its peak is its amplitude within one sample step.
      const double x = amplitude * std::sin(2 * std::numbers::pi * 1000.0 * i / 44'100.0);
      data[0].push_back(static_cast<std::int32_t>(std::lround(x * 8'388'608.0)));
    }
    io::write_wav(path, 44'100, 24, data);
  }

  // The 24-bit integer in the scale 1/2^23 against which the decoded samples are compared exactly.
  static double sample(std::int32_t value) { return value / 8'388'608.0; }

  std::optional<AlbumTreatment> treat(const fs::path& input, io::DecodedAudio& audio,
                                      const Settings& settings, AlbumLevel level) {
    // DSF uses the 16fs stage 1 of DSD64; PCM uses 352.8 kHz from the track's own rate, 8× for
    // 44.1 kHz.
    const core::ReconstructionPlan plan =
        settings.format == Format::Dsf ? dsd_plan()
                                       : core::plan_reconstruction(audio.rate_hz, 352'800, {});
    const AlbumOutput output = settings.format == Format::Dsf ? AlbumOutput::Dsf : AlbumOutput::Pcm;
    return convert_gapless(job(input, settings), audio, plan, output, level);
  }

  // A job with this fixture's progress record, log and gapless lists.
  TrackJob job(const fs::path& input, const Settings& settings) {
    // convert_gapless only plans and measures, so no destination is needed.
    return TrackJob{.source = input,
                    .destination = {},
                    .settings = settings,
                    .progress = progress_,
                    .log = [&](std::string line) { lines_.push_back(std::move(line)); },
                    .gapless_lists = *lists_};
  }

  // Lists of this test's own; a fresh set forgets every album measured.
  void forget_albums() { lists_ = std::make_unique<GaplessLists>(); }

  test::ScratchFolder scratch_;
  fs::path root_ = scratch_.path();
  fs::path saved_cwd_;
  base::Progress progress_;
  std::unique_ptr<GaplessLists> lists_ = std::make_unique<GaplessLists>();
  std::vector<std::string> lines_;
};

// Only visible regular files with audio extensions, in any case, count; hidden files, mp3, images,
// directories named like audio and dangling symlinks are left out, while a symlink to a track is
// kept.
TEST_F(GaplessAlbumTest, AlbumTracksListsOnlyVisibleAudioFiles) {
  const fs::path album = root_ / "album";
  for (const char* name :
       {"b.flac", "a.WAV", "c.aiff", "d.aif", "e.m4a", ".hidden.flac", "f.mp3", "cover.jpg"}) {
    std::ofstream(album / name) << "x";
  }
  fs::create_directory(album / "dir.flac");
  fs::create_symlink(album / "b.flac", album / "link.flac");
  fs::create_symlink(album / "missing.flac", album / "dangling.flac");
  std::vector<fs::path> tracks = album_tracks(album);
  std::vector<std::string> names;
  for (const fs::path& p : tracks) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a.WAV", "b.flac", "c.aiff", "d.aif", "e.m4a", "link.flac"));
  // A folder that does not exist throws rather than returning an empty list.
  EXPECT_THROW(album_tracks(root_ / "nowhere"), base::Error);
}

TEST_F(GaplessAlbumTest, WorkedExampleOnDisk) {
  const fs::path album = root_ / "album";
  write_worked_album(album);
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = 64;
  settings.gain = "none";

  // Track 2 is treated first with a fixed level, so no peak is measured.
  io::DecodedAudio audio = io::decode_audio_file(album / "02.wav");
  const std::optional<AlbumTreatment> t =
      treat(album / "02.wav", audio, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->window, (OutputWindow{16'384, 32'768, 8'192, 128}));
  EXPECT_DOUBLE_EQ(t->seconds, 2048.0 / 44'100.0);
  EXPECT_FALSE(t->album_peak.has_value());
  // The carry belongs to track index 1 and will save its end states for track 3; none are found,
  // since track 1 was never converted.
  ASSERT_NE(t->carry, nullptr);
  EXPECT_EQ(t->carry->index, 1u);
  EXPECT_TRUE(t->carry->save_end);
  EXPECT_FALSE(t->carry->states.has_value());

  // The whole previous track, the track, the whole next track.
  ASSERT_EQ(audio.channels.size(), 2u);
  ASSERT_EQ(audio.channels[1].size(), 6000u);
  EXPECT_EQ(audio.channels[0][0], sample(10'000));
  EXPECT_EQ(audio.channels[1][999], sample(2 * 10'999));
  EXPECT_EQ(audio.channels[1][1000], sample(2 * 20'000));
  EXPECT_EQ(audio.channels[0][3000], sample(30'000));
  EXPECT_EQ(audio.channels[0][5999], sample(32'999));

  // The measure line, the missing-predecessor line and the track line: 24 frames later at the
  // start (0.54 ms) and 72 frames later at the end (1.63 ms).
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], HasSubstr("Album am Stück: 3 Stücke vermessen in "));
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" s"));  // no peak suffix with a fixed level
  EXPECT_EQ(lines_[1],
            "Album am Stück: das vorherige Stück wurde nicht direkt davor gerechnet, Übergang nur "
            "angenähert");
  EXPECT_EQ(lines_[2],
            "Album am Stück: Stück 2 von 3, Ränder mit den Nachbarstücken gerechnet, beginnt "
            "0.5 ms später, endet 1.6 ms später (ganzer DSF-Block)");
  // The progress stage is left at the last track measured.
  EXPECT_EQ(base::stage_text(progress_), "Album vermessen: Stück 3 von 3");

  // Track 1 and 3 come from the cache: no measurement line.
  lines_.clear();
  const Language english(true);
  io::DecodedAudio first = io::decode_audio_file(album / "01.wav");
  const std::optional<AlbumTreatment> t1 =
      treat(album / "01.wav", first, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->window, (OutputWindow{0, 1024 * 16, 0, 128}));
  io::DecodedAudio third = io::decode_audio_file(album / "03.wav");
  const std::optional<AlbumTreatment> t3 =
      treat(album / "03.wav", third, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(t3.has_value());
  // The last track has no successor to save its end for.
  EXPECT_FALSE(t3->carry->save_end);
  EXPECT_THAT(lines_, ElementsAre("Gapless album: track 1 of 3, edges computed with the "
                                  "neighbouring tracks, ends 0.5 ms later (whole DSF block)",
                                  "Gapless album: the previous track was not computed right "
                                  "before this one, the transition is only approximated",
                                  "Gapless album: track 3 of 3, edges computed with the "
                                  "neighbouring tracks, starts 1.6 ms later"));
}

// cover.jpg, the hidden .02.wav and the mp3 leave one audio track, so the album is not used and
// audio keeps its 500 frames.
TEST_F(GaplessAlbumTest, ComputedNormally) {
  Settings settings;
  settings.gapless = true;
  const fs::path album = root_ / "album";
  write_ramp(album / "01.wav", 44'100, 1, 0, 500);
  std::ofstream(album / "cover.jpg") << "x";
  std::ofstream(album / ".02.wav") << "x";
  std::ofstream(album / "03.mp3") << "x";
  io::DecodedAudio audio = io::decode_audio_file(album / "01.wav");
  EXPECT_FALSE(treat(album / "01.wav", audio, settings, AlbumLevel::Automatic));
  EXPECT_THAT(lines_, ElementsAre("Album am Stück: nur ein Stück im Ordner, normal gerechnet"));
  EXPECT_EQ(audio.channels[0].size(), 500u);

  // Another rate beside it: every track is computed normally, nothing cached.
  lines_.clear();
  // A 48 kHz track beside a 44.1 kHz one: each track reports mixed formats, and nothing is cached.
  write_ramp(album / "02.wav", 48'000, 1, 0, 500);
  EXPECT_FALSE(treat(album / "01.wav", audio, settings, AlbumLevel::Automatic));
  io::DecodedAudio other = io::decode_audio_file(album / "02.wav");
  EXPECT_FALSE(treat(album / "02.wav", other, settings, AlbumLevel::Automatic));
  const std::string line =
      "Album am Stück: Stücke mit unterschiedlichem Format im Ordner, normal gerechnet";
  EXPECT_THAT(lines_, ElementsAre(line, line));
  EXPECT_EQ(lists_->album_cache_size(), 0u);
  EXPECT_EQ(audio.channels[0].size(), 500u);

  // An input that is not among the folder's audio files.
  lines_.clear();
  // A path missing from the folder's list is computed normally without a log line.
  EXPECT_FALSE(treat(album / "missing.wav", audio, settings, AlbumLevel::Automatic));
  EXPECT_TRUE(lines_.empty());
  // The root has no folder.
  EXPECT_FALSE(treat("/", audio, settings, AlbumLevel::Automatic));
}

// A bare file name is resolved against the working folder before the folder is listed.
TEST_F(GaplessAlbumTest, BareFileNameLiesInTheCurrentFolder) {
  const fs::path album = root_ / "album";
  write_ramp(album / "01.wav", 44'100, 1, 0, 500);
  write_ramp(album / "02.wav", 44'100, 1, 0, 700);
  fs::current_path(album);
  Settings settings;
  io::DecodedAudio audio = io::decode_audio_file("02.wav");
  const std::optional<AlbumTreatment> t = treat("02.wav", audio, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(t.has_value());
  // The 500 frames of track 1 are prepended, giving 1200 in all; PCM at 8× starts at 500 · 8 and
  // needs no carried states.
  EXPECT_EQ(audio.channels[0].size(), 1200u);
  EXPECT_EQ(t->window, (OutputWindow{500 * 8, 700 * 8, 0, 0}));
  EXPECT_EQ(t->carry, nullptr);
}

// The cache must notice a changed album, not only a changed key.
TEST_F(GaplessAlbumTest, ChangedFilesAreMeasuredAgain) {
  const fs::path album = root_ / "album";
  write_worked_album(album);
  Settings settings;
  settings.format = Format::Dsf;
  settings.dsd = 64;
  io::DecodedAudio audio = io::decode_audio_file(album / "02.wav");
  ASSERT_TRUE(treat(album / "02.wav", audio, settings, AlbumLevel::Fixed));

  // The next track became shorter than the distance to the grid line: the
  // cached boundary (3072) would reach past the extended track.
  write_ramp(album / "03.wav", 44'100, 2, 30'000, 50);
  lines_.clear();
  audio = io::decode_audio_file(album / "02.wav");
  const std::optional<AlbumTreatment> t =
      treat(album / "02.wav", audio, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(lines_.front(), HasSubstr("3 Stücke vermessen"));
  // The whole previous track (1000), the track itself (2000) and the new 50-frame next track.
  ASSERT_EQ(audio.channels[0].size(), 3050u);
  EXPECT_EQ(t->window.start, 1024u * 16);
  // 3000 − 1024 = 1976 frames; the window plus its tail still fits inside the 3050 extended
  // frames.
  EXPECT_EQ(t->window.count, 1976u * 16);  // ends at the raw end 3000
  EXPECT_LE(t->window.start + t->window.count + t->window.tail, 3050u * 16);
  // The fresh measure replaced the stale one rather than adding a second.
  EXPECT_EQ(lists_->album_cache_size(), 1u);

  // The previous track lost a channel: no out-of-range channel, computed normally.
  write_ramp(album / "01.wav", 44'100, 1, 10'000, 1000);
  lines_.clear();
  audio = io::decode_audio_file(album / "02.wav");
  EXPECT_FALSE(treat(album / "02.wav", audio, settings, AlbumLevel::Fixed));
  EXPECT_THAT(lines_, ElementsAre("Album am Stück: Stücke mit unterschiedlichem Format im "
                                  "Ordner, normal gerechnet"));
  EXPECT_EQ(audio.channels[0].size(), 2000u);
  EXPECT_EQ(lists_->album_cache_size(), 0u);
}

// Three sine tracks at 0.25, 0.8 and 0.5: the automatic level takes the peak over the whole album.
TEST_F(GaplessAlbumTest, OneLevelForTheAlbum) {
  const fs::path album = root_ / "album";
  write_sine(album / "01.wav", 0.25, 4410);
  write_sine(album / "02.wav", 0.8, 4410);
  write_sine(album / "03.wav", 0.5, 4410);
  Settings settings;
  settings.format = Format::Wav;
  io::DecodedAudio audio = io::decode_audio_file(album / "03.wav");
  const std::optional<AlbumTreatment> t =
      treat(album / "03.wav", audio, settings, AlbumLevel::Automatic);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->album_peak.has_value());
  // The loudest track's sine sets it (the reconstruction keeps a 1 kHz sine's
  // level; the edges between tracks add a little overshoot at most).
  EXPECT_GT(*t->album_peak, 0.79);
  EXPECT_LT(*t->album_peak, 0.9);
  EXPECT_THAT(
      lines_.front(),
      ::testing::MatchesRegex("Album am Stück: 3 Stücke vermessen in [0-9]+\\.[0-9] s, gemeinsamer "
                              "Spitzenpegel -[0-9]\\.[0-9]{2} dBFS"));
  // The peak is logged in dBFS with two decimals and its sign, e.g. 0.8 gives −1.94.
  EXPECT_THAT(lines_.front(), ::testing::EndsWith(fmt::format("Spitzenpegel {:+.2f} dBFS",
                                                              20.0 * std::log10(*t->album_peak))));

  // Another track of the album gets the same peak from the cache.
  io::DecodedAudio quiet = io::decode_audio_file(album / "01.wav");
  const std::optional<AlbumTreatment> t1 =
      treat(album / "01.wav", quiet, settings, AlbumLevel::Automatic);
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->album_peak, t->album_peak);

  // A fixed level is another album key: measured again, without a peak.
  lines_.clear();
  // Fixed and automatic levels use different album keys, so this is a new measure, without a peak.
  quiet = io::decode_audio_file(album / "01.wav");
  const std::optional<AlbumTreatment> fixed =
      treat(album / "01.wav", quiet, settings, AlbumLevel::Fixed);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_FALSE(fixed->album_peak.has_value());
  EXPECT_THAT(lines_.front(), HasSubstr("3 Stücke vermessen"));
  EXPECT_THAT(lines_.front(), ::testing::Not(HasSubstr("Spitzenpegel")));
}

TEST_F(GaplessAlbumTest, EnglishLinesAndStage) {
  const Language english(true);
  const fs::path album = root_ / "album";
  write_sine(album / "01.wav", 0.5, 4410);
  write_sine(album / "02.wav", 0.5, 4410);
  Settings settings;
  settings.format = Format::Wav;
  io::DecodedAudio audio = io::decode_audio_file(album / "01.wav");
  ASSERT_TRUE(treat(album / "01.wav", audio, settings, AlbumLevel::Automatic));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0],
              ::testing::MatchesRegex("Gapless album: 2 tracks measured in "
                                      "[0-9]+\\.[0-9] s, shared peak -[0-9]\\.[0-9]{2} dBFS"));
  EXPECT_EQ(lines_[1], "Gapless album: track 1 of 2, edges computed with the neighbouring tracks");
  EXPECT_EQ(base::stage_text(progress_), "Measuring the album: track 2 of 2");

  // Fresh lists, so the 48 kHz track added below is seen by a new measure instead of the cached
  // two-track one.
  forget_albums();
  lines_.clear();
  write_ramp(album / "03.wav", 48'000, 1, 0, 500);
  audio = io::decode_audio_file(album / "01.wav");
  EXPECT_FALSE(treat(album / "01.wav", audio, settings, AlbumLevel::Automatic));
  EXPECT_THAT(lines_, ElementsAre("Gapless album: tracks of different formats in the folder, "
                                  "computed normally"));
}

// Each track's stage 1 over its window is compared with the same range of the whole album's stage
// 1.
TEST_F(GaplessAlbumTest, StageOneOfEachTrackIsThatOfTheWholeAlbum) {
  // A continuous 24-bit sine in three tracks, cut where it is far from zero.
  const std::size_t lengths[] = {13'001, 20'017, 17'003};
  std::vector<std::int32_t> sine;
  for (std::size_t i = 0; i < 50'021; ++i) {
    const double x = 0.5 * std::sin(2 * std::numbers::pi * 997.0 * i / 44'100.0 + 0.3);
    sine.push_back(static_cast<std::int32_t>(std::lround(x * 8'388'608.0)));
  }
  std::vector<double> whole;
  for (std::int32_t v : sine) whole.push_back(sample(v));
  std::size_t first = 0;
  for (int k = 0; k < 3; ++k) {
    const std::vector<std::vector<std::int32_t>> part = {
        std::vector<std::int32_t>(sine.begin() + first, sine.begin() + first + lengths[k])};
    io::write_wav(root_ / "album" / fmt::format("0{}.wav", k + 1), 44'100, 24, part);
    first += lengths[k];
  }
  // 8fs with the default filter preset.
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44'100, 352'800, core::Transition{0.997, 1.003});
  Settings settings;
  first = 0;
  for (int k = 0; k < 3; ++k) {
    const fs::path path = root_ / "album" / fmt::format("0{}.wav", k + 1);
    io::DecodedAudio audio = io::decode_audio_file(path);
    const std::optional<AlbumTreatment> t =
        convert_gapless(job(path, settings), audio, plan, AlbumOutput::Pcm, AlbumLevel::Fixed);
    ASSERT_TRUE(t.has_value());
    // With PCM and no grid, each track outputs exactly its own length at 8×.
    ASSERT_EQ(t->window.count, lengths[k] * 8);
    const std::vector<double> own =
        core::reconstruct_range(audio.channels[0], plan, t->window.start, t->window.count);
    const std::vector<double> expected =
        core::reconstruct_range(whole, plan, first * 8, lengths[k] * 8);
    double worst = 0.0;
    for (std::size_t i = 0; i < own.size(); ++i) {
      worst = std::max(worst, std::abs(own[i] - expected[i]));
    }
    // Tracks 1 and 3 lack the far track (its filter tail reaches them below
    // 1e-10); track 2 is extended by both whole neighbours, i.e. the album.
    EXPECT_LT(worst, 1e-9) << "track " << k + 1;
    // Track 2's extended input is the entire album, so its values match bit for bit.
    if (k == 1) {
      EXPECT_EQ(worst, 0.0);
    }
    first += lengths[k];
  }
}

// Nine two-track albums fill a cache of eight, so album0 is evicted.
TEST_F(GaplessAlbumTest, NineAlbumsDropTheFirstMeasurement) {
  Settings settings;
  for (int i = 0; i < 9; ++i) {
    const fs::path folder = root_ / ("album" + std::to_string(i));
    fs::create_directories(folder);
    write_ramp(folder / "01.wav", 44'100, 1, 0, 100);
    write_ramp(folder / "02.wav", 44'100, 1, 0, 100);
    io::DecodedAudio audio = io::decode_audio_file(folder / "01.wav");
    ASSERT_TRUE(treat(folder / "01.wav", audio, settings, AlbumLevel::Fixed));
  }
  EXPECT_EQ(lists_->album_cache_size(), 8u);
  lines_.clear();
  io::DecodedAudio audio = io::decode_audio_file(root_ / "album8" / "02.wav");
  // album8 is still cached: only the track line is logged.
  ASSERT_TRUE(treat(root_ / "album8" / "02.wav", audio, settings, AlbumLevel::Fixed));
  EXPECT_EQ(lines_.size(), 1u);  // cached: the track line only
  audio = io::decode_audio_file(root_ / "album0" / "02.wav");
  // album0 was evicted: a measure line is logged before its track line.
  ASSERT_TRUE(treat(root_ / "album0" / "02.wav", audio, settings, AlbumLevel::Fixed));
  EXPECT_EQ(lines_.size(), 3u);  // measured again
  EXPECT_THAT(lines_[1], HasSubstr("2 Stücke vermessen"));
}

TEST_F(GaplessAlbumTest, CancelDuringTheMeasurement) {
  const fs::path album = root_ / "album";
  write_ramp(album / "01.wav", 44'100, 1, 0, 100);
  write_ramp(album / "02.wav", 44'100, 1, 0, 100);
  Settings settings;
  io::DecodedAudio audio = io::decode_audio_file(album / "01.wav");
  // The cancel flag is set before the call, so the measurement stops with a cancelled error.
  progress_.cancel = true;
  try {
    treat(album / "01.wav", audio, settings, AlbumLevel::Automatic);
    FAIL() << "no Cancelled";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_cancelled());
  }
  // A cancelled measurement leaves nothing in the cache.
  EXPECT_EQ(lists_->album_cache_size(), 0u);
}

TEST_F(GaplessAlbumTest, UndecodableTrackFailsTheConversion) {
  const fs::path album = root_ / "album";
  write_ramp(album / "01.wav", 44'100, 1, 0, 100);
  // A sibling that fails to decode makes the whole treatment throw instead of falling back to a
  // normal conversion.
  std::ofstream(album / "02.flac") << "not audio";
  Settings settings;
  io::DecodedAudio audio = io::decode_audio_file(album / "01.wav");
  EXPECT_THROW(treat(album / "01.wav", audio, settings, AlbumLevel::Fixed), base::Error);
}

}  // namespace
}  // namespace tessarine::engine
