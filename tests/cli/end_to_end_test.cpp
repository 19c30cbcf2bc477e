// End-to-end tests of the built tessarine-cli on generated sources: exit
// statuses, skip and overwrite, extras, tags and covers, rates and bit depths,
// reproducibility and the automatic level. Oracles: flac -t, metaflac,
// ffprobe, ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using tessarine::test::cli_binary;
using tessarine::test::Outcome;
using tessarine::test::read_file;
using tessarine::test::shell_quote;

// Shares one scratch folder across the suite. SetUpTestSuite builds the sources once into
// root_/src, and each test writes under an out_ folder named after itself.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<tessarine::test::ScratchFolder>();
    root_ = scratch_->path();
    fs::create_directories(root_ / "src");
    // TESSARINE_TEST_DATA is a macro naming the folder of the fixture script; the script gets the
    // source folder as its one argument.
    const std::string script = std::string(TESSARINE_TEST_DATA) + "/make_cli_fixtures.sh";
    const std::string command =
        "bash " + shell_quote(script) + " " + shell_quote((root_ / "src").string());
    ASSERT_TRUE(tessarine::test::run_quietly(command)) << command;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static fs::path src(const std::string& relative) { return root_ / "src" / relative; }
  // Each test writes into its own output folder, so the tests stay independent
  // also when they run in one process.
  static fs::path out(const std::string& relative = "") {
    // For the test CommandLineStatuses, out("x") is root_/out_CommandLineStatuses/x, and out() is
    // that folder itself.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return root_ / ("out_" + test) / relative;
  }

  static Outcome shell(const std::string& command) {
    return tessarine::test::run_shell(command, root_);
  }

  // The binary can be swapped, which the language test uses to run a copy that has a setup file
  // beside it.
  static Outcome cli(const std::vector<std::string>& args, const fs::path& binary = cli_binary()) {
    return shell(tessarine::test::command_line(binary, args));
  }

  static std::string probe(const fs::path& file, const std::string& entries) {
    // Takes only the first audio stream and prints bare key=value lines, so tests compare whole
    // strings such as "sample_rate=352800\n"; only the output is returned, not the status.
    return shell("ffprobe -v error -select_streams a:0 -show_entries " + entries +
                 " -of default=noprint_wrappers=1 " + shell_quote(file.string()))
        .out;
  }

  // Peak of a decoded file as a fraction of full scale (exact integer samples).
  static double peak(const fs::path& file) {
    const fs::path raw = root_ / "peak.raw";
    // Decodes to raw signed 32-bit little-endian samples in one shared file, which -y overwrites
    // on each call.
    const Outcome run = shell("ffmpeg -v error -y -i " + shell_quote(file.string()) +
                              " -f s32le -acodec pcm_s32le " + shell_quote(raw.string()));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string bytes = read_file(raw);
    std::int64_t largest = 0;
    // The bound i + 4 <= size skips a trailing partial sample.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      std::int32_t v = 0;
      std::memcpy(&v, bytes.data() + i, 4);
      // The sample is widened before llabs: the magnitude of -2147483648 does not fit in 32 bits,
      // but in 64 it gives 2147483648, which is exactly 1.0 below.
      largest = std::max<std::int64_t>(largest, std::llabs(static_cast<std::int64_t>(v)));
    }
    // Dividing by 2^31, full scale of s32, makes the result a fraction of full scale.
    return static_cast<double>(largest) / 2147483648.0;
  }

  static inline std::unique_ptr<tessarine::test::ScratchFolder> scratch_;
  static inline fs::path root_;
};

