// Settings of one conversion, their check, the level reading and the target
// rates.
//
// All functions are pure: they read their arguments and the language switch
// (messages are built in the language in force when they are built). Errors are
// base::Error values; their texts exist in German and English except the
// number readers' causes, which are English only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::engine {

enum class Format { Flac, Wav, Dsf };
enum class Family { Auto, F44k1, F48k };
enum class Filter { Nyquist, Steep, Gentle, Brickwall };

// Defaults are those of the command-line options.
struct Settings {
  Format format = Format::Flac;
  std::string target = "dxd";
  Family family = Family::Auto;
  std::uint32_t dsd = 128;
  Filter filter = Filter::Nyquist;
  std::string gain = "auto";
  bool dither = true;
  bool noise_shaping = true;
  std::uint32_t bits = 24;
  std::uint64_t dsd_order = 7;
  double dsd_hinf = 1.45;
  bool gapless = false;
  bool operator==(const Settings&) const = default;
};

// The reading of `Settings::gain`.
struct GainMode {
  enum class Kind { Auto, Db, None };
  Kind kind = Kind::Auto;
  double db = 0.0;  // only for Kind::Db
  bool operator==(const GainMode&) const = default;
};

// Variant names ("Flac", "F44k1", "Nyquist" …) and the lower-case values of the
// JSON form and the options ("flac", "44k1", "nyquist" …).
std::string_view variant_name(Format value);
std::string_view variant_name(Family value);
std::string_view variant_name(Filter value);
std::string_view option_value(Format value);
std::string_view option_value(Family value);
std::string_view option_value(Filter value);

// The inverse of option_value: exact lower-case words only; nothing for any
// other text.
std::optional<Format> format_from_value(std::string_view value);
std::optional<Family> family_from_value(std::string_view value);
std::optional<Filter> filter_from_value(std::string_view value);

// Tests, in this order, dsd (64/128/256/512, also for PCM), dsd_order (1..8),
// bits (24/32), bits 32 with FLAC, the gain text, and last that dsd_hinf is
// finite (any finite bound passes). Throws base::Error with the first failing
// test's message (the gain error keeps its cause). target, family, filter and
// the flags are not checked here.
void check_settings(const Settings& settings);

// "auto" and "none" exactly (case-sensitive, no blanks); any other text must be
// a whole decimal float in dB. Throws base::Error "level: …" caused by the
// number reader's English message.
GainMode parse_gain(std::string_view text);

// The base rate of a family in Hz: 44 100 or 48 000. `Auto` takes the source's
// family (multiples of 44 100 are tested first); a source rate in neither family
// throws base::Error asking for a family.
std::uint32_t family_base_rate(std::uint32_t source_rate_hz, Family family);

// The target rate in Hz: a named target ("2fs", "4fs", "8fs", "dxd", "16fs",
// "32fs", case-sensitive) times the base rate, or a plain unsigned decimal rate.
// The family is resolved first, and its error wins even for a rate in Hz. The
// result is strictly above the source rate (else base::Error); there is no
// upper limit here.
std::uint32_t parse_target_rate(std::string_view target, std::uint32_t source_rate_hz,
                                Family family);

}  // namespace tessarine::engine
