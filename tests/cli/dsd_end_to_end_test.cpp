// DSF output of the built tessarine-cli, run as a child process: the three
// ways of running the channels (forced with TESSARINE_KANALWEISE and
// TESSARINE_AUSLAGERN) give the same bytes, two runs give the same bytes,
// every DSD rate is written and read back by ffprobe, and a source with more
// channels than DSF holds is refused before any work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

class DsfEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<tessarine::test::ScratchFolder>();
    root_ = scratch_->path();
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "tmp");
    // One second of two different tones, loud enough for the automatic level
    // to act, with tags.
    const std::string make =
        "sox -n -r 44100 -b 24 -c 2 --comment 'TITLE=Zwei Töne' --comment 'ARTIST=Prüfung' " +
        shell_quote((root_ / "src" / "stereo.flac").string()) +
        " synth 1 sine 997 sine 1499 remix 1 2 gain -0.3"
        " && sox -n -r 44100 -b 24 -c 1 " +
        shell_quote((root_ / "src" / "short.flac").string()) +
        " synth 0.3 sine 440 gain -6"
        " && sox -n -r 44100 -b 24 -c 3 " +
        shell_quote((root_ / "src" / "three.flac").string()) + " synth 0.2 sine 440 gain -6";
    ASSERT_TRUE(tessarine::test::run_quietly(make)) << make;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static fs::path src(const std::string& name) { return root_ / "src" / name; }

  // Runs the program with the steering variables removed, then `env` set.
  static Outcome cli(const std::string& env, const std::vector<std::string>& args) {
    std::string command = "env -u TESSARINE_KANALWEISE -u TESSARINE_AUSLAGERN TMPDIR=" +
                          shell_quote((root_ / "tmp").string()) + " " + env + " " +
                          tessarine::test::command_line(cli_binary(), args);
    return tessarine::test::run_shell(command, root_);
  }

  static std::string probe(const fs::path& file) {
    const tessarine::test::CommandResult result = tessarine::test::run(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format_tags=title,"
        "artist -of default=noprint_wrappers=1 " +
        shell_quote(file.string()));
    EXPECT_EQ(result.status, 0);
    return result.output;
  }

  static bool stage_folder_left() {
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
      if (entry.path().filename().string().starts_with("tessarine-stufe1-")) return true;
    }
    return false;
  }

  static inline std::unique_ptr<tessarine::test::ScratchFolder> scratch_;
  static inline fs::path root_;
};

TEST_F(DsfEndToEnd, EveryModeGivesTheSameBytes) {
  struct Mode {
    const char* env;
    const char* folder;
    const char* mode_text;
  };
  const Mode modes[] = {
      {"", "parallel", "(Kanäle parallel)"},
      {"TESSARINE_KANALWEISE=", "wise", "(Kanäle einzeln für lange Stücke, dauert etwas länger)"},
      {"TESSARINE_AUSLAGERN=1", "disk", "(Kanäle einzeln, Zwischenergebnis auf der Festplatte)"},
      {"", "again", "(Kanäle parallel)"},
  };
  std::string reference;
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.folder);
    const fs::path out = root_ / mode.folder;
    const Outcome run = cli(
        mode.env, {src("stereo.flac").string(), "-o", out.string(), "-f", "dsf", "--dsd", "64"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(mode.mode_text));
    // Only the modulator counts its work: no other stage names a progress line.
    EXPECT_THAT(run.out, Not(HasSubstr("\r  Schreiben [")));
    EXPECT_THAT(run.out, HasSubstr("  Stufe 2: ×4 auf 2822400 Hz (DSD64), Modulator 7. Ordnung, "
                                   "H∞ 1.45, Verstärkung -"));
    const std::string bytes = read_file(out / "src" / "stereo.dsf");
    ASSERT_GT(bytes.size(), 700'000u);
    if (reference.empty()) {
      reference = bytes;
    } else {
      EXPECT_TRUE(bytes == reference) << "differs from the first run";
    }
    EXPECT_FALSE(fs::exists(out / "src" / "stereo.part"));
  }
  EXPECT_FALSE(stage_folder_left());
  const std::string facts = probe(root_ / "parallel" / "src" / "stereo.dsf");
  EXPECT_THAT(facts, HasSubstr("sample_rate=352800"));
  EXPECT_THAT(facts, HasSubstr("channels=2"));
  EXPECT_THAT(facts, HasSubstr("TAG:title=Zwei Töne"));
  EXPECT_THAT(facts, HasSubstr("TAG:artist=Prüfung"));
}

TEST_F(DsfEndToEnd, EveryDsdRate) {
  for (int dsd : {64, 128, 256, 512}) {
    SCOPED_TRACE(dsd);
    const fs::path out = root_ / ("rate" + std::to_string(dsd));
    const Outcome run = cli("", {src("short.flac").string(), "-o", out.string(), "-f", "dsf",
                                 "--dsd", std::to_string(dsd)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string facts = probe(out / "src" / "short.dsf");
    // ffprobe states DSD rates in bytes per second and channel.
    EXPECT_THAT(facts, HasSubstr("sample_rate=" + std::to_string(dsd * 44'100 / 8)));
    EXPECT_THAT(facts, HasSubstr("channels=1"));
    EXPECT_THAT(run.out, HasSubstr(std::to_string(dsd * 44'100) + " Hz"));
  }
}

TEST_F(DsfEndToEnd, ThreeChannelsRefusedBeforeAnyWork) {
  const fs::path out = root_ / "three";
  const Outcome run = cli("", {src("three.flac").string(), "-o", out.string(), "-f", "dsf"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("DSF output supports mono or stereo"));
  EXPECT_THAT(run.out, Not(HasSubstr("Stufe 1 fertig")));
  EXPECT_FALSE(fs::exists(out / "src" / "three.dsf"));
  EXPECT_FALSE(fs::exists(out / "src" / "three.part"));
}

}  // namespace
