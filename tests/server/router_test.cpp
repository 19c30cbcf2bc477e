// The router without sockets: dispatch on method and raw path, the page and
// 404 replies, the JSON and error replies, and the cross-site refusal.
#include "server/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assert.h"
#include "server/http/allowed_hosts.h"
#include "server/http/page.h"
#include "support/file_bytes.h"
#include "support/language.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"

namespace tessarine::server {
namespace {

using test::ScratchFolder;

// Builds a RequestView from the method, raw target, optional Origin and Host headers, and body,
// then calls answer_request with no socket involved. The default Host is an IP literal with a
// port, so a request reaches routing unless a test passes another host or nullopt.
HttpReply ask(const SharedState& state, std::string_view method, std::string_view target,
              std::string_view body = {}, std::optional<std::string_view> origin = std::nullopt,
              std::optional<std::string_view> host = "127.0.0.1:8484") {
  return answer_request(state, RequestView{method, target, origin, host, body});
}

// Copies the reply's body bytes into a string so they can be compared.
std::string body_of(const HttpReply& reply) { return std::string(reply.body_bytes()); }

// The "empty 404": status 404 with no headers and no body, unlike the JSON error replies.
void expect_not_found(const HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 404u) << what;
  EXPECT_TRUE(reply.headers.empty()) << what;
  EXPECT_EQ(body_of(reply), "") << what;
}

// The headers every JSON reply carries. They are compared as a vector, so their order matters too.
const std::vector<Header> kJsonHeaders = {{"Content-Type", "application/json; charset=utf-8"},
                                          {"Cache-Control", "no-store"}};

// Method names are matched exactly, so lowercase "get" finds no route. A path that exists under
// one method, such as POST /api/language, still gets the empty 404 under another method.
TEST(Router, MethodsWithoutRoutesGetTheEmpty404) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "FOO", "get"}) {
    expect_not_found(ask(state, method, "/"), method);
    expect_not_found(ask(state, method, "/api/settings"), method);
  }
  expect_not_found(ask(state, "POST", "/api/quit"), "quit");
  expect_not_found(ask(state, "POST", "/"), "POST /");
  expect_not_found(ask(state, "GET", "/api/language"), "GET language");
}

TEST(Router, PathsMatchByteForByte) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  for (const char* target :
       {"/api/settings/", "/API/settings", "/%61pi/settings", "/api/st%61tus", "//api/settings",
        "/api//settings", "/api/settings#x", "api/settings", "http://127.0.0.1/api/settings",
        "/api/settings%3F", "/index.htm", "/index.html/", ""}) {
    expect_not_found(ask(state, "GET", target), target);
  }
  for (const char* target :
       {"/api/settings", "/api/settings?x=1", "/api/settings?", "/api/settings??"}) {
    EXPECT_EQ(ask(state, "GET", target).status, 200u) << target;
  }
}

// The page is compared with index.html from the source tree, so the embedded page must equal that
// file byte for byte. The "/?x=1" target shows the page route also ignores the query.
TEST(Router, PageIsTheEmbeddedFileWithItsHeaders) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const std::string file = test::read_file(std::filesystem::path(TESSARINE_TEST_DATA) / ".." /
                                           ".." / "src" / "server" / "page" / "index.html");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(page_text(), file);
  for (const char* target : {"/", "/index.html", "/?x=1"}) {
    const HttpReply reply = ask(state, "GET", target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(body_of(reply), file);
    EXPECT_EQ(reply.headers, (std::vector<Header>{{"Content-Type", "text/html; charset=utf-8"},
                                                  {"Cache-Control", "no-store"}}));
  }
}

