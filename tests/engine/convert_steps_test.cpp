/*
 * Tests the single steps of a track conversion, each on its own, against the functions of
 * engine/convert_steps.h. It covers filter presets, ratio text, naming and opening of the part
 * file and its commit by rename, the gain factor and peak, and the checks that refuse a non-finite
 * level or a destination that is a source. It also covers the log lines for left-out pictures and
 * tags, and which exceptions become the memory error. Tests that compare message text first set a
 * test::Language (true for the English texts, false for the German ones), and file tests work
 * inside a test::ScratchFolder.
 */
#include "engine/convert_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "io/output_file.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;

// Pass and stop are compared with EXPECT_EQ, so each preset must yield exactly these double
// literals; Brickwall has no transition band and gives an empty optional.
TEST(ConvertSteps, FilterPresets) {
  EXPECT_EQ(filter_transition(Filter::Nyquist)->pass, 0.997);
  EXPECT_EQ(filter_transition(Filter::Nyquist)->stop, 1.003);
  EXPECT_EQ(filter_transition(Filter::Steep)->pass, 0.995);
  EXPECT_EQ(filter_transition(Filter::Steep)->stop, 1.0);
  EXPECT_EQ(filter_transition(Filter::Gentle)->pass, 0.9);
  EXPECT_EQ(filter_transition(Filter::Gentle)->stop, 1.0);
  EXPECT_FALSE(filter_transition(Filter::Brickwall).has_value());
}

TEST(ConvertSteps, RatioText) {
  // The ratio is printed in lowest terms: 96000/44100 shares the factor 300, leaving 320/147,
  // while a whole ratio such as 352800/44100 = 8 prints with no denominator.
  EXPECT_EQ(ratio_text(44100, 352800), "×8");
  EXPECT_EQ(ratio_text(44100, 96000), "×320/147");
  EXPECT_EQ(ratio_text(48000, 352800), "×147/20");
  EXPECT_EQ(ratio_text(96000, 192000), "×2");
}

TEST(ConvertSteps, PartPath) {
  // Only the last extension is replaced, so "x.y.wav" keeps "x.y", and a name without an extension
  // just gains ".part".
  EXPECT_EQ(part_path("/out/a/01.flac"), fs::path("/out/a/01.part"));
  EXPECT_EQ(part_path("/out/a/noext"), fs::path("/out/a/noext.part"));
  EXPECT_EQ(part_path("x.y.wav"), fs::path("x.y.part"));
}

// The part file of a job writing `output`, below `root` when one is given.
io::PartFile part_file_of(const fs::path& output, std::optional<fs::path> root = std::nullopt) {
  static base::Progress progress;  // not used while the part file is opened
  // Only the destination and its optional root are set; the other fields of the job stay empty and
  // the log drops every line.
  return open_part_file(TrackJob{.source = {},
                                 .destination = output,
                                 .settings = {},
                                 .progress = progress,
                                 .log = [](std::string) {},
                                 .destination_root = std::move(root)});
}

TEST(ConvertSteps, PartFileIsOpenedAndRenamed) {
  const test::Language language(true);
  const test::ScratchFolder scratch;
  const fs::path output = scratch / "a" / "b" / "01.flac";
  {
    io::PartFile part = part_file_of(output);
    EXPECT_EQ(part.path(), scratch / "a" / "b" / "01.part");
    EXPECT_TRUE(fs::is_directory(scratch / "a" / "b"));
    // The writer goes to the part file's target, not to the destination, so the result takes its
    // final name only through commit.
    io::OutputFile file(part.target());
    file.write(std::vector<std::uint8_t>{'n', 'e', 'w'});
    file.finish();
    // An old result is put at the destination after the part is written, so commit has to replace
    // an existing file.
    std::ofstream(output) << "old";
    part.commit();  // replaces the old result
  }
  EXPECT_FALSE(fs::exists(scratch / "a" / "b" / "01.part"));
  EXPECT_EQ(fs::file_size(output), 3u);
  std::ifstream in(output);
  std::string text;
  in >> text;
  // "new" and "old" are both 3 bytes, so the size check alone cannot tell them apart; reading the
  // text back can.
  EXPECT_EQ(text, "new");

  {  // A bare destination name has no folder to make: the part file lies beside it.
    const fs::path before = fs::current_path();
    // The working folder is changed so that the relative name resolves inside the scratch folder;
    // it is set back before the test goes on.
    fs::current_path(scratch.path());
    {
      io::PartFile bare = part_file_of("bare.wav");
      EXPECT_EQ(bare.path(), fs::path("bare.part"));
      EXPECT_TRUE(fs::exists(scratch / "bare.part"));
    }
    EXPECT_FALSE(fs::exists(scratch / "bare.part"));  // dropped uncommitted: removed
    fs::current_path(before);
  }

  // Creating the folders then meets a regular file, and the first entry of the error chain names
  // that path.
  std::ofstream(scratch / "file") << "x";  // a file where a folder would have to be
  try {
    part_file_of(scratch / "file" / "c.flac");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.chain().front(), "cannot create the folder " + (scratch / "file").string());
  }
}

