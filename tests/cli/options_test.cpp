/*
 * Tests the command line of tessarine-cli from words to engine settings: base::cmdline::parse
 * checks the words against cli_command(), args_from_parsed turns the parsed values into Args, and
 * settings_from_args turns Args into engine::Settings. The helpers run that path, one step or all
 * of it, so each test states only its words and the values it expects. Besides defaults and the
 * mapping of each option, the tests pin down which inputs end as usage errors and what the version
 * and help texts contain.
 */
#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::cli {
namespace {

using base::cmdline::ParseOutcome;
using ::testing::HasSubstr;
using ::testing::Not;

// The words begin after the program name, so the first plain word is already an input, as "album"
// in the defaults test shows.
ParseOutcome run(std::vector<std::string> words) {
  return base::cmdline::parse(cli_command(), words);
}

// The expectation is not fatal: a failed parse is reported, and settings are still built from
// whatever arguments came back, so the caller's own checks also run and report.
engine::Settings settings_of(std::vector<std::string> words) {
  const ParseOutcome out = run(std::move(words));
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Parsed) << out.output;
  return settings_from_args(args_from_parsed(out.args));
}

TEST(CliOptions, DefaultsWithOnlyTheRequiredArguments) {
  const ParseOutcome out = run({"album", "-o", "/out"});
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Parsed) << out.output;
  const Args args = args_from_parsed(out.args);
  EXPECT_EQ(args.inputs, std::vector<std::filesystem::path>{"album"});
  EXPECT_EQ(args.output, "/out");
  // Without --existing a target file that already exists is skipped, not overwritten.
  EXPECT_EQ(args.existing, ExistingAction::Skip);

  const engine::Settings s = settings_from_args(args);
  EXPECT_EQ(s.format, engine::Format::Flac);
  EXPECT_EQ(s.target, "dxd");
  EXPECT_EQ(s.family, engine::Family::Auto);
  EXPECT_EQ(s.dsd, 128u);
  EXPECT_EQ(s.filter, engine::Filter::Nyquist);
  EXPECT_EQ(s.gain, "auto");
  EXPECT_TRUE(s.dither);
  EXPECT_TRUE(s.noise_shaping);
  EXPECT_EQ(s.bits, 24u);
  EXPECT_EQ(s.dsd_order, 7u);
  EXPECT_DOUBLE_EQ(s.dsd_hinf, 1.45);
  EXPECT_FALSE(s.gapless);
}

// Every value of `option` in `cases` reaches `field` of the settings.
template <class Value>
void expect_choices(const std::string& option,
                    const std::vector<std::pair<std::string, Value>>& cases,
                    Value engine::Settings::*field) {
  // Each case builds a minimal valid command with the one option added, then reads the chosen
  // field through the pointer to member, so one helper serves fields of any type.
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(settings_of({"x", "-o", "o", option, name}).*field, value) << option << " " << name;
  }
}

TEST(CliOptions, ChoicesMapByName) {
  expect_choices<engine::Filter>("--filter",
                                 {{"steep", engine::Filter::Steep},
                                  {"nyquist", engine::Filter::Nyquist},
                                  {"gentle", engine::Filter::Gentle},
                                  {"brickwall", engine::Filter::Brickwall}},
                                 &engine::Settings::filter);
  expect_choices<engine::Format>(
      "-f",
      {{"flac", engine::Format::Flac}, {"wav", engine::Format::Wav}, {"dsf", engine::Format::Dsf}},
      &engine::Settings::format);
  expect_choices<engine::Family>("--family",
                                 {{"auto", engine::Family::Auto},
                                  {"44k1", engine::Family::F44k1},
                                  {"48k", engine::Family::F48k}},
                                 &engine::Settings::family);
}

