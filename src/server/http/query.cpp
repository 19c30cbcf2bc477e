/*
 * Splits a request target at its first "?" and turns the query text into a map. parse_query cuts
 * it at each "&" and drops pieces without "=". decode_query_value then decodes both halves and
 * reads the bytes lossily as UTF-8, and insert_or_assign lets a later duplicate key win.
 */
#include "server/http/query.h"

#include "io/utf8.h"

namespace tessarine::server {
namespace {

// Gives a hex digit's value in either case, or -1 so the caller keeps the "%" as written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

QueryMap parse_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    map.insert_or_assign(decode_query_value(piece.substr(0, equals)),
                         decode_query_value(piece.substr(equals + 1)));
  }
  return map;
}

std::string decode_query_value(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two bytes must follow the "%": "a%4" keeps "%4" as text, and "%zz" keeps the "%" and then
    // the "zz".
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    // "+" becomes a blank only outside an escape, so "%2B" still yields a literal "+".
    bytes += c == '+' ? ' ' : c;
  }
  return io::utf8_lossy(bytes);
}

std::string query_value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

bool parse_on_flag(std::string_view text) { return text == "true" || text == "1"; }

}  // namespace tessarine::server