// Below a root, the folders are walked down to by descriptor: a link on the
// way fails naming it, and nothing is written where it leads.
TEST(ConvertSteps, BelowARootThePartFileIsNeverReachedThroughALink) {
  const test::Language language(true);
  const test::ScratchFolder scratch;
  const fs::path root = scratch / "out";
  fs::create_directories(root);
  {
    // Neither Album nor CD1 exists yet; both are made below the root on the way to the part file.
    io::PartFile part = part_file_of(root / "Album" / "CD1" / "01.flac", root);
    EXPECT_EQ(part.path(), root / "Album" / "CD1" / "01.part");
    io::OutputFile file(part.target());
    file.write(std::vector<std::uint8_t>{'x'});
    file.finish();
    part.commit();
  }
  EXPECT_EQ(fs::file_size(root / "Album" / "CD1" / "01.flac"), 1u);

  fs::create_directories(scratch / "decoy");
  // The link lies inside the root but leads outside it; the error has to name the link itself.
  fs::create_directory_symlink(scratch / "decoy", root / "Linked");
  try {
    part_file_of(root / "Linked" / "01.flac", root);
    ADD_FAILURE() << "walked through a link";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(),
              (root / "Linked").string() + ": symbolic link in the way, not followed");
  }
  // This link sits one level deeper, below a real folder, and "x" would have to be made through
  // it; the empty decoy shows nothing was created there.
  fs::create_directory_symlink(scratch / "decoy", root / "Album" / "Deeper");
  EXPECT_THROW(part_file_of(root / "Album" / "Deeper" / "x" / "01.flac", root), base::Error);
  EXPECT_TRUE(fs::is_empty(scratch / "decoy"));
  try {
    // A destination outside the root is refused outright, with the root and the destination both
    // in the message.
    part_file_of(scratch / "elsewhere" / "01.flac", root);
    ADD_FAILURE() << "wrote outside its root";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(), "the destination does not lie below " + root.string() + ": " +
                                  (scratch / "elsewhere" / "01.flac").string());
  }
}

TEST(ConvertSteps, GainFactor) {
  const GainMode automatic{GainMode::Kind::Auto, 0.0};
  // A peak below the ceiling keeps the factor at 1: the automatic level only lowers, it never
  // raises.
  EXPECT_EQ(pcm_gain_factor(automatic, 0.5), 1.0);
  EXPECT_EQ(pcm_gain_factor(automatic, kAutoLevelCeiling), 1.0);
  // A peak of 1.2 is scaled by 0.9942600748 / 1.2, so the loudest sample lands on that ceiling.
  EXPECT_DOUBLE_EQ(20 * std::log10(pcm_gain_factor(automatic, 1.2)),
                   20 * std::log10(0.9942600748 / 1.2));
  // A silent track (peak 0) gives a factor of 1 instead of a division by zero.
  EXPECT_EQ(pcm_gain_factor(automatic, 0.0), 1.0);
  // A fixed level in dB ignores the peak: −3 dB stays −3 dB even with a peak of 2.0.
  EXPECT_DOUBLE_EQ(20 * std::log10(pcm_gain_factor({GainMode::Kind::Db, -3.0}, 2.0)), -3.0);
  EXPECT_EQ(pcm_gain_factor({GainMode::Kind::None, 0.0}, 2.0), 1.0);
}

TEST(ConvertSteps, PeakIgnoresNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> channels = {{0.1, nan, -0.7}, {nan, 0.5}};
  // A NaN never wins a comparison, so it is skipped; the peak is the largest magnitude, and |−0.7|
  // beats 0.5.
  EXPECT_EQ(peak_of(channels), 0.7);
  EXPECT_EQ(peak_of(std::vector<std::vector<double>>{}), 0.0);
}

