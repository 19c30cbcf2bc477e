// Settings of one conversion, their check, the level reading and the target
// rates.
//
// All functions are pure: they read their arguments and the language switch
// (messages are built in the language in force when they are built). Errors are
// base::Error values; their texts exist in German and English except the
// number readers' causes, which are English only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarine::engine {

enum class Format { Flac, Wav, Dsf };
enum class Family { Auto, F44k1, F48k };
enum class Filter { Nyquist, Steep, Gentle, Brickwall };

struct Settings {
  Format format = Format::Flac;
  std::string target = "8fs";
  Family family = Family::Auto;
  std::uint32_t dsd = 256;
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

// Throws base::Error with the first failing test's message.
void check_settings(const Settings& settings);

GainMode parse_gain(std::string_view text);

// 44 100 or 48 000.
std::uint32_t family_base_rate(std::uint32_t source_rate_hz, Family family);

std::uint32_t parse_target_rate(std::string_view target, std::uint32_t source_rate_hz,
                                Family family);

}  // namespace tessarine::engine
