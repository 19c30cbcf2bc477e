/*
 * Maps the three setting enums to display names and option words and back, checks a whole Settings
 * record, reads the gain text, and derives the base and target sample rates. The word readers all
 * go through one template that compares against option_value, so each one accepts exactly the
 * words option_value produces. parse_target_rate resolves the family before it looks at the target
 * text. As a result, a source rate outside both families fails even when the target is given in
 * Hz.
 */
#include "engine/settings.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/error.h"
#include "base/messages.h"
#include "base/parse.h"

namespace tessarine::engine {
namespace {

// Base rates of the two families; each named target is a multiple of one of them.
constexpr std::uint32_t kRate44k1Hz = 44'100;
constexpr std::uint32_t kRate48kHz = 48'000;
// Upper bound for Settings::dsd_order in check_settings; the lower bound is 1.
constexpr std::uint64_t kMaxDsdOrder = 8;

// A named target's rate is the family's base rate times `factor`; "8fs" and "dxd" share 8, so both
// give 44 100 × 8 = 352 800 Hz in the 44.1 kHz family.
struct NamedTarget {
  std::string_view text;
  std::uint32_t factor;
};

constexpr std::array<NamedTarget, 6> kNamedTargets{{
    {"2fs", 2},
    {"4fs", 4},
    {"8fs", 8},
    {"dxd", 8},
    {"16fs", 16},
    {"32fs", 32},
}};

// Linear search over every listed enumerator, with an exact byte comparison against its option
// word; "FLAC" or " flac" yields nothing.
template <class Enum, std::size_t N>
std::optional<Enum> from_value(const std::array<Enum, N>& all, std::string_view value) {
  for (Enum candidate : all) {
    if (option_value(candidate) == value) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view variant_name(Format value) {
  switch (value) {
    case Format::Flac:
      return "Flac";
    case Format::Wav:
      return "Wav";
    case Format::Dsf:
      return "Dsf";
  }
  // Reached only for a value that is none of the enumerators, such as an integer cast to the enum.
  return "?";
}

std::string_view variant_name(Family value) {
  switch (value) {
    case Family::Auto:
      return "Auto";
    case Family::F44k1:
      return "F44k1";
    case Family::F48k:
      return "F48k";
  }
  return "?";
}

std::string_view variant_name(Filter value) {
  switch (value) {
    case Filter::Nyquist:
      return "Nyquist";
    case Filter::Steep:
      return "Steep";
    case Filter::Gentle:
      return "Gentle";
    case Filter::Brickwall:
      return "Brickwall";
  }
  return "?";
}

std::string_view option_value(Format value) {
  switch (value) {
    case Format::Flac:
      return "flac";
    case Format::Wav:
      return "wav";
    case Format::Dsf:
      return "dsf";
  }
  return "?";
}

std::string_view option_value(Family value) {
  switch (value) {
    case Family::Auto:
      return "auto";
    case Family::F44k1:
      return "44k1";
    case Family::F48k:
      return "48k";
  }
  return "?";
}

std::string_view option_value(Filter value) {
  switch (value) {
    case Filter::Nyquist:
      return "nyquist";
    case Filter::Steep:
      return "steep";
    case Filter::Gentle:
      return "gentle";
    case Filter::Brickwall:
      return "brickwall";
  }
  return "?";
}

std::optional<Format> format_from_value(std::string_view value) {
  return from_value(std::array{Format::Flac, Format::Wav, Format::Dsf}, value);
}

std::optional<Family> family_from_value(std::string_view value) {
  return from_value(std::array{Family::Auto, Family::F44k1, Family::F48k}, value);
}

std::optional<Filter> filter_from_value(std::string_view value) {
  return from_value(std::array{Filter::Nyquist, Filter::Steep, Filter::Gentle, Filter::Brickwall},
                    value);
}

void check_settings(const Settings& settings) {
  const std::uint32_t dsd = settings.dsd;
  // Checked for every format, PCM included, so an unused DSD rate can still fail the check.
  if (dsd != 64 && dsd != 128 && dsd != 256 && dsd != 512) {
    throw base::Error(base::tr("DSD-Rate muss 64, 128, 256 oder 512 sein",
                               "DSD rate must be 64, 128, 256 or 512"));
  }
  if (settings.dsd_order < 1 || settings.dsd_order > kMaxDsdOrder) {
    throw base::Error(base::tr("Modulator-Ordnung muss zwischen 1 und {} liegen",
                               "Modulator order must be between 1 and {}", kMaxDsdOrder));
  }
  if (settings.bits != 24 && settings.bits != 32) {
    throw base::Error(base::tr("Bittiefe muss 24 oder 32 sein", "bit depth must be 24 or 32"));
  }
  // Only reached once bits is 24 or 32, so this message appears only for a valid depth that FLAC
  // cannot take.
  if (settings.bits == 32 && settings.format == Format::Flac) {
    throw base::Error(base::tr("FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen",
                               "FLAC is written with 24 bits; choose WAV for 32 bits"));
  }
  // Called only for its exception; the reading is thrown away here and done again by whoever needs
  // it.
  parse_gain(settings.gain);
  // An infinite or not-a-number bound designs a useless modulator. Tested
  // last, so that every other fault keeps deciding the message.
  if (!std::isfinite(settings.dsd_hinf)) {
    throw base::Error(base::tr("H∞-Schranke des Modulators muss eine endliche Zahl sein",
                               "Modulator H∞ bound must be a finite number"));
  }
}

GainMode parse_gain(std::string_view text) {
  // Exact matches only: "Auto" falls through to the float reader and fails there.
  if (text == "auto") return {GainMode::Kind::Auto, 0.0};
  if (text == "none") return {GainMode::Kind::None, 0.0};
  try {
    return {GainMode::Kind::Db, base::parse_float(text)};
  } catch (base::Error& e) {
    // The float reader's message stays as the cause; the context names the accepted forms.
    throw e.add_context(
        base::tr("Pegel: auto, none oder Zahl in dB", "level: auto, none or a number in dB"));
  }
}

std::uint32_t family_base_rate(std::uint32_t source_rate_hz, Family family) {
  switch (family) {
    case Family::F44k1:
      return kRate44k1Hz;
    case Family::F48k:
      return kRate48kHz;
    case Family::Auto:
      break;
  }
  // 44 100 is tested first. A rate divisible by both, such as 7 056 000, therefore counts as 44.1
  // kHz. A source rate of 0 also lands here. Example: 96 000 % 44 100 = 7 800, then 96 000 % 48
  // 000 = 0, giving 48 000.
  if (source_rate_hz % kRate44k1Hz == 0) return kRate44k1Hz;
  if (source_rate_hz % kRate48kHz == 0) return kRate48kHz;
  throw base::Error(base::tr(
      "Abtastrate {} Hz gehört weder zur 44,1- noch zur 48-kHz-Familie; Familie wählen",
      "sample rate {} Hz belongs neither to the 44.1 nor to the 48 kHz family; choose a family",
      source_rate_hz));
}

std::uint32_t parse_target_rate(std::string_view target, std::uint32_t source_rate_hz,
                                Family family) {
  const std::uint32_t base_hz = family_base_rate(source_rate_hz, family);
  std::optional<std::uint32_t> rate_hz;
  // No break; the names are distinct, so at most one entry matches. The largest product, 48 000 ×
  // 32 = 1 536 000, fits easily in 32 bits.
  for (const NamedTarget& named : kNamedTargets) {
    if (named.text == target) rate_hz = base_hz * named.factor;
  }
  if (!rate_hz) {
    try {
      // Only text that matched no name is read as a number, so "dxd" never reaches parse_u32.
      rate_hz = base::parse_u32(target);
    } catch (base::Error& e) {
      throw e.add_context(base::tr("Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz",
                                   "target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or a rate in Hz"));
    }
  }
  // An equal rate is refused too. Example: a 352 800 Hz source with target "dxd" in the 44.1 kHz
  // family gives 352 800, which is not above the source rate.
  if (*rate_hz <= source_rate_hz) {
    throw base::Error(
        base::tr("Quelle hat schon {} Hz, Ziel {} Hz wäre kein Hochrechnen",
                 "the source already has {} Hz, a target of {} Hz would not be upsampling",
                 source_rate_hz, *rate_hz));
  }
  return *rate_hz;
}

}  // namespace tessarine::engine
