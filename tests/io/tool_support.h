// Helpers for tests that check written files with outside tools (flac,
// metaflac, ffprobe, soxi, ffmpeg): little- and big-endian fields and a test
// signal. Folders, runs and file contents come from tests/support.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/scratch_folder.h"

namespace tessarine::io::testing {

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

inline std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint64_t{le32(b, at)} | std::uint64_t{le32(b, at + 4)} << 32;
}

inline std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}

inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

// A deterministic signal in range for `bits`: a few tones plus a little
// pseudo-random noise, different per channel, so that encoders pick varied
// subframe types and stereo modes.
inline std::vector<std::vector<std::int32_t>> test_signal(std::size_t channel_count,
                                                          std::size_t frames, std::uint32_t bits,
                                                          std::uint64_t seed = 1) {
  std::vector<std::vector<std::int32_t>> out(channel_count, std::vector<std::int32_t>(frames));
  const double full = static_cast<double>((std::int64_t{1} << (bits - 1)) - 1);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t c = 0; c < channel_count; ++c) {
    for (std::size_t i = 0; i < frames; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double noise = static_cast<double>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) /
                           static_cast<double>(1 << 23);
      const double t = static_cast<double>(i);
      const double v = 0.4 * std::sin(t * (0.013 + 0.002 * static_cast<double>(c))) +
                       0.2 * std::sin(t * 0.31) + 0.001 * noise;
      out[c][i] = static_cast<std::int32_t>(std::lround(v * full));
    }
  }
  return out;
}

}  // namespace tessarine::io::testing