TEST_F(EndToEnd, CommandLineStatuses) {
  Outcome help = cli({"--help"});
  // Exit status 0 for help and version, 2 for an argument the parser refuses, and 1 for a setting
  // or input refused after parsing.
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Idealer Sinc ohne Übergangsband"));
  Outcome version = cli({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tessarine-cli 0.1.0\n");

  Outcome none = cli({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("--output <OUTPUT>"));
  EXPECT_THAT(none.err, HasSubstr("<INPUTS>..."));
  EXPECT_THAT(none.err, HasSubstr("Usage: tessarine-cli"));
  EXPECT_THAT(none.err, HasSubstr("--help"));
  // The format value is matched as written: "FLAC" in capitals is a usage error, status 2.
  EXPECT_EQ(cli({"x", "-o", "o", "--format", "FLAC"}).status, 2);

  Outcome bits = cli({src("single.wav").string(), "-o", out().string(), "--bits", "16"});
  EXPECT_EQ(bits.status, 1);
  EXPECT_EQ(bits.err, "Error: Bittiefe muss 24 oder 32 sein\n");
  Outcome level = cli({src("single.wav").string(), "-o", out().string(), "-g", "inf"});
  EXPECT_EQ(level.status, 1);
  EXPECT_THAT(level.err, HasSubstr("Error: Pegel: auto, none oder Zahl in dB"));
  Outcome missing = cli({src("nothing-here").string(), "-o", out().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error: nicht gefunden: "));
  Outcome empty = cli({src("Album/Scans").string(), "-o", out().string()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: keine Audiodateien gefunden\n");
  // None of the refused runs made the output folder.
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(EndToEnd, AlbumToFlacWithSkipAndOverwrite) {
  // Three runs on one album: convert everything, skip everything, then overwrite everything.
  const Outcome first = cli({src("Album").string(), "-o", out().string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("3 Titel, RAM "));
  EXPECT_THAT(first.out, HasSubstr("[1/3] " + src("Album/CD1/01 - Eins.flac").string()));
  EXPECT_THAT(first.out,
              HasSubstr("  Quelle: 44100 Hz, 16 Bit, 2 Kanäle, 1.0 s → Ziel 352800 Hz (×8)"));
  EXPECT_THAT(first.out, HasSubstr("  Cover aus dem Ordner übernommen (50 × 50)"));
  EXPECT_THAT(first.out, HasSubstr("Noise Shaping 7. Ordnung"));
  EXPECT_THAT(first.out,
              HasSubstr("352800 Hz, +0.00 dB) → " + out("Album/CD1/01 - Eins.flac").string()));
  EXPECT_EQ(first.err, "");
  EXPECT_THAT(first.out, Not(HasSubstr("\r")));  // no stage of a PCM conversion counts

  const std::vector<std::string> tracks = {"Album/CD1/01 - Eins.flac", "Album/CD1/02 - Zwei.flac",
                                           "Album/CD2/01 - Drei.flac"};
  for (const std::string& track : tracks) {
    const fs::path file = out(track);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(shell("flac -t -s " + shell_quote(file.string())).status, 0) << file;
    EXPECT_EQ(probe(file, "stream=sample_rate,bits_per_raw_sample,channels"),
              "sample_rate=352800\nchannels=2\nbits_per_raw_sample=24\n");
    const std::string tags = shell("metaflac --export-tags-to=- " + shell_quote(file.string())).out;
    EXPECT_THAT(tags, HasSubstr("ARTIST=Testensemble"));
    EXPECT_THAT(tags, HasSubstr("ALBUM=Probealbum"));
    // A finished track leaves no .part file beside it.
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("part")));
  }
  const auto picture_width = [&](const std::string& track) {
    // Lists the PICTURE blocks and keeps only their width lines, so the result compares as exact
    // text.
    return shell("metaflac --list --block-type=PICTURE " + shell_quote(out(track).string()) +
                 " | grep 'width:'")
        .out;
  };
  EXPECT_EQ(picture_width(tracks[0]), "  width: 50\n");  // the folder cover of CD1
  EXPECT_EQ(picture_width(tracks[2]), "  width: 40\n");  // its own embedded picture only

  // Extras: beside the tracks, only into folders the conversions made.
  EXPECT_EQ(read_file(out("Album/cover.jpg")), read_file(src("Album/cover.jpg")));
  EXPECT_TRUE(fs::exists(out("Album/booklet.pdf")));
  EXPECT_TRUE(fs::exists(out("Album/CD1/folder.jpg")));
  EXPECT_FALSE(fs::exists(out("Album/Scans")));

  // Second run: everything skipped, nothing changed.
  const std::string before = read_file(out(tracks[0]));
  // The copied cover is replaced by "mine" so the later runs can show that extras are not copied
  // again.
  std::ofstream(out("Album/cover.jpg"), std::ios::trunc) << "mine";
  const Outcome second = cli({src("Album").string(), "-o", out().string()});
  EXPECT_EQ(second.status, 0) << second.err;
  const std::vector<std::string> sources = {"Album/CD1/01 - Eins.flac", "Album/CD1/02 - Zwei.flac",
                                            "Album/CD2/01 - Drei.flac"};
  std::string expected;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    expected += "\n[" + std::to_string(i + 1) + "/3] " + src(sources[i]).string() +
                "\n  übersprungen, existiert schon: " + out(tracks[i]).string() + "\n";
  }
  ASSERT_THAT(second.out, ::testing::StartsWith("3 Titel, RAM "));
  // The first line carries the RAM figure, which varies; the rest must match exactly: for each
  // track a blank line, its counter and source, and the skip line.
  EXPECT_EQ(second.out.substr(second.out.find('\n') + 1), expected);
  EXPECT_EQ(second.err, "");

  // Overwrite: converted again, byte for byte the same; extras left alone.
  const Outcome third =
      cli({src("Album").string(), "-o", out().string(), "--existing", "overwrite"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("fertig in"));
  // The overwrite gives the same bytes as the first run, so a conversion is reproducible.
  EXPECT_EQ(read_file(out(tracks[0])), before);
  EXPECT_EQ(read_file(out("Album/cover.jpg")), "mine");
}

TEST_F(EndToEnd, WavAndAlacSources) {
  const Outcome wav =
      cli({src("single.wav").string(), "-o", out().string(), "-f", "wav", "-b", "32", "-t", "4fs"});
  ASSERT_EQ(wav.status, 0) << wav.out << wav.err;
  const fs::path wav_out = out("src/single.wav");
  EXPECT_EQ(probe(wav_out, "stream=codec_name,sample_rate,bits_per_sample"),
            "codec_name=pcm_s32le\nsample_rate=192000\nbits_per_sample=32\n");
  // WAV output carries no tags: ffprobe finds no format tags and the file has no LIST chunk.
  EXPECT_EQ(probe(wav_out, "format_tags"), "");
  EXPECT_THAT(read_file(wav_out), Not(HasSubstr("LIST")));
  // The 32-bit output is reported without noise shaping.
  EXPECT_THAT(wav.out, HasSubstr("ohne Noise Shaping"));

  const Outcome alac = cli({src("alac.m4a").string(), "-o", out().string(), "-t", "2fs"});
  ASSERT_EQ(alac.status, 0) << alac.out << alac.err;
  const fs::path flac_out = out("src/alac.flac");
  EXPECT_EQ(shell("flac -t -s " + shell_quote(flac_out.string())).status, 0);
  EXPECT_EQ(probe(flac_out, "stream=sample_rate,bits_per_raw_sample"),
            "sample_rate=88200\nbits_per_raw_sample=24\n");
}

TEST_F(EndToEnd, BareFileNameTakesTheCoverOfTheCurrentFolder) {
  // Runs from inside CD1 with a bare relative file name, so the folder of the source has to be
  // taken as the current folder for the cover to be found.
  const Outcome run = shell("cd " + shell_quote(src("Album/CD1").string()) + " && " +
                            shell_quote(cli_binary().string()) + " '02 - Zwei.flac' -o " +
                            shell_quote(out().string()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("  Cover aus dem Ordner übernommen (50 × 50)"));
  EXPECT_TRUE(fs::exists(out("02 - Zwei.flac")));
}

TEST_F(EndToEnd, AutomaticLevelStaysBelowTheCeiling) {
  const Outcome run = cli({src("loud.flac").string(), "-o", out().string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Verstärkung -"));
  const double level = peak(out("src/loud.flac"));
  // −0.05 dBFS, plus at most two 24-bit steps of dither and rounding.
  EXPECT_LE(level, 0.9942600748 + 2.0 / 8388608.0);
  // Above 0.99, so the negative gain cut only about as far as the ceiling.
  EXPECT_GT(level, 0.99);
}

TEST_F(EndToEnd, FailuresAndRefusals) {
  // One bad track does not stop the others: status 1, a count of failures, and the good track
  // still written.
  const Outcome broken = cli({src("Broken").string(), "-o", out().string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("  FEHLER: "));
  EXPECT_THAT(broken.err, HasSubstr("Error: 1 Titel fehlgeschlagen\n"));
  EXPECT_TRUE(fs::exists(out("Broken/01 - Gut.flac")));

  const Outcome hinf =
      cli({src("single.wav").string(), "-o", out().string(), "-f", "dsf", "--dsd-hinf", "inf"});
  EXPECT_EQ(hinf.status, 1);
  EXPECT_EQ(hinf.err, "Error: H∞-Schranke des Modulators muss eine endliche Zahl sein\n");

  const Outcome rate = cli({src("single.wav").string(), "-o", out().string(), "-t", "16fs"});
  EXPECT_EQ(rate.status, 1);
  // 16fs gives 768000 Hz here, beyond the 384 kHz that FLAC allows, so the track fails with the
  // hint to choose WAV.
  EXPECT_THAT(rate.err, HasSubstr("  FEHLER: FLAC geht nur bis 384 kHz; für 768000 Hz WAV wählen"));

  // FLAC into the source folder itself: the existing destinations are skipped
  // (nothing is destroyed), and overwriting them is refused.
  const std::string before = read_file(src("Album/CD1/01 - Eins.flac"));
  // src("") ends in a separator, which makes the source folder the output folder.
  const Outcome skipped = cli({src("Album").string(), "-o", src("").string()});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_THAT(skipped.out, HasSubstr("  übersprungen, existiert schon: " +
                                     src("Album/CD1/01 - Eins.flac").string()));
  const Outcome same =
      cli({src("Album").string(), "-o", src("").string(), "--existing", "overwrite"});
  EXPECT_EQ(same.status, 1);
  EXPECT_THAT(same.err, HasSubstr("  FEHLER: Ziel wäre die Quelldatei selbst"));
  // Each of the three tracks is refused on its own, so all three count as failed.
  EXPECT_THAT(same.err, HasSubstr("Error: 3 Titel fehlgeschlagen"));
  EXPECT_EQ(read_file(src("Album/CD1/01 - Eins.flac")), before);

  // A huge target rate ends the track with an error, not the process. The
  // address-space limit makes the allocation fail at once on any machine.
  // (The address sanitizer neither runs under such a limit nor lets operator
  // new throw, so that build leaves this case out.)
#if !defined(__SANITIZE_ADDRESS__)
  const Outcome huge = shell("ulimit -v 4000000; " + shell_quote(cli_binary().string()) + " " +
                             shell_quote(src("single.wav").string()) + " -o " +
                             shell_quote(out().string()) + " -f wav -t 700000000");
  EXPECT_EQ(huge.status, 1) << huge.err;
  EXPECT_THAT(huge.err, HasSubstr("  FEHLER: Nicht genug Arbeitsspeicher für diesen Titel"));
  EXPECT_THAT(huge.err, HasSubstr("Error: 1 Titel fehlgeschlagen"));
#endif
  // A rate whose byte rate the WAV header cannot hold is refused before any
  // work, with the writer's message.
  const Outcome wide =
      cli({src("single.wav").string(), "-o", out().string(), "-f", "wav", "-t", "4000000000"});
  EXPECT_EQ(wide.status, 1);
  EXPECT_THAT(wide.err,
              HasSubstr("  FEHLER: WAV cannot describe 2 channels of 24 bit at 4000000000 Hz"));
  // The refusal comes before the memory estimate is printed.
  EXPECT_THAT(wide.out, Not(HasSubstr("Speicherbedarf")));
}

TEST_F(EndToEnd, ExistingFolderAndFailedFolder) {
  // A destination that exists as a folder counts as existing.
  fs::create_directories(out("src/single.flac"));
  const Outcome folder = cli({src("single.wav").string(), "-o", out().string()});
  EXPECT_EQ(folder.status, 0) << folder.err;
  EXPECT_THAT(folder.out,
              HasSubstr("  übersprungen, existiert schon: " + out("src/single.flac").string()));

  // Every track of a folder fails before its output folder was made: the
  // folder is not created for its extras either.
  const fs::path dead = root_ / ("dead_" + out().filename().string()) / "Tot";
  fs::create_directories(dead);
  // A .flac name with text content, which fails to decode.
  std::ofstream(dead / "01 - Tot.flac") << "not audio\n";
  fs::copy_file(src("Album/cover.jpg"), dead / "cover.jpg");
  const Outcome failed = cli({dead.string(), "-o", out().string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("  FEHLER: "));
  EXPECT_THAT(failed.err, HasSubstr("Error: 1 Titel fehlgeschlagen\n"));
  // The cover beside the failed track would have been an extra, but its folder is never made.
  EXPECT_FALSE(fs::exists(out("Tot")));
}

TEST_F(EndToEnd, LanguageFromTheSetupFileBesideTheProgram) {
  // A copy of the binary with a setup file beside it, so the setting reaches only this copy.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(cli_binary(), bin / "tessarine-cli");
  std::ofstream(bin / "tessarine-einrichtung.json") << R"({"sprache": "en", "klang": {}})";

  const Outcome broken = cli({src("Broken").string(), "-o", out().string()}, bin / "tessarine-cli");
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.out, HasSubstr("2 tracks, RAM "));
  EXPECT_THAT(broken.out, HasSubstr("  Source: 44100 Hz, 16 bit, 2 channels"));
  // Not every line is translated, as the German "fertig in" and "FEHLER" lines show.
  EXPECT_THAT(broken.out, HasSubstr("fertig in"));
  EXPECT_THAT(broken.err, HasSubstr("  FEHLER: "));
  EXPECT_THAT(broken.err, HasSubstr("Error: 1 tracks failed\n"));

  // The settings check runs before the language is read: German.
  const Outcome bits = cli({src("single.wav").string(), "-o", out().string(), "--bits", "16"},
                           bin / "tessarine-cli");
  EXPECT_EQ(bits.err, "Error: Bittiefe muss 24 oder 32 sein\n");

  // "EN" in capitals is not taken as English: the messages stay German.
  std::ofstream(bin / "tessarine-einrichtung.json", std::ios::trunc) << R"({"sprache": "EN"})";
  const Outcome german = cli({src("Broken").string(), "-o", out().string()}, bin / "tessarine-cli");
  EXPECT_THAT(german.err, HasSubstr("Error: 1 Titel fehlgeschlagen\n"));
}

}  // namespace
