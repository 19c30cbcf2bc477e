// End-to-end tests of the built tessarine-cli on generated sources: exit
// statuses, skip and overwrite, extras, tags and covers, rates and bit depths,
// reproducibility and the automatic level. Oracles: flac -t, metaflac,
// ffprobe, ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path cli_binary() { return fs::path(TESSARINE_BINARY_DIR) / "src" / "cli" / "tessarine-cli"; }

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("tessarine_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    const std::string script = std::string(TESSARINE_TEST_DATA) + "/make_cli_fixtures.sh";
    const std::string command = "bash " + quote(script) + " " + quote((root_ / "src").string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static fs::path src(const std::string& relative) { return root_ / "src" / relative; }
  // Each test writes into its own output folder, so the tests stay independent
  // also when they run in one process.
  static fs::path out(const std::string& relative = "") {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return root_ / ("out_" + test) / relative;
  }

  static Outcome shell(const std::string& command) {
    const fs::path out_file = root_ / "stdout.txt";
    const fs::path err_file = root_ / "stderr.txt";
    const std::string full =
        command + " >" + quote(out_file.string()) + " 2>" + quote(err_file.string());
    const int raw = std::system(full.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
  }

  static Outcome cli(const std::vector<std::string>& args, const fs::path& binary = cli_binary()) {
    std::string command = quote(binary.string());
    for (const std::string& arg : args) command += " " + quote(arg);
    return shell(command);
  }

  static std::string probe(const fs::path& file, const std::string& entries) {
    return shell("ffprobe -v error -select_streams a:0 -show_entries " + entries +
                 " -of default=noprint_wrappers=1 " + quote(file.string()))
        .out;
  }

  // Peak of a decoded file as a fraction of full scale (exact integer samples).
  static double peak(const fs::path& file) {
    const fs::path raw = root_ / "peak.raw";
    const Outcome run = shell("ffmpeg -v error -y -i " + quote(file.string()) +
                              " -f s32le -acodec pcm_s32le " + quote(raw.string()));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string bytes = read_file(raw);
    std::int64_t largest = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      std::int32_t v = 0;
      std::memcpy(&v, bytes.data() + i, 4);
      largest = std::max<std::int64_t>(largest, std::llabs(static_cast<std::int64_t>(v)));
    }
    return static_cast<double>(largest) / 2147483648.0;
  }

  static fs::path root_;
};

fs::path EndToEnd::root_;

TEST_F(EndToEnd, CommandLineStatuses) {
  Outcome help = cli({"--help"});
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
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(EndToEnd, AlbumToFlacWithSkipAndOverwrite) {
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

  const std::vector<std::string> tracks = {"Album/CD1/01 - Eins.flac", "Album/CD1/02 - Zwei.flac",
                                           "Album/CD2/01 - Drei.flac"};
  for (const std::string& track : tracks) {
    const fs::path file = out(track);
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(shell("flac -t -s " + quote(file.string())).status, 0) << file;
    EXPECT_EQ(probe(file, "stream=sample_rate,bits_per_raw_sample,channels"),
              "sample_rate=352800\nchannels=2\nbits_per_raw_sample=24\n");
    const std::string tags = shell("metaflac --export-tags-to=- " + quote(file.string())).out;
    EXPECT_THAT(tags, HasSubstr("ARTIST=Testensemble"));
    EXPECT_THAT(tags, HasSubstr("ALBUM=Probealbum"));
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("part")));
  }
  const auto picture_width = [&](const std::string& track) {
    return shell("metaflac --list --block-type=PICTURE " + quote(out(track).string()) +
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
  std::ofstream(out("Album/cover.jpg"), std::ios::trunc) << "mine";
  const Outcome second = cli({src("Album").string(), "-o", out().string()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out,
              HasSubstr("  übersprungen, existiert schon: " + out(tracks[1]).string() + "\n"));
  EXPECT_THAT(second.out, Not(HasSubstr("fertig in")));

  // Overwrite: converted again, byte for byte the same; extras left alone.
  const Outcome third =
      cli({src("Album").string(), "-o", out().string(), "--existing", "overwrite"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("fertig in"));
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
  EXPECT_EQ(probe(wav_out, "format_tags"), "");
  EXPECT_THAT(read_file(wav_out), Not(HasSubstr("LIST")));
  EXPECT_THAT(wav.out, HasSubstr("ohne Noise Shaping"));

  const Outcome alac = cli({src("alac.m4a").string(), "-o", out().string(), "-t", "2fs"});
  ASSERT_EQ(alac.status, 0) << alac.out << alac.err;
  const fs::path flac_out = out("src/alac.flac");
  EXPECT_EQ(shell("flac -t -s " + quote(flac_out.string())).status, 0);
  EXPECT_EQ(probe(flac_out, "stream=sample_rate,bits_per_raw_sample"),
            "sample_rate=88200\nbits_per_raw_sample=24\n");
}

TEST_F(EndToEnd, BareFileNameTakesTheCoverOfTheCurrentFolder) {
  const Outcome run =
      shell("cd " + quote(src("Album/CD1").string()) + " && " + quote(cli_binary().string()) +
            " '02 - Zwei.flac' -o " + quote(out().string()));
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
  EXPECT_GT(level, 0.99);
}

TEST_F(EndToEnd, FailuresAndRefusals) {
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
  EXPECT_THAT(rate.err, HasSubstr("  FEHLER: FLAC geht nur bis 384 kHz; für 768000 Hz WAV wählen"));

  // FLAC into the source folder itself: refused, whatever --existing says.
  const std::string before = read_file(src("Album/CD1/01 - Eins.flac"));
  for (const char* existing : {"skip", "overwrite"}) {
    const Outcome same =
        cli({src("Album").string(), "-o", src("").string(), "--existing", existing});
    EXPECT_EQ(same.status, 1);
    EXPECT_THAT(same.err, HasSubstr("  FEHLER: Ziel wäre die Quelldatei selbst"));
    EXPECT_THAT(same.err, HasSubstr("Error: 3 Titel fehlgeschlagen"));
  }
  EXPECT_EQ(read_file(src("Album/CD1/01 - Eins.flac")), before);

  // A huge target rate ends the track with an error, not the process. The
  // address-space limit makes the allocation fail at once on any machine.
  // (The address sanitizer neither runs under such a limit nor lets operator
  // new throw, so that build leaves this case out.)
#if !defined(__SANITIZE_ADDRESS__)
  const Outcome huge = shell("ulimit -v 4000000; " + quote(cli_binary().string()) + " " +
                             quote(src("single.wav").string()) + " -o " + quote(out().string()) +
                             " -f wav -t 4000000000");
  EXPECT_EQ(huge.status, 1) << huge.err;
  EXPECT_THAT(huge.err, HasSubstr("  FEHLER: Nicht genug Arbeitsspeicher für diesen Titel"));
  EXPECT_THAT(huge.err, HasSubstr("Error: 1 Titel fehlgeschlagen"));
#endif
}

TEST_F(EndToEnd, LanguageFromTheSetupFileBesideTheProgram) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(cli_binary(), bin / "tessarine-cli");
  std::ofstream(bin / "tessarine-einrichtung.json") << R"({"sprache": "en", "klang": {}})";

  const Outcome broken = cli({src("Broken").string(), "-o", out().string()}, bin / "tessarine-cli");
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.out, HasSubstr("2 tracks, RAM "));
  EXPECT_THAT(broken.out, HasSubstr("  Source: 44100 Hz, 16 bit, 2 channels"));
  EXPECT_THAT(broken.out, HasSubstr("fertig in"));
  EXPECT_THAT(broken.err, HasSubstr("  FEHLER: "));
  EXPECT_THAT(broken.err, HasSubstr("Error: 1 tracks failed\n"));

  // The settings check runs before the language is read: German.
  const Outcome bits = cli({src("single.wav").string(), "-o", out().string(), "--bits", "16"},
                           bin / "tessarine-cli");
  EXPECT_EQ(bits.err, "Error: Bittiefe muss 24 oder 32 sein\n");

  std::ofstream(bin / "tessarine-einrichtung.json", std::ios::trunc) << R"({"sprache": "EN"})";
  const Outcome german = cli({src("Broken").string(), "-o", out().string()}, bin / "tessarine-cli");
  EXPECT_THAT(german.err, HasSubstr("Error: 1 Titel fehlgeschlagen\n"));
}

}  // namespace
