// Test helper: the smallest image files that the cover search accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarine::test {

// The PNG signature and an IHDR chunk head with the given pixel size,
// zero-padded (or cut) to `total` bytes: enough for a PNG's size to be read.
inline std::vector<std::uint8_t> png_image(std::uint32_t width, std::uint32_t height,
                                           std::size_t total = 33) {
  std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                 0,    0,    0,    13,   'I',  'H',  'D',  'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.resize(total, 0);
  return b;
}

}  // namespace tessarine::test
