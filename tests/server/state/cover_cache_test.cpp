#include "server/state/cover_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/library/covers.h"

namespace tessarine::server {
namespace {

TEST(CoverCache, KeepsFoundAndMissingAnswers) {
  CoverCache cache;
  EXPECT_FALSE(cache.find("/m/a").has_value());
  cache.store("/m/a", std::nullopt);
  cache.store("/m/b", make_cover_image({0xFF, 0xD8, 0xFF}, "image/jpeg"));
  ASSERT_TRUE(cache.find("/m/a").has_value());
  EXPECT_FALSE(cache.find("/m/a")->has_value());
  ASSERT_TRUE(cache.find("/m/b").has_value());
  EXPECT_EQ((*cache.find("/m/b"))->mime, "image/jpeg");
}

TEST(CoverCache, EmptiesBeforeTheInsertionAfter2001Entries) {
  CoverCache cache;
  for (int i = 0; i < 2001; ++i) cache.store("/m/" + std::to_string(i), std::nullopt);
  EXPECT_EQ(cache.size(), 2001u);
  cache.store("/m/0", std::nullopt);  // even a known key: the rule counts entries
  EXPECT_EQ(cache.size(), 1u);
}

CoverImage picture(std::size_t bytes) {
  return make_cover_image(std::vector<std::uint8_t>(bytes, 0xFF), "image/jpeg");
}

// Pictures never take more than the byte budget: before one is stored, others
// are dropped until it fits; "no cover" answers cost nothing and stay.
TEST(CoverCache, PicturesStayWithinTheByteBudget) {
  CoverCache cache(1000);
  cache.store("/m/none", std::nullopt);
  for (int i = 0; i < 10; ++i) {
    cache.store("/m/" + std::to_string(i), picture(300));
    EXPECT_LE(cache.bytes(), 1000u) << i;
    EXPECT_TRUE(cache.find("/m/" + std::to_string(i)).has_value()) << "the newest is kept";
  }
  EXPECT_EQ(cache.bytes(), 900u);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.find("/m/none").has_value());
  cache.store("/m/9", picture(100));  // a replaced entry counts once
  EXPECT_EQ(cache.bytes(), 700u);
  cache.store("/m/huge", picture(1001));  // more than the whole budget: not kept
  EXPECT_FALSE(cache.find("/m/huge").has_value());
  EXPECT_EQ(cache.bytes(), 700u);
  cache.remove_inside("/m/9");
  EXPECT_EQ(cache.bytes(), 600u);
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(CoverCache::kByteBudget, 64u << 20);
}

// A hit hands out the cached bytes themselves, not a copy.
TEST(CoverCache, HitsShareThePictureBytes) {
  CoverCache cache;
  const CoverImage image = picture(5000);
  cache.store("/m/a", image);
  const auto found = cache.find("/m/a");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->data.get(), image.data.get());
  EXPECT_EQ(cache.bytes(), 5000u);
}

TEST(CoverCache, RemovesThePathAndEverythingInsideIt) {
  CoverCache cache;
  for (const char* p : {"/out/Album", "/out/Album/CD1", "/out/Album2", "/out/B"})
    cache.store(p, std::nullopt);
  cache.remove_inside("/out/Album");
  EXPECT_FALSE(cache.find("/out/Album").has_value());
  EXPECT_FALSE(cache.find("/out/Album/CD1").has_value());
  EXPECT_TRUE(cache.find("/out/Album2").has_value());
  EXPECT_TRUE(cache.find("/out/B").has_value());
}

}  // namespace
}  // namespace tessarine::server
