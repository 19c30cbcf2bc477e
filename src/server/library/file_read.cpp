/*
 * Wraps io::SourceFile for small reads: `open_regular_file` turns its base::Error into nothing,
 * `read_at` gathers partial reads, and `little_endian` builds numbers from the bytes read.
 */
#include "server/library/file_read.h"

#include "base/error.h"

namespace tessarine::server {

std::optional<io::SourceFile> open_regular_file(const std::filesystem::path& path) {
  try {
    return io::SourceFile::open(path);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> read_at(const io::SourceFile& file, std::uint64_t offset,
                                                 std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  // One read may return fewer bytes than asked, so the loop continues; a return of 0 means end of
  // file, and the vector is then shrunk to what was filled.
  while (filled < count) {
    const std::int64_t got = file.read_at(offset + filled, bytes.data() + filled, count - filled);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::uint64_t little_endian(std::span<const std::uint8_t> data, std::size_t at,
                            std::size_t bytes) {
  std::uint64_t value = 0;
  // Byte i is shifted by 8·i, so the bytes 01 02 at `at` give 0x0201 = 513.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{data[at + i]} << (8 * i);
  return value;
}

}  // namespace tessarine::server
