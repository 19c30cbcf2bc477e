// Checks and byte appenders shared by the writers (internal).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessarine::io::detail {

// The frame count (length of channel 0; 0 without channels). Throws
// "channel {} holds {} samples, channel 0 holds {}" when any channel differs,
// so no writer ever reads past the end of a shorter channel.
std::uint64_t checked_frame_count(std::span<const std::vector<std::int32_t>> channels);

// Appends the low `bytes` bytes of `value`, least significant first.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends the low `bytes` bytes of `value`, most significant first.
inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends the bytes of `text` unchanged (no terminator).
inline void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace tessarine::io::detail
