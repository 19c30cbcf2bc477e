// The strict record reader: what each request body record and the setup file
// accept, and the exact message (with its position) for what they refuse.
#include "server/http/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/http/request_bodies.h"
#include "server/setup/settings_json.h"
#include "server/setup/setup_file.h"

namespace tessarine::server {
namespace {

// Inside a test body, `Setup` names GoogleTest's misspelling guard.
using SetupRecord = Setup;

// Returns the reader's short error text for a refused body, or "accepted" when parsing succeeds,
// so acceptance and messages compare as strings.
template <class Record>
std::string refusal(std::string_view text) {
  try {
    parse_json_text<Record>(text);
  } catch (const base::Error& error) {
    return error.short_text();
  }
  return "accepted";
}

struct RefusalCase {
  std::string body;
  std::string message;
};

TEST(JsonReader, PathReqRefusalsNameTheFaultAndItsPlace) {
  // Positions give the 1-based line and column of the last character read. In the duplicate case
  // that is the second key's closing quote, character 18. "{}" reports column 2, and an empty text
  // column 0 because nothing was read. Top-level arrays are read as fields in order, and invalid
  // UTF-8 is reported without a position.
  const std::vector<RefusalCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"path\"", "EOF while parsing an object at line 1 column 7"},
      {"{\"path\":", "EOF while parsing a value at line 1 column 8"},
      {"{\"path\":\"a", "EOF while parsing a string at line 1 column 10"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\"other\": 1}", "missing field `path` at line 1 column 12"},
      {"{\"path\":\"a\",\"path\":\"b\"}", "duplicate field `path` at line 1 column 18"},
      {"{\"path\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"path\": null}", "invalid type: null, expected a string at line 1 column 13"},
      {"{\"path\": [\"a\"]}", "invalid type: sequence, expected a string at line 1 column 10"},
      {"\"en\"", "invalid type: string \"en\", expected struct PathReq at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct PathReq at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PathReq with 1 element at line 1 column 2"},
      {"[\"a\", \"b\"]",
       "invalid length 2, expected struct PathReq with 1 element at line 1 column 10"},
      {"{\"path\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\"path\":\"a\"}{}", "trailing characters at line 1 column 13"},
      {"{\"path\":\"a\",}", "trailing comma at line 1 column 13"},
      {"{\"path\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{\"path\":\"a\" \"b\"}", "expected `,` or `}` at line 1 column 13"},
      {"{path:\"a\"}", "key must be a string at line 1 column 2"},
      {"{\"path\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {"{\"path\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"path\":\"\\ud800\"}", "lone surrogate in hex escape at line 1 column 15"},
      {"{\"path\":\"\\udc00\"}", "lone surrogate in hex escape at line 1 column 15"},
      {"{\"path\":\"\\u12G4\"}", "invalid escape at line 1 column 14"},
      {"{\"path\":tru}", "invalid literal at line 1 column 12"},
      {"{\"path\":\"a\",\n \"path\":\"b\"}", "duplicate field `path` at line 2 column 7"},
      {"\xFF", "stream did not contain valid UTF-8"},
      {"{\"path\":\"\xC3\"}", "stream did not contain valid UTF-8"},
      {"{\"path\":\"a\", \"x\": 1e400}", "number out of range at line 1 column 23"},
      {"{\"path\":\"a\", \"x\": 01}", "invalid number at line 1 column 20"},
      {"{\"path\":\"a\", \"x\": -}", "invalid number at line 1 column 20"},
      {"{\"path\":\"a\", \"x\": 1.}", "invalid number at line 1 column 21"},
      {"{\"path\":\"a\", \"x\": .5}", "expected value at line 1 column 19"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(refusal<PathBody>(c.body), c.message) << c.body;
  }
}

// Unknown members are skipped whatever they hold, even when "x" appears twice; duplicates are
// refused only for known fields. A bare array with surrounding blanks is read positionally.
TEST(JsonReader, UnknownMembersAreSkippedWhateverTheyHold) {
  EXPECT_EQ(
      parse_json_text<PathBody>(
          "{\"x\": {\"y\": [1, 2.5e3, -7, null, true, \"\\u00e9\"]}, \"path\": \"a\", \"x\": 2}"),
      PathBody{"a"});
  EXPECT_EQ(parse_json_text<PathBody>(" [\"b\"] \n"), PathBody{"b"});
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  EXPECT_EQ(
      parse_json_text<PathBody>(R"({"path": "\"\\\/\b\f\n\r\t\u00e4\ud83c\udfb5\u0000x"})").path,
      std::string("\"\\/\b\f\n\r\t\xC3\xA4\xF0\x9F\x8E\xB5") + std::string(1, '\0') + "x");
}

TEST(JsonReader, DeepNestingIsRefusedNotAStackOverflow) {
  // The prefix before the brackets is 16 characters, so column 144 is the 128th bracket. 127
  // brackets inside the object pass and the next is refused, long before a megabyte of brackets
  // could exhaust the stack.
  const std::string deep = "{\"path\":\"a\",\"x\":" + std::string(1'048'576, '[');
  EXPECT_EQ(refusal<PathBody>(deep), "recursion limit exceeded at line 1 column 144");
  const std::string allowed =
      "{\"path\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(parse_json_text<PathBody>(allowed), PathBody{"a"});
}

TEST(JsonReader, RequestNumbersMustFitTheField) {
  // u64 fields take the full unsigned range. One past it is read as a floating-point number and
  // refused by type, while 1e400 gets the out-of-range message instead. A positional record must
  // supply every field.
  EXPECT_EQ(parse_json_text<RamDiskRequest>(R"({"gb": 18446744073709551615, "name": "r"})"),
            (RamDiskRequest{18446744073709551615ull, "r"}));
  EXPECT_EQ(parse_json_text<RamDiskRequest>(R"([2, "r"])"), (RamDiskRequest{2, "r"}));
  const std::vector<RefusalCase> cases = {
      {R"({"gb": 18446744073709551616, "name": "r"})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"gb": -1, "name": "r"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"gb": 1.5, "name": "r"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"gb": 1e400, "name": "r"})", "number out of range at line 1 column 12"},
      {R"({"gb": "1", "name": "r"})",
       "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"gb": 1})", "missing field `name` at line 1 column 9"},
      {R"([1])", "invalid length 1, expected struct Request with 2 elements at line 1 column 3"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(refusal<RamDiskRequest>(c.body), c.message) << c.body;
}

TEST(JsonReader, EnqueueAndRemoveRequestNameTheirRecord) {
  // Type errors name each record; a positional Enqueue wraps the path list in an outer array.
  EXPECT_EQ(parse_json_text<Enqueue>(R"({"paths": ["a", "b"]})").paths,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_json_text<Enqueue>(R"([["a"]])").paths, (std::vector<std::string>{"a"}));
  EXPECT_EQ(refusal<Enqueue>(R"({"paths": "a"})"),
            "invalid type: string \"a\", expected a sequence at line 1 column 13");
  EXPECT_EQ(refusal<Enqueue>(R"({"paths": ["a", 1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 17");
  EXPECT_EQ(refusal<Enqueue>("true"),
            "invalid type: boolean `true`, expected struct Enqueue at line 1 column 4");
  EXPECT_EQ(refusal<RemoveRequest>("null"),
            "invalid type: null, expected struct RemoveRequest at line 1 column 4");
}

TEST(JsonReader, SettingsTakeDefaultsAndRefuseBadValues) {
  // An empty object gives the server defaults. A variant may be written as a string or as a
  // one-key map whose value is null.
  EXPECT_EQ(parse_json_text<engine::Settings>("{}"), server_default_settings());
  engine::Settings wav = server_default_settings();
  wav.format = engine::Format::Wav;
  wav.bits = 32;
  EXPECT_EQ(parse_json_text<engine::Settings>(R"({"format": "wav", "bits": 32, "extra": [1, 2]})"),
            wav);
  EXPECT_EQ(parse_json_text<engine::Settings>(R"({"format": {"wav": null}, "bits": 32})"), wav);
  // Nine positional elements match wav: fields past the end keep their defaults, while the
  // 13-element case exceeds the 12 fields of Settings.
  EXPECT_EQ(parse_json_text<engine::Settings>(
                R"(["wav", "8fs", "auto", 128, "nyquist", "auto", true, true, 32])"),
            wav);
  EXPECT_EQ(parse_json_text<engine::Settings>(R"({"dsd_hinf": 2})").dsd_hinf, 2.0);
  // A number too small for a double reads as 0.0, while one too large is refused.
  EXPECT_EQ(parse_json_text<engine::Settings>(R"({"dsd_hinf": 1e-400})").dsd_hinf, 0.0);
  // Variant names must match exactly, with no case folding ("FLAC") and no trimming (" steep").
  const std::vector<RefusalCase> cases = {
      {R"({"format": "FLAC"})",
       "unknown variant `FLAC`, expected one of `flac`, `wav`, `dsf` at line 1 column 17"},
      {R"({"family": "48"})",
       "unknown variant `48`, expected one of `auto`, `44k1`, `48k` at line 1 column 15"},
      {R"({"filter": " steep"})",
       "unknown variant ` steep`, expected one of `nyquist`, `steep`, `gentle`, `brickwall` at "
       "line 1 column 19"},
      {R"({"filter": 1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
      {R"({"filter": {}})", "invalid type: map, expected variant identifier at line 1 column 13"},
      {R"({"filter": {"steep": 1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 22"},
      {R"({"dsd": -64})", "invalid value: integer `-64`, expected u32 at line 1 column 11"},
      {R"({"dsd": 64.0})", "invalid type: floating point `64.0`, expected u32 at line 1 column 12"},
      {R"({"dsd": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"dsd_hinf": "1.45"})",
       "invalid type: string \"1.45\", expected f64 at line 1 column 19"},
      {R"({"dsd_hinf": 1e400})", "number out of range at line 1 column 18"},
      {R"({"dither": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"gain": "auto", "gain": "none"})", "duplicate field `gain` at line 1 column 23"},
      {R"(["dsf","8fs","auto",128,"nyquist","auto",true,true,24,7,1.45,false,1])",
       "invalid length 13, expected struct Settings with 12 elements at line 1 column 69"},
      {R"("dsf")", "invalid type: string \"dsf\", expected struct Settings at line 1 column 5"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(refusal<engine::Settings>(c.body), c.message) << c.body;
  }
}

TEST(JsonReader, SetupNeedsItsTwoKeysAndIsAnObject) {
  // Only libraries and output are required. klang, archiv and sprache read null as absent, but
  // archiv_auto is a plain boolean and refuses null. Unlike the request records, Setup cannot be
  // given as an array.
  const SetupRecord minimal =
      parse_json_text<SetupRecord>(R"({"libraries": ["/m"], "output": "/o"})");
  EXPECT_EQ(minimal.libraries, (std::vector<std::string>{"/m"}));
  EXPECT_EQ(minimal.output, "/o");
  EXPECT_FALSE(minimal.klang);
  EXPECT_FALSE(minimal.archiv);
  EXPECT_FALSE(minimal.archiv_auto);
  EXPECT_FALSE(minimal.sprache);
  const SetupRecord nulls = parse_json_text<SetupRecord>(
      R"({"libraries": [], "output": "", "klang": null, "archiv": null, "sprache": null, "x": {}})");
  EXPECT_FALSE(nulls.klang);
  EXPECT_FALSE(nulls.archiv);
  EXPECT_FALSE(nulls.sprache);
  const std::vector<RefusalCase> cases = {
      {"{}", "missing field `libraries` at line 1 column 2"},
      {R"({"libraries": []})", "missing field `output` at line 1 column 17"},
      {"{\"libraries\": [],\n \"output\": \"a\",\n \"output\": \"b\"}",
       "duplicate field `output` at line 3 column 9"},
      {R"([[], ""])", "invalid type: sequence, expected struct Setup at line 1 column 1"},
      {R"({"libraries": [], "output": "", "archiv_auto": null})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {R"({"libraries": [], "output": "", "klang": {"dsd": "x"}})",
       "invalid type: string \"x\", expected u32 at line 1 column 52"},
      {R"({"libraries": [], "output": "", "klang": 1})",
       "invalid type: integer `1`, expected struct Settings at line 1 column 42"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(refusal<SetupRecord>(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace tessarine::server

namespace tessarine::server {
namespace {

// nlohmann's own parser as an independent judge of which texts are JSON: the
// reader must accept exactly those as the value of an unknown member.
TEST(JsonReader, AcceptsExactlyTheJsonThatAnotherParserAccepts) {
  // Values cover edge numbers beyond the 64-bit ranges, a subnormal, negative zero, escapes,
  // surrogates and common non-JSON forms. Each is embedded as the unknown member x, so only the
  // value decides; "1 2" and "[]]" fail inside the object just as they do alone.
  const std::vector<std::string> values = {"0",
                                           "-0",
                                           "12",
                                           "-12",
                                           "1.5",
                                           "1e5",
                                           "1E+5",
                                           "1e-5",
                                           "-0.0e0",
                                           "18446744073709551616",
                                           "-9223372036854775809",
                                           "1e-310",
                                           "\"\"",
                                           "\"a\\u00e9\\n\"",
                                           "[]",
                                           "[1,[2,[3]]]",
                                           "{}",
                                           "{\"a\":{\"b\":[null,true,false]}}",
                                           " [ 1 , 2 ] ",
                                           "01",
                                           "1.",
                                           ".1",
                                           "+1",
                                           "1e",
                                           "-",
                                           "--1",
                                           "0x10",
                                           "NaN",
                                           "Infinity",
                                           "tru",
                                           "nul",
                                           "[1,]",
                                           "{\"a\":1,}",
                                           "{\"a\" 1}",
                                           "{1:2}",
                                           "[1 2]",
                                           "\"\\x\"",
                                           "\"\\u12\"",
                                           "'a'",
                                           "\"a",
                                           "[",
                                           "{",
                                           "\"\t\"",
                                           "\"\\/\"",
                                           "[\"\\ud83c\\udfb5\"]",
                                           "\"\\ud83c\"",
                                           "1 2",
                                           "[]]"};
  for (const std::string& value : values) {
    // nlohmann::json::accept reports whether the text parses, without throwing.
    const bool oracle = nlohmann::json::accept(value);
    const std::string body = "{\"path\":\"p\",\"x\":" + value + "}";
    const bool accepted = refusal<PathBody>(body) == "accepted";
    // On disagreement the reader's own message is printed next to the value.
    EXPECT_EQ(accepted, oracle) << value << ": " << refusal<PathBody>(body);
  }
}

}  // namespace
}  // namespace tessarine::server
