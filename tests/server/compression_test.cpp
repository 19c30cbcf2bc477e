// gzip replies: the Accept-Encoding rules, gzip bodies with kept texts laid
// in (checked by zlib's inflate and by gzip(1)), which replies are
// compressed, and the page, the status reply and a small reply over real
// sockets.
#include "server/compression.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/assert.h"
#include "server/http/gzip.h"
#include "server/http/page.h"
#include "server/router.h"
#include "support/gunzip.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"
#include "support/test_server.h"

namespace tessarine::server {
namespace {

using nlohmann::json;

// Text that compresses like the replies (words, numbers, punctuation) and
// differs with the seed.
std::string sample_text(std::size_t bytes, unsigned seed) {
  // A linear congruential step drives both choices: bits from 16 up pick one of the ten words,
  // bits from 8 up pick a letter a–z. Equal seeds give equal text, and the repeated words keep it
  // compressible.
  constexpr std::array<std::string_view, 10> kWords = {
      "\"title\":", "Künstler", "Album", "{\"id\":", "fertig",
      "wartet",     "7",        "/srv/", "0.5,",     "\"path\":"};
  std::string text;
  unsigned x = seed * 2654435761u + 1;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % 10];
    text += static_cast<char>('a' + (x >> 8) % 26);
  }
  // Cuts the last appended piece so the text has exactly the requested byte count. The cut may
  // fall inside the two-byte "ü", which does no harm because the tests compare bytes.
  text.resize(bytes);
  return text;
}

// Wraps a text in a shared immutable KeptText, the form that gzip and ComposedBody take for parts
// compressed once and laid in.
std::shared_ptr<const KeptText> kept(std::string text) {
  return std::make_shared<const KeptText>(std::move(text));
}

TEST(Compression, AcceptEncodingDecidesTheCoding) {
  // kSmall sits exactly at the threshold and kLarge one byte above it; only the larger size passes
  // the default size rule.
  constexpr std::size_t kLarge = kGzipThresholdBytes + 1;
  constexpr std::size_t kSmall = kGzipThresholdBytes;
  constexpr ContentCoding kGzip = ContentCoding::Gzip;
  constexpr ContentCoding kPlain = ContentCoding::Identity;
  struct Case {
    std::optional<std::string> header;
    std::size_t bytes;
    ContentCoding expected;
  };
  // Read together, the cases fix the rule. gzip takes its own lowest weight, or else the one "*"
  // gives; zero or absent means plain. Identity takes the weight of "identity", or else of "*".
  // gzip loses only to a higher stated identity weight, and ties go to gzip. A zero identity
  // weight compresses at any size; otherwise the body must pass the threshold. An element with an
  // unreadable weight is dropped whole.
  const std::vector<Case> cases = {
      {std::nullopt, kLarge, kPlain},  // no header: plain
      {"", kLarge, kPlain},
      {"gzip", kLarge, kGzip},
      {"GZIP", kLarge, kGzip},
      {"Gzip;Q=1", kLarge, kGzip},
      {"x-gzip", kLarge, kGzip},
      {"gzip, deflate, br, zstd", kLarge, kGzip},  // what browsers send
      {"deflate, br", kLarge, kPlain},
      {"gzip", kSmall, kPlain},  // 8 KiB exactly: below the threshold
      {"gzip;q=0", kLarge, kPlain},
      {"gzip; q=0", kLarge, kPlain},
      {"gzip ;q=0.000", kLarge, kPlain},
      {"gzip;q=0.001", kLarge, kGzip},
      {"gzip, gzip;q=0", kLarge, kPlain},  // named twice: the lowest weight
      {"*", kLarge, kGzip},
      {"*;q=0", kLarge, kPlain},  // both refused: sent as it is
      {"*;q=0, gzip", kLarge, kGzip},
      {"*, gzip;q=0", kLarge, kPlain},
      {"identity", kLarge, kPlain},
      {"identity;q=0", kLarge, kPlain},       // gzip not named: refused as well
      {"identity;q=0, gzip", kSmall, kGzip},  // identity refused: whatever the size
      {"*;q=0, gzip;q=0.1", 10, kGzip},
      {"gzip;q=0.5, identity", kLarge, kPlain},  // identity preferred
      {"gzip;q=0.5, identity;q=0.5", kLarge, kGzip},
      {"gzip;q=0.5, *;q=0.8", kLarge, kPlain},  // "*" states identity's weight
      {"gzip;q=0.5", kLarge, kGzip},            // identity states no preference
      {"gzip;q=2", kLarge, kPlain},             // unreadable weights: ignored
      {"gzip;q=1.001", kLarge, kPlain},
      {"gzip;q=0.0001", kLarge, kPlain},
      {"gzip;q=", kLarge, kPlain},
      {"gzip;q", kLarge, kPlain},
      {"gzip;q=x, *", kLarge, kGzip},
      {" , ,\tgzip , ", kLarge, kGzip},  // empty elements and blanks
      {"gzip;level=9", kLarge, kGzip},   // other parameters passed over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_coding(parse_accept_encoding(c.header), c.bytes), c.expected)
        << (c.header ? "\"" + *c.header + "\"" : "absent") << ", " << c.bytes << " bytes";
  }
  // Weights are kept as thousandths; the second member carries the "*" weight here and is empty
  // when only gzip is named.
  EXPECT_EQ(parse_accept_encoding("gzip;q=0.25, *;q=0.5"), (AcceptedCodings{250, 500}));
  EXPECT_EQ(parse_accept_encoding("gzip"), (AcceptedCodings{1000, std::nullopt}));
}

