// Reading a few bytes of a file that a request or the job worker names.
//
// Files are opened as the engine opens its sources (io::SourceFile): without
// blocking and without becoming a controlling terminal, and only when the
// open descriptor is a regular file, so a FIFO, a device or a socket swapped
// in after an earlier check is never read. Nothing here throws; every failure
// gives nothing. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "io/source_file.h"

namespace tessarine::server {

// The open file (io::SourceFile: regular files only, the type checked on the
// descriptor), or nothing when `path` cannot be opened as one.
std::optional<io::SourceFile> open_regular_file(const std::filesystem::path& path);

// `count` bytes from `offset` on (fewer at the end of the file); nothing on a
// read error.
std::optional<std::vector<std::uint8_t>> read_at(const io::SourceFile& file, std::uint64_t offset,
                                                 std::size_t count);

// The little-endian unsigned number of `bytes` bytes (at most 8) at `at`.
std::uint64_t little_endian(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes);

}  // namespace tessarine::server
