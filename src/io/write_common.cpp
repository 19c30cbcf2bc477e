#include "io/write_common.h"

#include <fmt/format.h>

#include "base/assert.h"
#include "base/error.h"
#include "io/write.h"

namespace tessarine::io {

namespace detail {

void throw_length_mismatch(std::size_t channel, std::uint64_t samples, std::uint64_t frames) {
  throw base::Error(
      fmt::format("channel {} holds {} samples, channel 0 holds {}", channel, samples, frames));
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