// The expected strings are fixed outputs of fingerprint_of. page_fingerprint must equal
// fingerprint_of applied to the page text, as 16 characters.
TEST(Router, FingerprintIsSipHashOfThePageAndOneFFByte) {
  EXPECT_EQ(fingerprint_of(""), "30406ea523c53def");
  EXPECT_EQ(fingerprint_of("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(page_fingerprint(), fingerprint_of(page_text()));
  EXPECT_EQ(page_fingerprint().size(), 16u);
}

// The reply is compact, with no space anywhere, and its keys are sorted. With the default settings
// this puts "bits" (24) first and "target" ("8fs") last.
TEST(Router, SettingsReplyIsCompactWithSortedKeys) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const HttpReply reply = ask(state, "GET", "/api/settings");
  EXPECT_EQ(reply.headers, kJsonHeaders);
  const std::string body = body_of(reply);
  EXPECT_EQ(body.find(' '), std::string::npos);
  EXPECT_TRUE(body.starts_with("{\"bits\":24,"));
  EXPECT_TRUE(body.ends_with(",\"target\":\"8fs\"}"));
}

// Each bad body gets a 400 with the JSON headers. The error text is either the body reader's
// message with its line and column, or a settings or setup check. Afterwards the settings are
// still the defaults and setup.json was never created, so a refused request changes nothing.
TEST(Router, BadBodiesAre400WithTheReadersMessage) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  struct Case {
    std::string target;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/language", "", "EOF while parsing a value at line 1 column 0"},
      {"/api/language", "{\"path\": 1}",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"/api/language", "\xC0\x80", "stream did not contain valid UTF-8"},
      {"/api/settings", "{\"format\": \"FLAC\"}",
       "unknown variant `FLAC`, expected one of `flac`, `wav`, `dsf` at line 1 column 17"},
      {"/api/settings", "{\"format\": \"flac\", \"bits\": 32}",
       "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen"},
      {"/api/settings", "{} {}", "trailing characters at line 1 column 4"},
      {"/api/setup", "{\"libraries\": []}", "missing field `output` at line 1 column 17"},
      {"/api/setup", "{\"libraries\": [\"\"], \"output\": \"\"}",
       "mindestens einen Musikordner angeben"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = ask(state, "POST", c.target, c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.headers, kJsonHeaders);
    EXPECT_EQ(body_of(reply), json_text({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(state->settings.get(), server_default_settings());
  EXPECT_FALSE(std::filesystem::exists(folder / "setup.json"));
}

// The answer to a POST matches a later GET. The file, written with a space after each colon, holds
// the new bits value.
TEST(Router, StoredSettingsAreAnsweredAndSaved) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const HttpReply reply = ask(state, "POST", "/api/settings", R"({"format": "wav", "bits": 32})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(state->settings.get().format, engine::Format::Wav);
  EXPECT_EQ(body_of(reply), body_of(ask(state, "GET", "/api/settings")));
  EXPECT_NE(test::read_file(folder / "setup.json").find("\"bits\": 32"), std::string::npos);
}

// The folder of setup.json does not exist, so saving fails. The new target still takes effect and
// the reply is 200, while the failure is logged as one line ending in the system's error text.
TEST(Router, SettingsStayInForceWhenTheyCannotBeSaved) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "missing" / "setup.json");
  const HttpReply reply = ask(state, "POST", "/api/settings", R"({"target": "4fs"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(state->settings.get().target, "4fs");
  ASSERT_EQ(state->log.lines().size(), 1u);
  EXPECT_EQ(state->log.lines().front(),
            "Klang-Einstellungen nicht gespeichert: Einrichtung lässt sich nicht "
            "speichern: " +
                (folder / "missing" / "setup.json").string() + ": No such file or directory");
}

TEST(Router, SameOriginComparesHostAndPort) {
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8484", "127.0.0.1:8484", true},
      {"http://LOCALHOST:8484", "localhost:8484", true},
      {"http://nas", "nas", true},
      {"http://nas:80", "nas", true},
      {"http://nas", "nas:80", true},
      {"https://nas", "nas", true},
      {"http://[::1]:8484", "[::1]:8484", true},
      {"http://127.0.0.1:8485", "127.0.0.1:8484", false},
      {"http://evil.example", "127.0.0.1:8484", false},
      {"http://127.0.0.1", "127.0.0.1:8484", false},
      {"https://nas", "nas:80", false},
      {"null", "127.0.0.1:8484", false},
      {"file://", "127.0.0.1:8484", false},
      {"ftp://nas", "nas", false},
      {"http://nas:x", "nas", false},
      {"http://nas:8484/", "nas:8484", false},
      {"http://127.0.0.1:8484", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " " << c.host;
}

// A POST from a foreign origin, or from the origin "null", gets a 403 with a JSON error naming
// that origin. Without a Host header the request gets a 400 before any comparison. None of these
// change the target, which stays "8fs". A GET is not checked against its origin, and a POST with
// no Origin header is accepted.
TEST(Router, PostsFromAnotherSiteAreRefused) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const std::string body = R"({"target": "16fs"})";
  const HttpReply foreign = ask(state, "POST", "/api/settings", body, "http://evil.example");
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.headers, kJsonHeaders);
  EXPECT_EQ(body_of(foreign),
            R"({"error":"Anfrage einer fremden Seite abgelehnt: http://evil.example"})");
  EXPECT_EQ(ask(state, "POST", "/api/settings", body, "null").status, 403u);
  // Without a Host header nothing is compared: the request is refused as such.
  EXPECT_EQ(ask(state, "POST", "/api/settings", body, "http://127.0.0.1:8484", std::nullopt).status,
            400u);
  EXPECT_EQ(state->settings.get().target, "8fs");
  EXPECT_EQ(ask(state, "GET", "/api/settings", "", "http://evil.example").status, 200u);
  EXPECT_EQ(ask(state, "POST", "/api/settings", body, "http://127.0.0.1:8484").status, 200u);
  EXPECT_EQ(ask(state, "POST", "/api/settings", R"({"target": "8fs"})").status, 200u);
}

// IP literals (dotted IPv4, and IPv6 in brackets) and localhost are allowed with or without a
// port, in any case and with a trailing dot. Configured names are allowed the same way, while the
// empty configured name allows nothing. Look-alike names, an unbracketed or unclosed IPv6 address,
// an empty, too large or doubled port, and short or hex IPv4 forms are all refused.
TEST(Router, AllowedHostsAreIpLiteralsLocalhostAndTheNamesGiven) {
  const AllowedHosts configured({"nas", "nas.local", "Music.Example.", ""});
  const AllowedHosts bare;
  struct Case {
    std::string host;
    bool configured;
    bool bare;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true},
      {"192.168.1.20:8484", true, true},
      {"[::1]:8484", true, true},
      {"[fe80::1]", true, true},
      {"localhost", true, true},
      {"LOCALHOST.:80", true, true},
      {"nas", true, false},
      {"NAS:8484", true, false},
      {"nas.", true, false},
      {"nas.local:8484", true, false},
      {"music.example", true, false},
      {"music.example.:443", true, false},
      {"nas.evil.example", false, false},
      {"evilnas", false, false},
      {"localhost.evil.example", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"::1", false, false},
      {"[::1", false, false},
      {"[nas]", false, false},
      {"nas:", false, false},
      {"nas:65536", false, false},
      {"nas:80:80", false, false},
      {"1.2.3", false, false},
      {"0x7f000001", false, false},
      {".", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configured.allows(c.host), c.configured) << c.host;
    EXPECT_EQ(bare.allows(c.host), c.bare) << c.host;
  }
}

// The host check runs before routing, so even a path with no route gets 403 rather than 404. Paths
// under /api get a JSON error, while other paths get plain text with nosniff. With English
// switched on the texts are in English, and a missing Host gets a 400 in the same two forms.
TEST(Router, RequestsForOtherHostsAreRefusedBeforeAnyRoute) {
  ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const HttpReply api = ask(state, "GET", "/api/nothing-here", "", std::nullopt, "evil.example");
  EXPECT_EQ(api.status, 403u);
  EXPECT_EQ(api.headers, kJsonHeaders);
  EXPECT_EQ(body_of(api),
            "{\"error\":\"Anfrage an unbekannten Namen abgelehnt: evil.example (weitere Namen "
            "erlaubt --allow-host)\"}");
  const test::Language english(true);
  const HttpReply page = ask(state, "GET", "/", "", std::nullopt, "evil.example:8484");
  EXPECT_EQ(page.status, 403u);
  EXPECT_EQ(page.headers, (std::vector<Header>{{"Content-Type", "text/plain; charset=utf-8"},
                                               {"Cache-Control", "no-store"},
                                               {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(body_of(page),
            "request for an unknown name refused: evil.example:8484 (--allow-host allows more "
            "names)\n");
  const HttpReply anonymous = ask(state, "PUT", "/x", "", std::nullopt, std::nullopt);
  EXPECT_EQ(anonymous.status, 400u);
  EXPECT_EQ(body_of(anonymous), "request without a Host header refused\n");
  EXPECT_EQ(body_of(ask(state, "GET", "/api/status", "", std::nullopt, std::nullopt)),
            R"({"error":"request without a Host header refused"})");
}

// send_json replaces the invalid byte 0xFF with U+FFFD, sent as EF BF BD, and writes a NaN as
// null.
TEST(Router, JsonRepliesReplaceInvalidUtf8) {
  EXPECT_EQ(body_of(send_json(nlohmann::json{{"path", "a\xFF"}})), "{\"path\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(body_of(send_json(nlohmann::json{{"x", std::numeric_limits<double>::quiet_NaN()}})),
            "{\"x\":null}");
}

TEST(Router, HeadersMustBeValid) {
  EXPECT_EQ(make_header("Content-Type", "image/png"), (Header{"Content-Type", "image/png"}));
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"", "x"},
                                                        {"Bad Name", "x"},
                                                        {"X", "a\r\nSet-Cookie: y"},
                                                        {"X", std::string("a\0b", 3)}}) {
    // make_header throws InternalError for an empty name, a name containing a space, and a value
    // containing CR LF or a NUL byte. Such values could otherwise split or add headers in the
    // reply.
    EXPECT_THROW(make_header(name, value), base::InternalError) << name;
  }
}

}  // namespace
}  // namespace tessarine::server
