/*
 * Maps the sound settings to and from JSON. Reading walks a table of twelve field readers over a
 * Settings value preset with the server defaults, so any member the input lacks keeps its default.
 * Enumerations are read as a word whose index in a name array picks the value at the same index in
 * a parallel enum array. Writing builds one object per call, sorted by key for replies or in
 * insertion order for the setup file.
 */
#include "server/setup/settings_json.h"

#include <array>
#include <cmath>

namespace tessarine::server {
namespace {

// Each name array and the enum array after it must stay index-aligned: "wav" yields index 1 and so
// kFormats[1], Format::Wav.
constexpr std::array<std::string_view, 3> kFormatNames{"flac", "wav", "dsf"};
constexpr std::array<engine::Format, 3> kFormats{engine::Format::Flac, engine::Format::Wav,
                                                 engine::Format::Dsf};
constexpr std::array<std::string_view, 3> kFamilyNames{"auto", "44k1", "48k"};
constexpr std::array<engine::Family, 3> kFamilies{engine::Family::Auto, engine::Family::F44k1,
                                                  engine::Family::F48k};
// Four filter words against four filters; adding one means extending both arrays and the size in
// each.
constexpr std::array<std::string_view, 4> kFilterNames{"nyquist", "steep", "gentle", "brickwall"};
constexpr std::array<engine::Filter, 4> kFilters{engine::Filter::Nyquist, engine::Filter::Steep,
                                                 engine::Filter::Gentle, engine::Filter::Brickwall};

using Field = RecordField<engine::Settings>;

// Every field is Defaulted, so an absent member leaves whatever read_settings preset, the server
// default.
constexpr std::array<Field, 12> kSettingsFields{{
    {"format",
     [](JsonCursor& in, engine::Settings& s) {
       s.format = kFormats[read_variant(in, kFormatNames)];
     },
     FieldPresence::Defaulted},
    {"target", [](JsonCursor& in, engine::Settings& s) { s.target = read_text(in); },
     FieldPresence::Defaulted},
    {"family",
     [](JsonCursor& in, engine::Settings& s) {
       s.family = kFamilies[read_variant(in, kFamilyNames)];
     },
     FieldPresence::Defaulted},
    {"dsd", [](JsonCursor& in, engine::Settings& s) { s.dsd = read_u32(in); },
     FieldPresence::Defaulted},
    {"filter",
     [](JsonCursor& in, engine::Settings& s) {
       s.filter = kFilters[read_variant(in, kFilterNames)];
     },
     FieldPresence::Defaulted},
    {"gain", [](JsonCursor& in, engine::Settings& s) { s.gain = read_text(in); },
     FieldPresence::Defaulted},
    {"dither", [](JsonCursor& in, engine::Settings& s) { s.dither = read_flag(in); },
     FieldPresence::Defaulted},
    {"noise_shaping", [](JsonCursor& in, engine::Settings& s) { s.noise_shaping = read_flag(in); },
     FieldPresence::Defaulted},
    {"bits", [](JsonCursor& in, engine::Settings& s) { s.bits = read_u32(in); },
     FieldPresence::Defaulted},
    {"dsd_order", [](JsonCursor& in, engine::Settings& s) { s.dsd_order = read_u64(in); },
     FieldPresence::Defaulted},
    {"dsd_hinf", [](JsonCursor& in, engine::Settings& s) { s.dsd_hinf = read_f64(in); },
     FieldPresence::Defaulted},
    {"gapless", [](JsonCursor& in, engine::Settings& s) { s.gapless = read_flag(in); },
     FieldPresence::Defaulted},
}};

// The members in field order, as (key, value) pairs for either JSON type.
template <class Json>
Json settings_object(const engine::Settings& settings) {
  // Inserting in field order matters only for ordered_json, which keeps that order; nlohmann::json
  // sorts the same keys, so the reply lists "bits" before "dither".
  Json object = Json::object();
  object["format"] = engine::option_value(settings.format);
  object["target"] = settings.target;
  object["family"] = engine::option_value(settings.family);
  object["dsd"] = settings.dsd;
  object["filter"] = engine::option_value(settings.filter);
  object["gain"] = settings.gain;
  object["dither"] = settings.dither;
  object["noise_shaping"] = settings.noise_shaping;
  object["bits"] = settings.bits;
  object["dsd_order"] = settings.dsd_order;
  // nlohmann writes non-finite numbers as null; the explicit null says so here.
  object["dsd_hinf"] = std::isfinite(settings.dsd_hinf) ? Json(settings.dsd_hinf) : Json(nullptr);
  object["gapless"] = settings.gapless;
  return object;
}

}  // namespace

engine::Settings server_default_settings() {
  engine::Settings settings;
  // These values are the start-up defaults and also fill every member a read record leaves out.
  settings.format = engine::Format::Dsf;
  settings.target = "8fs";
  settings.family = engine::Family::Auto;
  settings.dsd = 128;
  settings.filter = engine::Filter::Nyquist;
  settings.gain = "auto";
  settings.dither = true;
  settings.noise_shaping = true;
  settings.bits = 24;
  settings.dsd_order = 7;
  settings.dsd_hinf = 1.45;
  settings.gapless = false;
  return settings;
}

nlohmann::json settings_to_json(const engine::Settings& settings) {
  return settings_object<nlohmann::json>(settings);
}

nlohmann::ordered_json settings_to_ordered_json(const engine::Settings& settings) {
  return settings_object<nlohmann::ordered_json>(settings);
}

engine::Settings read_settings(JsonCursor& in) {
  // Preset before reading; the reader overwrites only the members present in the input.
  engine::Settings settings = server_default_settings();
  // ArrayForm::Accepted also lets an array supply the values in table order; "struct Settings" is
  // the type name used in its type errors.
  read_record<engine::Settings>(in, "struct Settings", kSettingsFields, ArrayForm::Accepted,
                                settings);
  return settings;
}

template <>
engine::Settings parse_json_text<engine::Settings>(std::string_view text) {
  // Reads the whole text through read_settings; as there, no settings check runs here.
  return read_whole_text(text, &read_settings);
}

}  // namespace tessarine::server
