// The request target: path and query split, the query decoder and the on flag.
#include "server/http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::server {
namespace {

// Malformed escapes stay as literal text, while escapes that decode to bytes that are not valid
// UTF-8 become the same three-byte replacement sequence. In "%%41" the first '%' lacks two hex
// digits and is kept, and then "%41" decodes to "A".
TEST(Query, DecodeQueryValueTable) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"a%2Fb+c%zz%4", "a/b c%zz%4"},
      {"%2B", "+"},
      {"+", " "},
      {"%20%41%61", " Aa"},
      {"%e2%82%ac", "€"},
      {"%E2%82%AC", "€"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%FFb",
       "a\xEF\xBF\xBD"
       "b"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%", "%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%g1", "%g1"},
      {"100%", "100%"},
      {"%00", std::string(1, '\0')},
      {"ä", "ä"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_query_value(c.raw), c.decoded) << c.raw;
}

TEST(Query, ParseQueryTable) {
  struct Case {
    std::string query;
    QueryMap map;
  };
  // In these cases a repeated key keeps its last value, empty pieces between '&' are dropped, only
  // the first '=' splits, and keys are decoded like values.
  const std::vector<Case> cases = {
      {"path=a%2Fb+c%zz%4", {{"path", "a/b c%zz%4"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a&&b=2&", {{"b", "2"}}},
      {"=x", {{"", "x"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"q=", {{"q", ""}}},
      {"%70ath=x", {{"path", "x"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"", {}},
      {"&&&", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.query), c.map) << c.query;
}

TEST(Query, SplitAtTheFirstQuestionMark) {
  EXPECT_EQ(split_target("/api/status").path, "/api/status");
  EXPECT_EQ(split_target("/api/status").query, "");
  // Only the first '?' splits, so any later '?' stays inside the query.
  EXPECT_EQ(split_target("/api/status?x=1?y=2").path, "/api/status");
  EXPECT_EQ(split_target("/api/status?x=1?y=2").query, "x=1?y=2");
  EXPECT_EQ(split_target("?").path, "");
}

TEST(Query, ValueOfAnAbsentKeyIsEmpty) {
  const QueryMap map = parse_query("path=x");
  EXPECT_EQ(query_value(map, "path"), "x");
  // A missing key reads as empty, just like "q=", so a caller cannot tell the two apart.
  EXPECT_EQ(query_value(map, "q"), "");
}

TEST(Query, OnlyTrueAndOneAreOn) {
  for (const char* on : {"true", "1"}) EXPECT_TRUE(parse_on_flag(on)) << on;
  // The match is exact and case-sensitive, with no trimming and no leading zeros.
  for (const char* off : {"on", "TRUE", "", "yes", "01", " 1", "True"}) {
    EXPECT_FALSE(parse_on_flag(off)) << off;
  }
}

}  // namespace
}  // namespace tessarine::server
