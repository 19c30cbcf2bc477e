// Checks shared by the writers (internal).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessarine::io::detail {

// The frame count (length of channel 0; 0 without channels). Throws
// "channel {} holds {} samples, channel 0 holds {}" when any channel differs,
// so no writer ever reads past the end of a shorter channel.
std::uint64_t checked_frame_count(std::span<const std::vector<std::int32_t>> channels);

}  // namespace tessarine::io::detail
