// ASCII letter case for texts that are compared without case (number words,
// file extensions). Only "A" to "Z" are folded; every other byte, including
// those of multi-byte UTF-8 sequences, compares as itself. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessarine::base {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length, and equal byte by byte after folding "A" to "Z" on both sides.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace tessarine::base
