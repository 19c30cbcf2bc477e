#include "io/write_common.h"

#include <fmt/format.h>

#include "base/assert.h"
#include "base/error.h"
#include "io/write.h"

namespace tessarine::io {

namespace detail {

std::uint64_t checked_frame_count(std::span<const std::vector<std::int32_t>> channels) {
  if (channels.empty()) return 0;
  const std::uint64_t frames = channels[0].size();
  for (std::size_t c = 1; c < channels.size(); ++c) {
    if (channels[c].size() != frames) {
      throw base::Error(fmt::format("channel {} holds {} samples, channel 0 holds {}", c,
                                    channels[c].size(), frames));
    }
  }
  return frames;
}

}  // namespace detail

std::filesystem::path part_file_path(const std::filesystem::path& output) {
  std::filesystem::path part = output;
  part.replace_extension("part");
  // A result named like its own part file would be written in place, and a
  // failed write would leave a truncated file under the final name.
  base::ensure(part != output, "result path ends in .part");
  return part;
}

}  // namespace tessarine::io
