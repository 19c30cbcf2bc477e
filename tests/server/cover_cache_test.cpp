/*
 * Checks CoverCache lookups, its emptying rule and removal by path.
 */
#include "server/cover_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarine::server {
namespace {

TEST(CoverCache, KeepsFoundAndMissingAnswers) {
  CoverCache cache;
  // find gives an empty outer optional for an unknown path, and an empty inner one for a path
  // stored as having no cover.
  EXPECT_FALSE(cache.find("/m/a").has_value());
  cache.store("/m/a", std::nullopt);
  cache.store("/m/b", CoverImage{{0xFF, 0xD8, 0xFF}, "image/jpeg"});
  ASSERT_TRUE(cache.find("/m/a").has_value());
  EXPECT_FALSE(cache.find("/m/a")->has_value());
  ASSERT_TRUE(cache.find("/m/b").has_value());
  EXPECT_EQ((*cache.find("/m/b"))->mime, "image/jpeg");
}

TEST(CoverCache, EmptiesBeforeTheInsertionAfter2001Entries) {
  CoverCache cache;
  // 2001 distinct keys are all kept; the next store, even of a known key, first empties the cache
  // and leaves one entry.
  for (int i = 0; i < 2001; ++i) cache.store("/m/" + std::to_string(i), std::nullopt);
  EXPECT_EQ(cache.size(), 2001u);
  cache.store("/m/0", std::nullopt);  // even a known key: the rule counts entries
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CoverCache, RemovesThePathAndEverythingInsideIt) {
  CoverCache cache;
  for (const char* p : {"/out/Album", "/out/Album/CD1", "/out/Album2", "/out/B"}) cache.store(p, std::nullopt);
  // Removal goes by whole path components, so "/out/Album2" survives while "/out/Album/CD1" goes.
  cache.remove_inside("/out/Album");
  EXPECT_FALSE(cache.find("/out/Album").has_value());
  EXPECT_FALSE(cache.find("/out/Album/CD1").has_value());
  EXPECT_TRUE(cache.find("/out/Album2").has_value());
  EXPECT_TRUE(cache.find("/out/B").has_value());
}

}  // namespace
}  // namespace tessarine::server