TEST(Gzip, BodiesDecompressToTheirBytes) {
  const test::ScratchFolder folder;
  // Each body, the empty one included, must come back intact through two independent decoders:
  // zlib's inflate and the gzip command.
  for (const std::size_t bytes : {0, 1, 100, 70'000, 300'000}) {
    const std::string body = sample_text(bytes, 1);
    const std::string compressed = gzip(body);
    EXPECT_EQ(test::inflate_gzip(compressed), body) << bytes;
    EXPECT_EQ(test::gzip_tool_decode(compressed, folder.path()), body) << bytes;
  }
  // The repetitive sample text must shrink below half its size, showing the output is really
  // compressed and not merely stored.
  EXPECT_LT(gzip(sample_text(300'000, 1)).size(), 300'000u / 2);
}

// Fresh runs repeat one another across the kept parts between them, so a
// run that referred back past a kept part (to bytes the decoder finds at
// another distance) would decode wrongly.
TEST(Gzip, KeptPartsAreLaidInWithTheirOwnPieces) {
  const test::ScratchFolder folder;
  const std::string fresh = sample_text(5000, 2);
  const auto queue = kept(sample_text(100'000, 3));
  const auto small = kept("{\"x\":1}");
  const auto empty = kept("");
  // Kept parts sit at the start, at the end, back to back, repeated, empty and between fresh runs,
  // including one 40 000-byte fresh run. Every layout must decode to body.text with both decoders.
  const std::vector<std::vector<std::variant<std::string, std::shared_ptr<const KeptText>>>>
      layouts = {
          {queue},
          {fresh, queue},
          {queue, fresh},
          {fresh, queue, fresh},
          {fresh, small, fresh, queue, fresh, small},
          {queue, queue, small},
          {empty, fresh, empty},
          {fresh, sample_text(40'000, 4), queue, fresh},
      };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    ComposedBody body;
    // std::visit sends fresh strings and kept texts to their own append overloads; body.kept
    // collects the KeptPart entries that gzip then receives.
    for (const auto& piece : layouts[i]) std::visit([&](const auto& p) { body.append(p); }, piece);
    const std::string compressed = gzip(body.text, body.kept);
    EXPECT_EQ(test::inflate_gzip(compressed), body.text) << "layout " << i;
    EXPECT_EQ(test::gzip_tool_decode(compressed, folder.path()), body.text) << "layout " << i;
  }
  // The kept piece is compressed once and laid in as it is.
  const std::string once =
      gzip(fresh + std::string(queue->text()) + fresh, {{KeptPart{fresh.size(), queue}}});
  // The kept text's precompressed bytes must appear verbatim in the output. deflated() returns the
  // same stored object on every call.
  EXPECT_NE(once.find(queue->deflated().bytes), std::string::npos);
  EXPECT_EQ(&queue->deflated(), &queue->deflated());
}

TEST(Gzip, KeptPartsOutOfOrderOrOutsideTheBodyAreRefused) {
  const auto part = kept("abc");
  const std::string body = "abcabc";
  // Refused as internal errors: offsets going backwards (3 then 0), a part running past the end (4
  // + 3 > 6 bytes), and overlapping parts (0–3 and 2–5).
  EXPECT_THROW(gzip(body, {{KeptPart{3, part}, KeptPart{0, part}}}), base::InternalError);
  EXPECT_THROW(gzip(body, {{KeptPart{4, part}}}), base::InternalError);
  EXPECT_THROW(gzip(body, {{KeptPart{0, part}, KeptPart{2, part}}}), base::InternalError);
}

// JSON reply around a 20 000-byte text, well above the threshold.
HttpReply big_json_reply() { return send_json(json{{"text", sample_text(20'000, 5)}}); }

// Returns the first header with exactly this name, or an empty string; tests therefore read an
// empty value as an absent header.
std::string header_of(const HttpReply& reply, std::string_view name) {
  for (const Header& header : reply.headers) {
    if (header.name == name) return header.value;
  }
  return {};
}

TEST(Compression, OnlyPagesAndJsonRepliesAnswered200AreCompressed) {
  const test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  HttpReply picture;
  picture.headers = {make_header("Content-Type", "image/jpeg")};
  picture.body = sample_text(20'000, 6);
  // send_json of an Error yields the 400 case below: large, yet neither compressed nor marked with
  // Vary.
  HttpReply big_error = send_json(base::Error(sample_text(20'000, 7)));
  struct Case {
    const char* what;
    HttpReply reply;
    bool vary;
    bool compressed;
  };
  // Every 200 page or JSON reply gets Vary whether or not it ends up compressed. The small JSON
  // reply carries Vary but stays plain. Error replies, HEAD and non-JSON bodies get neither
  // header.
  const std::vector<Case> cases = {
      {"page", answer_request(state, {"GET", "/", {}, "127.0.0.1", {}}), true, true},
      {"large JSON", big_json_reply(), true, true},
      {"small JSON", answer_request(state, {"GET", "/api/settings", {}, "127.0.0.1", {}}), true,
       false},
      {"400 error", big_error, false, false},
      {"404", answer_request(state, {"GET", "/nope", {}, "127.0.0.1", {}}), false, false},
      {"HEAD", answer_request(state, {"HEAD", "/", {}, "127.0.0.1", {}}), false, false},
      {"picture", picture, false, false},
  };
  for (const Case& c : cases) {
    const std::string plain(c.reply.body_bytes());
    for (const std::optional<std::string_view> accept :
         {std::optional<std::string_view>("gzip"), std::optional<std::string_view>()}) {
      // Each reply is encoded once with "gzip" and once with no header; the header count proves
      // that only Vary and Content-Encoding are ever added.
      const HttpReply sent = encode_reply(c.reply, accept);
      const bool compressed = c.compressed && accept;
      EXPECT_EQ(sent.status, c.reply.status) << c.what;
      EXPECT_EQ(header_of(sent, "Vary"), c.vary ? "Accept-Encoding" : "") << c.what;
      EXPECT_EQ(header_of(sent, "Content-Encoding"), compressed ? "gzip" : "") << c.what;
      EXPECT_EQ(header_of(sent, "Content-Type"), header_of(c.reply, "Content-Type")) << c.what;
      EXPECT_EQ(sent.headers.size(),
                c.reply.headers.size() + (c.vary ? 1 : 0) + (compressed ? 1 : 0))
          << c.what;
      if (compressed) {
        EXPECT_EQ(test::inflate_gzip(sent.body_bytes()), plain) << c.what;
      } else {
        EXPECT_EQ(sent.body_bytes(), plain) << c.what;
      }
    }
  }
}

// Ten jobs share each album folder; ids are taken from the queue itself.
void add_jobs(AppState& state, int count) {
  for (int i = 0; i < count; ++i) {
    Job job;
    job.id = state.queue.take_id();
    job.path = "/srv/musik/Album " + std::to_string(i / 10) + "/" + std::to_string(i) + ".flac";
    job.title = "Titel " + std::to_string(i);
    job.target = "PCM 8fS · FLAC";
    state.queue.push_back(std::move(job));
  }
}

// A server whose queue holds 300 jobs (a status reply well above the
// threshold), and a keep-alive connection to it.
class CompressionOverTheWire : public ::testing::Test {
 protected:
  // Jobs are added in the constructor body, after every member, the running server included, has
  // been built.
  CompressionOverTheWire() { add_jobs(*state_, 300); }

  // Members are built in declaration order: the folder, the state read from its setup file, the
  // server on that state, then a connection to the server's port. Reordering them would use a
  // member before it exists.
  const test::ScratchFolder folder_;
  const SharedState state_ = test::fresh_state(folder_ / "setup.json");
  const test::TestServer server_{state_};
  test::HttpConnection connection_{server_.port()};
};

TEST_F(CompressionOverTheWire, PageAndStatus) {
  const test::ScratchFolder& folder = folder_;
  test::HttpConnection& connection = connection_;

  // The plain page carries Vary even uncompressed, so caches can keep the two forms apart.
  const test::HttpResponse page = connection.exchange("GET", "/");
  EXPECT_EQ(page.body, page_text());
  EXPECT_EQ(page.header("Content-Encoding"), "");
  EXPECT_EQ(page.header("Vary"), "Accept-Encoding");
  const test::HttpResponse packed_page =
      connection.exchange("GET", "/index.html", {}, {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(packed_page.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed_page.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed_page.header("Content-Type"), "text/html; charset=utf-8");
  // Content-Length must count the compressed bytes actually sent.
  EXPECT_EQ(packed_page.header("Content-Length"), std::to_string(packed_page.body.size()));
  EXPECT_EQ(test::gzip_tool_decode(packed_page.body, folder.path()), page_text());

  // Two Accept-Encoding fields count as one list.
  const test::HttpResponse status = connection.exchange("GET", "/api/status");
  // The status reply must exceed the threshold for the following checks to test compression at
  // all; the 300 queued jobs make it large.
  ASSERT_GT(status.body.size(), kGzipThresholdBytes);
  const test::HttpResponse packed_status = connection.exchange(
      "GET", "/api/status", {}, {{"Accept-Encoding", "br"}, {"Accept-Encoding", "GZIP"}});
  EXPECT_EQ(packed_status.header("Content-Encoding"), "gzip");
  EXPECT_EQ(test::gzip_tool_decode(packed_status.body, folder.path()), status.body);
  EXPECT_EQ(test::inflate_gzip(packed_status.body), status.body);

  const test::HttpResponse refused =
      connection.exchange("GET", "/api/status", {}, {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.header("Content-Encoding"), "");
  EXPECT_EQ(refused.body, status.body);

  // HEAD of "/" and GET of an unknown path both answer 404 with an empty body and without
  // Content-Encoding or Vary, even when gzip is offered.
  for (const char* method : {"HEAD", "GET"}) {
    const test::HttpResponse none = connection.exchange(
        method, method == std::string("HEAD") ? "/" : "/nope", {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(none.status, 404u) << method;
    EXPECT_EQ(none.body, "") << method;
    EXPECT_EQ(none.header("Content-Encoding"), "") << method;
    EXPECT_EQ(none.header("Vary"), "") << method;
  }
}

// Each reply as a client gets it over a socket, against the same reply sent
// without Accept-Encoding: the coding the header asks for, "Vary" on every
// page and JSON reply, a Content-Length that counts the bytes sent, and a
// compressed body that zlib decodes to exactly the plain one.
TEST_F(CompressionOverTheWire, RepliesDecodeToThePlainBytes) {
  test::HttpConnection& connection = connection_;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* target;
    Headers headers;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"/", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, true},
      {"/index.html", {{"Accept-Encoding", "x-gzip"}}, true},
      {"/", {{"Accept-Encoding", "gzip;q=0"}}, false},
      {"/", {}, false},
      {"/api/status", {{"Accept-Encoding", "gzip"}}, true},
      {"/api/status", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "GZIP"}}, true},
      {"/api/status", {{"Accept-Encoding", "gzip;q=0"}}, false},
      {"/api/status", {{"Accept-Encoding", "gzip;q=0.000"}}, false},
      {"/api/status", {{"Accept-Encoding", "*;q=0"}}, false},
      {"/api/status", {{"Accept-Encoding", "deflate, br"}}, false},
      {"/api/status", {{"Accept-Encoding", ""}}, false},
      {"/api/status", {}, false},
      {"/api/settings", {{"Accept-Encoding", "gzip"}}, false},  // small: sent as it is
      {"/api/settings", {{"Accept-Encoding", "identity;q=0, gzip"}}, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.target) + " with " +
                             (c.headers.empty() ? "no header" : c.headers.back().second);
    // The plain reply is fetched first on the same keep-alive connection, so both replies describe
    // the same server state.
    const test::HttpResponse plain = connection.exchange("GET", c.target);
    const test::HttpResponse sent = connection.exchange("GET", c.target, {}, c.headers);
    ASSERT_EQ(sent.status, 200u) << what;
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size())) << what;
    EXPECT_EQ(sent.header("Vary"), "Accept-Encoding") << what;
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << what;
    EXPECT_EQ(sent.header("Content-Type"), plain.header("Content-Type")) << what;
    EXPECT_EQ(sent.header("Content-Encoding"), c.compressed ? "gzip" : "") << what;
    if (c.compressed) {
      EXPECT_EQ(test::inflate_gzip(sent.body), plain.body) << what;
      // Compression must actually shrink the body, not just wrap it.
      EXPECT_LT(sent.body.size(), plain.body.size()) << what;
    } else {
      EXPECT_EQ(sent.body, plain.body) << what;
    }
  }
  // Confirms the premises of the cases: the page is unchanged, settings stays at or below the
  // threshold and status above it.
  EXPECT_EQ(connection.exchange("GET", "/").body, page_text());
  EXPECT_LE(connection.exchange("GET", "/api/settings").body.size(), kGzipThresholdBytes);
  EXPECT_GT(connection.exchange("GET", "/api/status").body.size(), kGzipThresholdBytes);
}

}  // namespace
}  // namespace tessarine::server
