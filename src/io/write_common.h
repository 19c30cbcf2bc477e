// Checks and byte appenders shared by the writers (internal).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tessarine::io::detail {

// The frame count (length of channel 0; 0 without channels). Throws
// "channel {} holds {} samples, channel 0 holds {}" when any channel differs,
// so no writer ever reads past the end of a shorter channel.
[[noreturn]] void throw_length_mismatch(std::size_t channel, std::uint64_t samples,
                                        std::uint64_t frames);

template <class Channel>
std::uint64_t checked_frame_count(std::span<const Channel> channels) {
  if (channels.empty()) return 0;
  const std::uint64_t frames = channels[0].size();
  for (std::size_t c = 1; c < channels.size(); ++c) {
    if (channels[c].size() != frames) throw_length_mismatch(c, channels[c].size(), frames);
  }
  return frames;
}

// Room that `pack_interleaved` may write past the end of the packed bytes.
inline constexpr std::size_t kPackSlackBytes = 3;

// Writes frames [first, first + count) of `sources` (one pointer per channel)
// interleaved, each sample as the low `Bytes` bytes of its two's-complement
// value, little-endian; returns the end of the packed bytes. On a
// little-endian host each sample is stored as one 4-byte word whose top bytes
// the next sample overwrites, so `out` needs `kPackSlackBytes` bytes of room
// beyond the packed ones.
template <std::size_t Bytes>
std::uint8_t* pack_interleaved(std::span<const std::int32_t* const> sources, std::uint64_t first,
                               std::uint64_t count, std::uint8_t* out) {
  static_assert(Bytes >= 1 && Bytes <= 4);
  for (std::uint64_t f = first; f < first + count; ++f) {
    for (const std::int32_t* source : sources) {
      const auto v = static_cast<std::uint32_t>(source[f]);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, 4);
      } else {
        for (std::size_t b = 0; b < Bytes; ++b) out[b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
      out += Bytes;
    }
  }
  return out;
}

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
