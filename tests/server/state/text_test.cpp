/*
 * Tests the server text helpers: Unicode lower-casing, display of paths with invalid bytes, and
 * the component-wise path checks is_inside and path_below.
 */
#include "server/state/text.h"

#include <gtest/gtest.h>

namespace tessarine::server {
namespace {

TEST(ServerText, LowerCaseUsesTheFullMapping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Abbey Road", "abbey road"},
      {"ÄRZTE", "ärzte"},
      {"İ", "i\xcc\x87"},                // dotted capital I: i + combining dot above
      {"ΟΔΟΣ", "οδο\xcf\x82"},            // capital sigma at a word end: final sigma
      {"STRASSE", "strasse"},
      {std::string("a\xff" "B"), "a\xef\xbf\xbd" "b"},  // invalid byte → U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

TEST(ServerText, ShownReplacesInvalidBytes) {
  // \xc3 opens a two-byte sequence but ( is no continuation byte, so only \xc3 becomes U+FFFD and
  // ( stays.
  EXPECT_EQ(shown(std::filesystem::path("/m/\xc3(x")), "/m/\xef\xbf\xbd(x");
  EXPECT_EQ(shown(std::filesystem::path("/m/Äpfel")), "/m/Äpfel");
}

TEST(ServerText, InsideComparesComponents) {
  struct Case {
    const char *path, *root;
    bool inside;
  };
  // Roots match by whole components: /music2 and /mnt/ramdisk are not inside their string
  // prefixes, while trailing or doubled slashes change nothing and / holds every path.
  const Case cases[] = {
      {"/music", "/music", true},       {"/music/a/b", "/music", true},
      {"/music2/x", "/music", false},   {"/music/", "/music", true},
      {"/music", "/music/", true},      {"/mus", "/music", false},
      {"/mnt/ramdisk", "/mnt/ram", false}, {"/", "/", true},
      {"/anything", "/", true},         {"/music//a", "/music", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(ServerText, PathBelowARoot) {
  struct Case {
    const char *path, *root;
    std::optional<std::string> below;
  };
  // Doubled slashes and . components are dropped from the remainder; the root itself gives an
  // empty path and a path outside it gives none.
  const Case cases[] = {
      {"/out/Album/01.dsf", "/out", "Album/01.dsf"},
      {"/out//Album/./01.dsf", "/out/", "Album/01.dsf"},
      {"/out", "/out", ""},
      {"/out2/Album/01.dsf", "/out", std::nullopt},
      {"/elsewhere/01.dsf", "/out", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::filesystem::path> below = path_below(c.path, c.root);
    ASSERT_EQ(below.has_value(), c.below.has_value()) << c.path;
    if (below) {
      EXPECT_EQ(below->string(), *c.below) << c.path;
    }
  }
}

}  // namespace
}  // namespace tessarine::server