TEST(ConvertSteps, NonFiniteLevelIsRefused) {
  const test::Language language(false);
  for (double db :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    try {
      check_level_finite({GainMode::Kind::Db, db});
      ADD_FAILURE() << db;
    } catch (const base::Error& e) {
      // Every non-finite value gets the same outermost message, shown here in German because the
      // language was set to false.
      EXPECT_EQ(e.outermost(), "Pegel: auto, none oder Zahl in dB");
    }
  }
  EXPECT_NO_THROW(check_level_finite({GainMode::Kind::Db, -3.0}));
  // The automatic mode passes the check whatever its number field holds.
  EXPECT_NO_THROW(check_level_finite(parse_gain("auto")));
}

TEST(ConvertSteps, DestinationThatIsTheSourceIsRefused) {
  const test::Language language(true);
  const test::ScratchFolder scratch;
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.flac") << "x";
  std::ofstream(dir / "b.part") << "x";
  fs::create_symlink(dir / "a.flac", dir / "link.flac");

  EXPECT_TRUE(same_file(dir / "a.flac", dir / "sub" / ".." / "a.flac"));
  EXPECT_TRUE(same_file(dir / "a.flac", dir / "link.flac"));
  EXPECT_FALSE(same_file(dir / "a.flac", dir / "b.part"));
  // Even a file that does not exist compares equal under a path with "..", so the check also works
  // before the destination has been written.
  EXPECT_TRUE(same_file(dir / "missing.flac", dir / "sub" / ".." / "missing.flac"));

  EXPECT_THROW(check_not_source(dir / "a.flac", dir / "a.flac"), base::Error);
  EXPECT_THROW(check_not_source(dir / "link.flac", dir / "a.flac"), base::Error);
  // The part file of b.flac would be the source b.part itself.
  try {
    // The destination b.flac would get b.part as its part file, and b.part is the source itself.
    check_not_source(dir / "b.part", dir / "b.flac");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_THAT(e.short_text(), ::testing::HasSubstr("the destination would be the source file"));
  }
  EXPECT_NO_THROW(check_not_source(dir / "a.flac", dir / "out" / "a.flac"));

  // Any other source of the run is refused too, as destination or part file.
  std::ofstream(dir / "a.wav") << "x";
  const std::vector<PathPair> jobs = {{dir / "a.flac", dir / "a.flac"},
                                      {dir / "a.wav", dir / "a.flac"},
                                      {dir / "b.part", dir / "out" / "b.flac"}};
  // The set is built from the inputs of all three jobs, so a.flac, a.wav and b.part all count as
  // sources of the run.
  const SourceSet sources(jobs);
  struct Case {
    fs::path input;
    fs::path output;
    std::string refusal;  // empty: allowed
  };
  // a.wav → b.flac is refused because its part file b.part is another job's source; only the
  // output in "out" touches no source.
  const std::vector<Case> cases = {
      {dir / "a.flac", dir / "a.flac", "the destination would be the source file itself: "},
      {dir / "a.wav", dir / "a.flac", "the destination would be a source file of this run: "},
      {dir / "a.wav", dir / "b.flac", "the destination would be a source file of this run: "},
      {dir / "a.wav", dir / "out" / "a.flac", ""},
  };
  for (const Case& c : cases) {
    try {
      check_not_a_source(c.input, c.output, sources);
      // Each case either passes and must expect no refusal, or throws and must expect one with a
      // matching start, so a wrong outcome fails either way.
      EXPECT_EQ(c.refusal, "") << c.output;
    } catch (const base::Error& e) {
      EXPECT_THAT(e.short_text(), ::testing::StartsWith(c.refusal)) << c.output;
      EXPECT_NE(c.refusal, "") << c.output;
    }
  }
}

