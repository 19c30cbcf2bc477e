// UTF-8 text helpers shared by the name reader, the writers and the decoder.
//
// Paths and tag values arrive as byte strings that are usually, but not
// always, valid UTF-8. `decode_utf8_lossy` turns such bytes into code points,
// replacing every maximal ill-formed subsequence with U+FFFD (the practice the
// Unicode standard recommends, chapter 3, "U+FFFD Substitution of Maximal
// Subparts"). All functions are pure and thread-safe; none fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarine::io {

// Code points of `bytes`; invalid sequences become U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// UTF-8 bytes of `text`. Surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view text);

// `bytes` with invalid sequences replaced by U+FFFD, as UTF-8.
std::string utf8_lossy(std::string_view bytes);

// True for characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode whitespace.
std::u32string_view trim_whitespace(std::u32string_view text);

// Length of the valid UTF-8 sequence starting at text[i], or 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every invalid byte replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tessarine::io
