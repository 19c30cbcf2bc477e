/*
 * Converts between UTF-8 bytes and code points. Decoding turns each ill-formed sequence into
 * U+FFFD and goes on after the bytes it had accepted. Encoding replaces surrogates and values
 * beyond U+10FFFF in the same way. utf8_lossy runs both in turn, and a text counts as valid
 * exactly when that round trip leaves it unchanged.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tessarine::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
  return byte >= low && byte <= high;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  // An upper bound: every code point takes at least one byte.
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Allowed range of the second byte and the number of continuation bytes,
    // per Table 3-7 (well-formed UTF-8 byte sequences).
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    std::size_t more = 0;
    char32_t value = 0;
    // Bytes 80 to C1 and F5 to FF never start a sequence (lone continuations, overlong two-byte
    // leads, values past 10FFFF) and fall to the replacement branch below.
    if (in_range(lead, 0xC2, 0xDF)) {
      more = 1;
      value = lead & 0x1Fu;
    } else if (in_range(lead, 0xE0, 0xEF)) {
      more = 2;
      value = lead & 0x0Fu;
      // E0 needs a second byte of at least A0 to rule out overlong forms; ED allows at most 9F,
      // which keeps out the surrogates D800 to DFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
      more = 3;
      value = lead & 0x07u;
      // F0 from 90 rules out overlong four-byte forms; F4 up to 8F keeps the value at or below
      // 10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t used = 1;
    bool complete = true;
    for (std::size_t k = 0; k < more; ++k) {
      if (i + used >= n) {
        complete = false;
        break;
      }
      const auto next = static_cast<std::uint8_t>(bytes[i + used]);
      const std::uint8_t lo = k == 0 ? low : std::uint8_t{0x80};
      const std::uint8_t hi = k == 0 ? high : std::uint8_t{0xBF};
      if (!in_range(next, lo, hi)) {
        complete = false;
        break;
      }
      value = (value << 6) | (next & 0x3Fu);
      ++used;
    }
    out.push_back(complete ? value : kReplacement);
    // used counts only the accepted bytes, so a rejected byte is read again as a new lead: E2 41
    // gives U+FFFD, then 'A'.
    i += used;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // Values with no UTF-8 form become U+FFFD before the length is chosen, so every branch below
    // gets a legal value.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

// Any replacement or dropped byte changes the round trip, while well-formed input, including a
// literal U+FFFD, comes back identical.
bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

}  // namespace tessarine::base
