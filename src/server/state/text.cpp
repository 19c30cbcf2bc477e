/*
 * Text forms of paths and names for replies, sorting and search, component-wise path containment,
 * and reply JSON; each function works on its arguments alone.
 */
#include "server/state/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/path_order.h"
#include "io/utf8.h"

namespace tessarine::server {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) { return io::utf8_lossy(path.native()); }

std::string lower_case(std::string_view text) {
  const std::string valid = io::utf8_lossy(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Each non-empty root component must equal the next non-empty component of path: "/music2/x"
  // fails at "music2" against "music".
  for (const fs::path& part : root) {
    // A trailing separator gives an empty last component: it names no folder.
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& root) {
  if (!engine::path_starts_with(path, root)) return std::nullopt;
  const std::vector<std::string> parts = engine::path_components(path);
  const std::size_t skip = engine::path_components(root).size();
  fs::path relative;
  for (std::size_t i = skip; i < parts.size(); ++i) relative /= parts[i];
  return relative;
}

std::string json_text(const nlohmann::json& value) {
  // Indent -1 gives no line breaks, false keeps non-ASCII as raw UTF-8 instead of escapes, and
  // replace swaps invalid UTF-8 for U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessarine::server
