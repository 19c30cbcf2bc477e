// Reading a few bytes of a file that a request or the job worker names.
//
// Only regular files (links followed) are opened, without blocking and
// without becoming a controlling terminal, and the type is checked again on
// the open descriptor: a FIFO, a device or a socket swapped in after an
// earlier check is never read. Nothing here throws; every failure gives
// nothing. Thread-safe: no shared state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.h"

namespace tessarine::server {

struct RegularFile {
  base::UniqueFd fd;
  std::uint64_t size_bytes = 0;
};

// The open file, or nothing when `path` is no regular file or cannot be opened.
std::optional<RegularFile> open_regular_file(const std::filesystem::path& path);

// `count` bytes from `offset` on (fewer at the end of the file); nothing on a
// read error.
std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t count);

// The little-endian unsigned number of `bytes` bytes (at most 8) at `at`.
std::uint64_t little_endian(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes);

}  // namespace tessarine::server
