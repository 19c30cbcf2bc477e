/*
 * Checks the engine's settings layer: enum names and option values, check_settings with its order
 * of tests, and the gain and target-rate parsers. Each error message is checked as German and as
 * English text, switched by test::Language for the duration of its scope. error_of turns any call
 * into one comparable string: the joined error chain, or a fixed marker when nothing is thrown.
 * Each case sets up its own Settings or arguments, so no test depends on another.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/messages.h"
#include "support/language.h"

namespace tessarine::engine {
namespace {

using test::Language;

// The error chain of `call` joined by ": ", or "(no error)".
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Error& e) {
    // short_text joins the outer message and its causes with ": ", so one string covers both
    // levels of the chain.
    return e.short_text();
  }
  return "(no error)";
}

// variant_name gives the enumerator as written, while option_value gives the lower-case form used
// on the command line; only the second is accepted back by the *_from_value parsers.
TEST(SettingsValues, NamesAndOptionValuesRoundTrip) {
  EXPECT_EQ(variant_name(Format::Flac), "Flac");
  EXPECT_EQ(variant_name(Format::Dsf), "Dsf");
  EXPECT_EQ(variant_name(Family::F44k1), "F44k1");
  EXPECT_EQ(variant_name(Family::F48k), "F48k");
  EXPECT_EQ(variant_name(Filter::Brickwall), "Brickwall");
  EXPECT_EQ(option_value(Family::F44k1), "44k1");
  EXPECT_EQ(option_value(Filter::Steep), "steep");
  for (Format f : {Format::Flac, Format::Wav, Format::Dsf}) {
    EXPECT_EQ(format_from_value(option_value(f)), f);
  }
  for (Family f : {Family::Auto, Family::F44k1, Family::F48k}) {
    EXPECT_EQ(family_from_value(option_value(f)), f);
  }
  for (Filter f : {Filter::Nyquist, Filter::Steep, Filter::Gentle, Filter::Brickwall}) {
    EXPECT_EQ(filter_from_value(option_value(f)), f);
  }
  // The parsers match exactly: upper case, a variant name instead of an option value, or an empty
  // string all give nullopt rather than an error.
  EXPECT_EQ(format_from_value("FLAC"), std::nullopt);
  EXPECT_EQ(family_from_value("F44k1"), std::nullopt);
  EXPECT_EQ(filter_from_value(""), std::nullopt);
}

TEST(CheckSettings, DefaultsPass) {
  const Settings defaults;
  EXPECT_EQ(defaults.target, "dxd");
  EXPECT_EQ(defaults.dsd, 128u);
  EXPECT_EQ(defaults.dsd_order, 7u);
  // A default Settings passes, so any single change in the cases below is what triggers its error.
  EXPECT_EQ(error_of([&] { check_settings(defaults); }), "(no error)");
}

TEST(CheckSettings, FirstFailingTestDecides) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* german;
    const char* english;
  };
  const char* dsd_de = "DSD-Rate muss 64, 128, 256 oder 512 sein";
  const char* dsd_en = "DSD rate must be 64, 128, 256 or 512";
  const char* order_de = "Modulator-Ordnung muss zwischen 1 und 8 liegen";
  const char* order_en = "Modulator order must be between 1 and 8";
  const char* bits_de = "Bittiefe muss 24 oder 32 sein";
  const char* bits_en = "bit depth must be 24 or 32";
  const char* flac_de = "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen";
  const char* flac_en = "FLAC is written with 24 bits; choose WAV for 32 bits";
  const char* hinf_de = "H∞-Schranke des Modulators muss eine endliche Zahl sein";
  const char* hinf_en = "Modulator H∞ bound must be a finite number";
  // Each case changes a default Settings; where two fields are wrong at once, the expected message
  // shows which test check_settings runs first: DSD rate, then modulator order, then bit depth,
  // then the FLAC/32-bit rule, then gain, then the H∞ bound. The DSD rate and modulator order are
  // checked even when the format is WAV.
  const Case cases[] = {
      {"wav with dsd 100", [](Settings& s) { s.format = Format::Wav, s.dsd = 100; }, dsd_de,
       dsd_en},
      {"dsd 32", [](Settings& s) { s.dsd = 32; }, dsd_de, dsd_en},
      {"dsd 1024", [](Settings& s) { s.dsd = 1024; }, dsd_de, dsd_en},
      {"dsd 0", [](Settings& s) { s.dsd = 0; }, dsd_de, dsd_en},
      {"order 0", [](Settings& s) { s.dsd_order = 0; }, order_de, order_en},
      {"order 9", [](Settings& s) { s.dsd_order = 9; }, order_de, order_en},
      {"pcm order 9", [](Settings& s) { s.format = Format::Wav, s.dsd_order = 9; }, order_de,
       order_en},
      {"bits 16", [](Settings& s) { s.bits = 16; }, bits_de, bits_en},
      {"flac bits 16", [](Settings& s) { s.format = Format::Flac, s.bits = 16; }, bits_de, bits_en},
      {"flac bits 32", [](Settings& s) { s.bits = 32; }, flac_de, flac_en},
      {"gain only", [](Settings& s) { s.gain = "laut"; },
       "Pegel: auto, none oder Zahl in dB: invalid float literal",
       "level: auto, none or a number in dB: invalid float literal"},
      {"empty gain", [](Settings& s) { s.gain = ""; },
       "Pegel: auto, none oder Zahl in dB: cannot parse float from empty string",
       "level: auto, none or a number in dB: cannot parse float from empty string"},
      {"dsd before order", [](Settings& s) { s.dsd = 100, s.dsd_order = 0; }, dsd_de, dsd_en},
      {"order before bits", [](Settings& s) { s.dsd_order = 9, s.bits = 16; }, order_de, order_en},
      {"bits before gain", [](Settings& s) { s.bits = 32, s.gain = "x"; }, flac_de, flac_en},
      // The finite-bound test comes after all the others.
      {"infinite bound", [](Settings& s) { s.dsd_hinf = INFINITY; }, hinf_de, hinf_en},
      {"order before bound", [](Settings& s) { s.dsd_order = 0, s.dsd_hinf = NAN; }, order_de,
       order_en},
      {"bits before bound", [](Settings& s) { s.bits = 16, s.dsd_hinf = NAN; }, bits_de, bits_en},
      {"gain before bound", [](Settings& s) { s.gain = "", s.dsd_hinf = -INFINITY; },
       "Pegel: auto, none oder Zahl in dB: cannot parse float from empty string",
       "level: auto, none or a number in dB: cannot parse float from empty string"},
  };
  // A fresh Settings per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    Settings settings;
    c.change(settings);
    {
      // German first, then English, on the same settings: the same failing test must be reported
      // in both languages.
      Language german(false);
      EXPECT_EQ(error_of([&] { check_settings(settings); }), c.german) << c.name;
    }
    {
      Language english(true);
      EXPECT_EQ(error_of([&] { check_settings(settings); }), c.english) << c.name;
    }
  }
}

// Every legal combination of format, DSD rate, order and bits passes; FLAC with 32 bits is the one
// pairing left out, matching the flac_en case.
TEST(CheckSettings, AcceptsEveryValidCombination) {
  for (Format format : {Format::Flac, Format::Wav, Format::Dsf}) {
    for (std::uint32_t dsd : {64u, 128u, 256u, 512u}) {
      for (std::uint64_t order = 1; order <= 8; ++order) {
        for (std::uint32_t bits : {24u, 32u}) {
          if (format == Format::Flac && bits == 32) continue;
          Settings s;
          s.format = format, s.dsd = dsd, s.dsd_order = order, s.bits = bits;
          // A gain in dB, a large but finite bound and a meaningless target all pass, so
          // check_settings neither parses the target nor limits the size of the bound.
          s.gain = "-3", s.dsd_hinf = 1e9, s.target = "nonsense";
          EXPECT_EQ(error_of([&] { check_settings(s); }), "(no error)");
        }
      }
    }
  }
}

TEST(CheckSettings, KeepsTheCauseOfTheGainError) {
  Settings settings;
  settings.gain = " auto";
  try {
    check_settings(settings);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // The second chain entry is the parser's own message, kept as the cause beneath the level
    // text; a leading space is enough to fail the parse.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1], "invalid float literal");
  }
}

// parse_gain takes the words auto and none exactly, and any other text as a number in dB, with a
// sign, exponent or zero allowed.
TEST(ParseGain, Readings) {
  using Kind = GainMode::Kind;
  EXPECT_EQ(parse_gain("auto"), (GainMode{Kind::Auto, 0.0}));
  EXPECT_EQ(parse_gain("none"), (GainMode{Kind::None, 0.0}));
  EXPECT_EQ(parse_gain("-3"), (GainMode{Kind::Db, -3.0}));
  EXPECT_EQ(parse_gain("+1.5"), (GainMode{Kind::Db, 1.5}));
  EXPECT_EQ(parse_gain("1e1"), (GainMode{Kind::Db, 10.0}));
  EXPECT_EQ(parse_gain("0"), (GainMode{Kind::Db, 0.0}));
  // Infinite and NaN values are read as numbers, not refused here; only the H∞ bound in
  // check_settings is required to be finite.
  EXPECT_EQ(parse_gain("-inf").db, -INFINITY);
  EXPECT_TRUE(std::isnan(parse_gain("NaN").db));
}

TEST(ParseGain, WordsAreExact) {
  Language english(true);
  // Case, surrounding spaces and a unit suffix each make the text fail as a word and then as a
  // number, so all give the float error.
  for (const char* text : {"Auto", " auto", "auto ", "AUTO", "None", "none ", "db", "-3 dB"}) {
    EXPECT_EQ(error_of([&] { parse_gain(text); }),
              "level: auto, none or a number in dB: invalid float literal")
        << '"' << text << '"';
  }
  EXPECT_EQ(error_of([] { parse_gain(""); }),
            "level: auto, none or a number in dB: cannot parse float from empty string");
}

// family_base_rate picks 44100 or 48000 Hz; a given family overrides the source rate, while Auto
// takes the family whose base divides the source rate.
TEST(FamilyBaseRate, Table) {
  struct Case {
    std::uint32_t source_hz;
    Family family;
    std::uint32_t base_hz;
  };
  // For example, 7056000 is 160 × 44100 and also 147 × 48000, so Auto could take either and the
  // 44.1 kHz family wins.
  const Case cases[] = {
      {44'100, Family::Auto, 44'100},
      {88'200, Family::Auto, 44'100},
      {96'000, Family::Auto, 48'000},
      {48'000, Family::Auto, 48'000},
      {32'000, Family::F44k1, 44'100},
      {22'050, Family::F48k, 48'000},
      {96'000, Family::F44k1, 44'100},
      {44'100, Family::F48k, 48'000},
      // Divisible by both: the 44.1 kHz test comes first.
      {7'056'000, Family::Auto, 44'100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(family_base_rate(c.source_hz, c.family), c.base_hz) << c.source_hz;
  }
}

// With Auto, a source rate divisible by neither base cannot be placed, and the error names the
// rate and asks for a family.
TEST(FamilyBaseRate, ForeignRateAsksForAFamily) {
  {
    Language german(false);
    EXPECT_EQ(error_of([] { family_base_rate(32'000, Family::Auto); }),
              "Abtastrate 32000 Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen");
  }
  Language english(true);
  EXPECT_EQ(
      error_of([] { family_base_rate(22'050, Family::Auto); }),
      "sample rate 22050 Hz belongs neither to the 44.1 nor to the 48 kHz family; choose a family");
}

// A multiple target is the family base times the factor, dxd being the same as 8fs: 44100 × 8 =
// 352800, or 48000 × 8 = 384000 with F48k; 32fs from 88200 Hz is 44100 × 32 = 1411200. A plain
// number is taken as Hz, a leading + is allowed, and the largest 32-bit value still fits.
TEST(ParseTargetRate, Rates) {
  struct Case {
    const char* target;
    std::uint32_t source_hz;
    Family family;
    std::uint32_t rate_hz;
  };
  const Case cases[] = {
      {"2fs", 44'100, Family::Auto, 88'200},
      {"4fs", 44'100, Family::Auto, 176'400},
      {"8fs", 44'100, Family::Auto, 352'800},
      {"dxd", 44'100, Family::Auto, 352'800},
      {"dxd", 44'100, Family::F48k, 384'000},
      {"16fs", 96'000, Family::Auto, 768'000},
      {"32fs", 88'200, Family::Auto, 1'411'200},
      {"32fs", 48'000, Family::Auto, 1'536'000},
      {"2fs", 44'100, Family::F48k, 96'000},
      {"8fs", 32'000, Family::F44k1, 352'800},
      {"352800", 44'100, Family::Auto, 352'800},
      {"+96000", 48'000, Family::F44k1, 96'000},
      {"4294967295", 44'100, Family::Auto, 4'294'967'295u},
      {"44101", 44'100, Family::Auto, 44'101},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_target_rate(c.target, c.source_hz, c.family), c.rate_hz) << c.target;
  }
}

TEST(ParseTargetRate, Errors) {
  struct Case {
    const char* target;
    std::uint32_t source_hz;
    Family family;
    const char* german;
    const char* english;
  };
  const char* target_de = "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz: ";
  const char* target_en = "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz: ";
  // The integer parser's causes, used only by the cases whose expected texts are empty.
  const std::string digit = "invalid digit found in string";
  // The first six cases fail while parsing: names are case-sensitive, a leading space or a minus
  // sign is an invalid digit, and 4294967296 is one more than a 32-bit rate can hold. The rest
  // parse but are not upsampling: a target at or below the source rate, like 2fs as 88200 Hz from
  // 96000 Hz.
  const Case cases[] = {
      {"16FS", 44'100, Family::Auto, "", ""},
      {"DXD", 44'100, Family::Auto, "", ""},
      {" 8fs", 44'100, Family::Auto, "", ""},
      {"-96000", 44'100, Family::Auto, "", ""},
      {"", 44'100, Family::Auto, "", ""},
      {"4294967296", 44'100, Family::Auto, "", ""},
      {"0", 44'100, Family::Auto, "Quelle hat schon 44100 Hz, Ziel 0 Hz wäre kein Hochrechnen",
       "the source already has 44100 Hz, a target of 0 Hz would not be upsampling"},
      {"44100", 44'100, Family::Auto,
       "Quelle hat schon 44100 Hz, Ziel 44100 Hz wäre kein Hochrechnen",
       "the source already has 44100 Hz, a target of 44100 Hz would not be upsampling"},
      {"2fs", 96'000, Family::F44k1,
       "Quelle hat schon 96000 Hz, Ziel 88200 Hz wäre kein Hochrechnen",
       "the source already has 96000 Hz, a target of 88200 Hz would not be upsampling"},
      // The family error wins even for a target in Hz.
      {"352800", 32'000, Family::Auto,
       "Abtastrate 32000 Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen",
       "sample rate 32000 Hz belongs neither to the 44.1 nor to the 48 kHz family; choose a "
       "family"},
  };
  // One cause per empty-text case, in the order those cases appear above.
  const char* causes[] = {digit.c_str(),
                          digit.c_str(),
                          digit.c_str(),
                          digit.c_str(),
                          "cannot parse integer from empty string",
                          "number too large to fit in target type"};
  // i advances only when a cause is used, so it stays aligned with the empty-text cases even
  // though cases with fixed texts come between.
  std::size_t i = 0;
  for (const Case& c : cases) {
    std::string german = c.german;
    std::string english = c.english;
    if (german.empty()) {
      german = std::string(target_de) + causes[i];
      english = std::string(target_en) + causes[i];
      ++i;
    }
    // The same call runs under both languages; the German check's scope ends before the English
    // Language is created.
    const auto call = [&] { parse_target_rate(c.target, c.source_hz, c.family); };
    {
      Language de(false);
      EXPECT_EQ(error_of(call), german) << '"' << c.target << '"';
    }
    Language en(true);
    EXPECT_EQ(error_of(call), english) << '"' << c.target << '"';
  }
}

}  // namespace
}  // namespace tessarine::engine