TEST(ConvertSteps, EveryLeftOutPictureAndTagHasItsOwnLine) {
  const std::vector<io::Picture> pictures = {
      {"image/png", std::vector<std::uint8_t>(10, 1), 3, 1, 1},
      {"image/jpeg", std::vector<std::uint8_t>(20, 2), 3, 1, 1},
      {"image/png", std::vector<std::uint8_t>(30, 3), 4, 1, 1},
  };
  // The indices are zero-based but the log counts from one: indices 0 and 2 become Picture 1 and
  // Picture 3, while the jpeg at index 1 is not logged.
  const std::vector<std::size_t> left_out = {0, 2};
  const std::vector<std::string> tags = {"ARTIST", "TPE1"};
  struct Case {
    LeftOutOf place;
    bool english;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {LeftOutOf::FlacFile,
       false,
       {"Bild 1 (image/png, 10 Bytes) passt nicht in die FLAC-Datei und fehlt darin",
        "Bild 3 (image/png, 30 Bytes) passt nicht in die FLAC-Datei und fehlt darin",
        "Angabe ARTIST passt nicht in die FLAC-Datei und fehlt darin",
        "Angabe TPE1 passt nicht in die FLAC-Datei und fehlt darin"}},
      {LeftOutOf::FlacFile,
       true,
       {"Picture 1 (image/png, 10 bytes) does not fit the FLAC file and was left out",
        "Picture 3 (image/png, 30 bytes) does not fit the FLAC file and was left out",
        "Tag ARTIST does not fit the FLAC file and was left out",
        "Tag TPE1 does not fit the FLAC file and was left out"}},
      {LeftOutOf::DsfId3Tag,
       false,
       {"Bild 1 (image/png, 10 Bytes) passt nicht ins ID3-Tag der DSF-Datei und fehlt darin",
        "Bild 3 (image/png, 30 Bytes) passt nicht ins ID3-Tag der DSF-Datei und fehlt darin",
        "Angabe ARTIST passt nicht ins ID3-Tag der DSF-Datei und fehlt darin",
        "Angabe TPE1 passt nicht ins ID3-Tag der DSF-Datei und fehlt darin"}},
      {LeftOutOf::DsfId3Tag,
       true,
       {"Picture 1 (image/png, 10 bytes) does not fit the DSF file's ID3 tag and was left out",
        "Picture 3 (image/png, 30 bytes) does not fit the DSF file's ID3 tag and was left out",
        "Tag ARTIST does not fit the DSF file's ID3 tag and was left out",
        "Tag TPE1 does not fit the DSF file's ID3 tag and was left out"}},
  };
  std::vector<std::string> lines;
  const LogSink log = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const Case& c : cases) {
    // The language is set inside the loop, so each case's lines are built in its own language.
    const test::Language language(c.english);
    lines.clear();
    log_left_out_pictures(pictures, left_out, c.place, log);
    log_left_out_tags(tags, c.place, log);
    EXPECT_EQ(lines, c.expected);
  }
  // Nothing left out, nothing logged.
  lines.clear();
  log_left_out_pictures(pictures, {}, LeftOutOf::FlacFile, log);
  log_left_out_tags({}, LeftOutOf::FlacFile, log);
  EXPECT_TRUE(lines.empty());
}

TEST(ConvertSteps, OnlyAShortageOfMemoryBecomesTheTracksMemoryError) {
  const test::Language english(true);
  const auto message_of = [](const std::function<TrackResult()>& convert) -> std::string {
    try {
      // Only a base::Error is caught here; any other exception passes through message_of to the
      // caller.
      with_memory_error(convert);
    } catch (const base::Error& error) {
      return error.short_text();
    }
    return "";
  };
  const std::string shortage = "not enough memory for this track";
  EXPECT_EQ(message_of([]() -> TrackResult { throw std::bad_alloc(); }), shortage);
  EXPECT_EQ(
      message_of([]() -> TrackResult {
        // A system_error with resource_unavailable_try_again, the code std::thread uses when it
        // cannot get resources, counts as a shortage just like bad_alloc.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }),
      shortage);
  // A size no container can hold is a broken invariant, not a shortage.
  EXPECT_THROW(with_memory_error([]() -> TrackResult { throw std::length_error("vector"); }),
               std::length_error);
  // Any other error code passes through with its own type.
  EXPECT_THROW(with_memory_error([]() -> TrackResult {
                 throw std::system_error(std::make_error_code(std::errc::invalid_argument));
               }),
               std::system_error);
  EXPECT_THROW(with_memory_error([]() -> TrackResult { throw base::Cancelled(); }),
               base::Cancelled);
  // Without an exception, the result of the call comes back unchanged.
  EXPECT_EQ(with_memory_error([] { return TrackResult{1.0, 2.0, 3.0, 4}; }).rate, 4u);
}

}  // namespace
}  // namespace tessarine::engine
