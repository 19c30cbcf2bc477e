// Test helper: a sine written as a 24-bit source file, one amplitude per
// channel, so that a fixture can make one channel quiet and another loud.
//
// Samples are round(amplitude · sin(2π·f·i/rate + phase) · 2^23) for frames
// i = first .. first + frames − 1; the format follows the extension (".flac",
// anything else WAV). Throws what the writers throw.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <span>
#include <vector>

#include "io/write.h"

namespace tessarine::test {

struct SineShape {
  double frequency_hz = 1000.0;
  double phase = 0.0;      // radians at frame 0
  std::int64_t first = 0;  // index of the first frame written
};

inline void write_sine_file(const std::filesystem::path& path, std::uint32_t rate_hz,
                            std::span<const double> amplitudes, std::int64_t frames,
                            const SineShape& shape = {}) {
  std::vector<std::vector<std::int32_t>> channels(amplitudes.size());
  for (std::size_t c = 0; c < amplitudes.size(); ++c) {
    channels[c].reserve(static_cast<std::size_t>(frames));
    for (std::int64_t i = shape.first; i < shape.first + frames; ++i) {
      const double x = amplitudes[c] * std::sin(2 * std::numbers::pi * shape.frequency_hz *
                                                    static_cast<double>(i) / rate_hz +
                                                shape.phase);
      channels[c].push_back(static_cast<std::int32_t>(std::lround(x * 8'388'608.0)));
    }
  }
  if (path.extension() == ".flac") {
    io::write_flac(path, rate_hz, 24, channels, {}, {});
  } else {
    io::write_wav(path, rate_hz, 24, channels);
  }
}

}  // namespace tessarine::test
