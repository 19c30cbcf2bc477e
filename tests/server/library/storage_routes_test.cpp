// The library-and-storage routes over real sockets: each answers through its
// row of the route table with its reply, its 404 or its 400 text.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/library/library.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/images.h"
#include "support/storage_state.h"
#include "support/test_server.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using test::http_exchange;
using test::HttpResponse;

// Percent-encodes only spaces, byte by byte over the native path. Every other byte passes through
// unchanged, so "Abbey Road (Remastered)" is sent as "Abbey%20Road%20(Remastered)" with raw
// parentheses.
std::string encoded(const fs::path& path) {
  std::string text;
  for (const char c : path.native()) text += c == ' ' ? std::string("%20") : std::string(1, c);
  return text;
}

// Parses the whole body as JSON; a body that is not JSON throws here and fails the test at this
// point.
nlohmann::json json_of(const HttpResponse& reply) { return nlohmann::json::parse(reply.body); }

TEST(StorageRoutes, LibraryBrowseSearchCoverAndPicker) {
  test::StorageFolders folders;
  const fs::path music = folders.base / "music";
  const fs::path album = music / "Beatles" / "Abbey Road (Remastered)";
  const fs::path bare = album / "Scans";  // no picture in it or below it
  fs::create_directories(bare);
  test::write_bytes(album / "cover.png", test::png_image(4, 4));
  test::TestServer server(test::storage_state({music}));
  // The scan runs on its own thread, so the test polls ready every 5 ms for at most 10 s. A scan
  // that never finishes still fails later, because the search below expects ready to be true.
  start_library_scan(server.state());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.state()->library.ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const HttpResponse browse = http_exchange(server.port(), "GET", "/api/browse?path=" + encoded(album));
  ASSERT_EQ(browse.status, 200u) << browse.body;
  EXPECT_EQ(json_of(browse)["name"], "Abbey Road (Remastered)");

  // The "+" stands for a space, and the two words come in the other order than in the name. Only
  // the album folder itself matches: neither "Beatles" nor "Scans" contains both words.
  const nlohmann::json search = json_of(http_exchange(server.port(), "GET", "/api/search?q=road+abbey"));
  EXPECT_EQ(search["ready"], true);
  ASSERT_EQ(search["hits"].size(), 1u);
  EXPECT_EQ(search["hits"][0]["path"], album.string());

  const HttpResponse cover = http_exchange(server.port(), "GET", "/api/cover?path=" + encoded(album));
  EXPECT_EQ(cover.status, 200u);
  EXPECT_EQ(cover.header("Content-Type"), "image/png");
  EXPECT_EQ(cover.header("Cache-Control"), "max-age=86400");
  EXPECT_EQ(cover.body.size(), test::png_image(4, 4).size());
  // /etc lies outside the one music folder, so the cover route refuses it with the empty 404. The
  // browse route answers the same path with a 400 JSON error instead (see the next test).
  const HttpResponse outside = http_exchange(server.port(), "GET", "/api/cover?path=/etc");
  EXPECT_EQ(outside.status, 404u);
  EXPECT_EQ(outside.body, "");

  // "missing=204" answers "no cover" (a folder without one, a refused path)
  // with an empty 204 that a browser does not log as an error; a picture is
  // sent as ever, and any other value keeps the 404.
  struct Case {
    std::string target;
    unsigned status;
  };
  // Each row is a target and the status it must get. The order of parameters does not matter,
  // "missing" counts only with the value 204, and a second, empty "missing" after it brings back
  // the 404.
  const Case cases[] = {
      {"/api/cover?path=" + encoded(bare) + "&missing=204", 204},
      {"/api/cover?missing=204&path=/etc", 204},
      {"/api/cover?path=" + encoded(album) + "&missing=204", 200},
      {"/api/cover?path=" + encoded(bare), 404},
      {"/api/cover?path=" + encoded(bare) + "&missing=1", 404},
      {"/api/cover?path=" + encoded(bare) + "&missing=204&missing=", 404},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = http_exchange(server.port(), "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // A picture reply was already checked above, so only the empty replies go through the header
    // checks below.
    if (c.status == 200) continue;
    EXPECT_EQ(reply.body, "") << c.target;
    // The 204 carries no Content-Length header at all, while the empty 404 states a length of 0.
    EXPECT_EQ(reply.header("Content-Length"), c.status == 204 ? "" : "0") << c.target;
    EXPECT_EQ(reply.header("Content-Type"), "") << c.target;
  }

  // The folder picker starts at the file system root, so its first entry is "/".
  const HttpResponse dirs = http_exchange(server.port(), "GET", "/api/dirs");
  ASSERT_EQ(dirs.status, 200u);
  EXPECT_EQ(json_of(dirs)["dirs"][0]["path"], "/");
}

// The state has only a music folder and no target or archive set, which is what makes the first
// four rows fail.
TEST(StorageRoutes, RefusalsAre400WithTheirTexts) {
  test::StorageFolders folders;
  test::TestServer server(test::storage_state({folders.base}));
  struct Case {
    const char *method, *target, *body, *error;
  };
  // The first four rows are refused for the missing target or archive. The ramdisk rows show a
  // path that is not a removable RAM disk, and a body without the field "path", whose text comes
  // from the body reader with its line and column.
  const Case cases[] = {
      {"GET", "/api/output", "", "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)"},
      {"GET", "/api/archive", "", "kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)"},
      {"POST", "/api/archive/save", R"({"path": "x"})",
       "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)"},
      {"POST", "/api/output/delete", R"({"path": "x"})",
       "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)"},
      {"POST", "/api/ramdisk/remove", R"({"path": "/mnt/nothing"})",
       "/mnt/nothing ist keine RAM-Disk, die der Tessarine entfernen kann"},
      {"POST", "/api/ramdisk/remove", R"({"pfad": "/mnt/nothing"})", "missing field `path` at line 1 column 24"},
      {"GET", "/api/browse?path=/etc", "", "Pfad liegt außerhalb der freigegebenen Ordner"},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = http_exchange(server.port(), c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 400u) << c.target;
    // The whole body is compared, so "error" must be its only key.
    EXPECT_EQ(json_of(reply), nlohmann::json({{"error", c.error}})) << c.target << " " << reply.body;
  }
  // A size of 0 is below the allowed range. Only the start of the text is fixed, because its upper
  // bound is not set by this test.
  const HttpResponse create = http_exchange(server.port(), "POST", "/api/ramdisk", R"({"gb": 0, "name": "R"})");
  EXPECT_EQ(create.status, 400u);
  EXPECT_TRUE(json_of(create)["error"].get<std::string>().starts_with("Größe zwischen 1 und ")) << create.body;
  // Listing the RAM disks still answers 200 when there are none.
  EXPECT_EQ(http_exchange(server.port(), "GET", "/api/ramdisk").status, 200u);
}

}  // namespace
}  // namespace tessarine::server