// Short and long options are mixed, and the last one uses the "--existing=overwrite" form, so both
// the joined and the separate value spellings are covered.
TEST(CliOptions, EveryFieldReachesTheSettings) {
  const engine::Settings s =
      settings_of({"x",     "-o",         "o",        "-t",        "96000",
                   "-f",    "wav",        "-b",       "32",        "-g",
                   "-3",    "--dither",   "none",     "--ns",      "off",
                   "--dsd", "256",        "--family", "48k",       "--dsd-order",
                   "5",     "--dsd-hinf", "3",        "--gapless", "--existing=overwrite"});
  EXPECT_EQ(s.format, engine::Format::Wav);
  EXPECT_EQ(s.target, "96000");
  EXPECT_EQ(s.family, engine::Family::F48k);
  EXPECT_EQ(s.dsd, 256u);
  EXPECT_EQ(s.gain, "-3");
  EXPECT_FALSE(s.dither);
  EXPECT_FALSE(s.noise_shaping);
  EXPECT_EQ(s.bits, 32u);
  EXPECT_EQ(s.dsd_order, 5u);
  EXPECT_DOUBLE_EQ(s.dsd_hinf, 3.0);
  EXPECT_TRUE(s.gapless);
  // Values the engine refuses still pass the parse.
  EXPECT_EQ(settings_of({"x", "-o", "o", "--bits", "16"}).bits, 16u);
  EXPECT_EQ(settings_of({"x", "-o", "o", "--dsd-order", "99"}).dsd_order, 99u);
}

TEST(CliOptions, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Choice names are case-sensitive ("FLAC", "Steep"), a negative --bits and 4294967296 (2^32) for
  // --dsd are refused, and an empty command names both required arguments.
  const std::vector<Case> cases = {
      {{}, "--output <OUTPUT>\n  <INPUTS>..."},
      {{"x", "-o", "o", "--format", "FLAC"}, "[possible values: flac, wav, dsf]"},
      {{"x", "-o", "o", "--filter", "Steep"},
       "[possible values: steep, nyquist, gentle, brickwall]"},
      {{"x", "-o", "o", "--bits", "-1"}, "--bits <BITS>"},
      {{"x", "-o", "o", "--dsd", "4294967296"}, "--dsd <DSD>"},
      {{"x", "-o", "o", "--dsd-hinf", "abc"}, "--dsd-hinf <DSD_HINF>"},
      {{"x", "-o", "o", "--existing", "replace"}, "[possible values: skip, overwrite]"},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = run(c.words);
    EXPECT_EQ(out.kind, ParseOutcome::Kind::UsageError);
    // Every usage error has exit status 2, and its output carries the specific complaint as well
    // as the usage line.
    EXPECT_EQ(out.exit_status, 2);
    EXPECT_THAT(out.output, HasSubstr(c.expected));
    EXPECT_THAT(out.output,
                HasSubstr("Usage: tessarine-cli [OPTIONS] --output <OUTPUT> <INPUTS>..."));
  }
}

TEST(CliOptions, HelpTexts) {
  const ParseOutcome version = run({"--version"});
  EXPECT_EQ(version.output, "tessarine-cli 0.1.0\n");
  const std::string short_help = run({"-h"}).output;
  const std::string long_help = run({"--help"}).output;
  // The texts both help forms share: the program description, the --existing help and the
  // --dsd-order value name.
  for (const std::string* help : {&short_help, &long_help}) {
    EXPECT_THAT(*help, HasSubstr("Rechnet Audiodateien offline mit einem Sinc-Filter"));
    EXPECT_THAT(*help, HasSubstr("Was tun, wenn die Zieldatei schon existiert"));
    EXPECT_THAT(*help, HasSubstr("--dsd-order <DSD_ORDER>"));
  }
  // The short help lists only the possible values, while the long help adds the description of
  // each choice, such as the one for brickwall and for dsf.
  EXPECT_THAT(short_help, HasSubstr("[possible values: steep, nyquist, gentle, brickwall]"));
  EXPECT_THAT(short_help, Not(HasSubstr("Idealer Sinc ohne Übergangsband")));
  EXPECT_THAT(long_help, HasSubstr("Idealer Sinc ohne Übergangsband"));
  EXPECT_THAT(long_help, HasSubstr("DSD als DSF-Datei (Rate über --dsd)"));
}

}  // namespace
}  // namespace tessarine::cli
