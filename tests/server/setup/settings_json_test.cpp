// The JSON form of the sound settings as written.
#include "server/setup/settings_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/settings.h"

namespace tessarine::server {
namespace {

// settings_to_json builds a plain nlohmann::json object, whose std::map storage sorts keys by byte
// comparison, so the expected text runs from "bits" to "target" whatever order the fields are set
// in.
TEST(SettingsJson, ReplyListsTheKeysInByteOrder) {
  EXPECT_EQ(settings_to_json(server_default_settings()).dump(),
            R"({"bits":24,"dither":true,"dsd":128,"dsd_hinf":1.45,"dsd_order":7,"family":"auto",)"
            R"("filter":"nyquist","format":"dsf","gain":"auto","gapless":false,)"
            R"("noise_shaping":true,"target":"8fs"})");
}

// settings_to_ordered_json keeps the order in which the fields are added, so the text starts with
// "format" and "target". The changed fields also pin the text forms of the enums (Flac to "flac",
// F44k1 to "44k1", Brickwall to "brickwall") and that 2.0 is written as "2.0".
TEST(SettingsJson, FileFormKeepsTheFieldOrder) {
  engine::Settings settings = server_default_settings();
  settings.format = engine::Format::Flac;
  settings.family = engine::Family::F44k1;
  settings.filter = engine::Filter::Brickwall;
  settings.dsd_hinf = 2.0;
  settings.gapless = true;
  EXPECT_EQ(settings_to_ordered_json(settings).dump(),
            R"({"format":"flac","target":"8fs","family":"44k1","dsd":128,"filter":"brickwall",)"
            R"("gain":"auto","dither":true,"noise_shaping":true,"bits":24,"dsd_order":7,)"
            R"("dsd_hinf":2.0,"gapless":true})");
}

// Infinity and NaN have no JSON number form, so each serializer writes null for the bound; each
// case is checked through a different form.
TEST(SettingsJson, NonFiniteBoundIsNull) {
  engine::Settings settings = server_default_settings();
  settings.dsd_hinf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(settings_to_json(settings)["dsd_hinf"].is_null());
  settings.dsd_hinf = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(settings_to_ordered_json(settings)["dsd_hinf"].is_null());
}

// Every field is moved off its default. 1.0000000000000002 is the next double above 1.0, so only a
// dump at full precision reads back equal. The indented dump(2) of the ordered form shows that
// reading depends neither on whitespace nor on key order.
TEST(SettingsJson, WrittenFormReadsBackUnchanged) {
  engine::Settings settings = server_default_settings();
  settings.format = engine::Format::Wav;
  settings.target = "352800";
  settings.family = engine::Family::F48k;
  settings.dsd = 512;
  settings.filter = engine::Filter::Gentle;
  settings.gain = "-3.5";
  settings.dither = false;
  settings.noise_shaping = false;
  settings.bits = 32;
  settings.dsd_order = 8;
  settings.dsd_hinf = 1.0000000000000002;
  EXPECT_EQ(parse_json_text<engine::Settings>(settings_to_json(settings).dump()), settings);
  EXPECT_EQ(parse_json_text<engine::Settings>(settings_to_ordered_json(settings).dump(2)),
            settings);
}

}  // namespace
}  // namespace tessarine::server
