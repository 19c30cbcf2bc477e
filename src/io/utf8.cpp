/*
 * Classifies and trims Unicode whitespace in UTF-32 text; `trim_whitespace` strips from both ends
 * using the fixed code-point set in `is_unicode_whitespace`.
 */
#include "io/utf8.h"

namespace tessarine::io {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range covers U+2000 through U+200A, the eleven typographic spaces, so they need no
      // case of their own.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view trim_whitespace(std::u32string_view text) {
  while (!text.empty() && is_unicode_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tessarine::io
