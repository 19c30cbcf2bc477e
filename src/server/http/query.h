// The request target as the router reads it: the path, compared byte for byte
// (no percent-decoding, no case folding, no trailing-slash tolerance), and the
// query map, whose keys and values are percent-decoded.
//
// Query rules: the text after the first "?" is split at every "&"; a piece
// without "=" is ignored (so are empty pieces); key = the text before the
// first "=", value = the rest (which may hold further "="); both decoded with
// `decode_query_value`; a key given twice keeps its last value. Pure
// functions, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessarine::server {

using QueryMap = std::map<std::string, std::string, std::less<>>;

struct SplitTarget {
  std::string_view path;   // up to the first "?", or the whole target
  std::string_view query;  // after the first "?"; empty when there is none
};

SplitTarget split_target(std::string_view target);

QueryMap parse_query(std::string_view query);

// "%XX" with two hexadecimal digits becomes that byte; any other "%" is kept;
// "+" becomes a blank; the bytes are then read as UTF-8 with every invalid
// sequence replaced by U+FFFD.
std::string decode_query_value(std::string_view text);

// The value of `key`, or the empty text when the query has none.
std::string query_value(const QueryMap& query, std::string_view key);

// Exactly "true" or "1" is on; everything else ("on", "TRUE", "") is off.
bool parse_on_flag(std::string_view text);

}  // namespace tessarine::server
