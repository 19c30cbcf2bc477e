/*
 * Opens a named file only when its open descriptor reports a regular file, then reads byte ranges
 * by position and decodes little-endian numbers from them. `open_regular_file` yields the
 * descriptor and size that a caller hands to `read_at`. `read_at` uses `pread`, so it never moves
 * the file offset and one descriptor can serve many reads.
 */
#include "server/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessarine::server {

std::optional<RegularFile> open_regular_file(const std::filesystem::path& path) {
  RegularFile file;
  file.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // A failed open leaves a negative descriptor. It is tested first, so `fstat` never receives it.
  if (file.fd.get() < 0 || ::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  file.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::pread(fd, bytes.data() + filled, count - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero bytes read means the end of the file. The vector is then shrunk to what was filled, so
    // a read that starts past the end gives an empty vector, not nothing.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::uint64_t little_endian(std::span<const std::uint8_t> data, std::size_t at,
                            std::size_t bytes) {
  std::uint64_t value = 0;
  // Byte i lands at bit 8·i upward: bytes 0x34, 0x12 with `bytes` = 2 give 0x1234. `data` is
  // indexed unchecked, so `at + bytes` must stay within it.
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{data[at + i]} << (8 * i);
  return value;
}

}  // namespace tessarine::server
