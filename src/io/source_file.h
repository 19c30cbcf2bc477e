// A source file opened read-only, read by position.
//
// Every reader of a source (the demuxer's I/O callbacks, the FLAC metadata
// reader, the tag library's stream) reads through one `SourceFile` with its
// own `SourceCursor`, so they never disturb one another's offset and the path
// is opened exactly once. Reads use pread(2) and are safe from several
// threads at once; the object itself is move-only and closes the file when
// dropped. A cursor belongs to one reader: not thread-safe.
//
// Failure: `open` throws base::Error "cannot open {path}" whose cause is the
// system's error text, or "not a regular file" for FIFOs, devices and
// sockets (a FIFO would otherwise block the caller until a writer appears).
// `read_at` and the cursor report a read error as -1 (errno set) and never
// throw, so they may be called from C callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"

namespace tessarine::io {

class SourceFile {
 public:
  static SourceFile open(const std::filesystem::path& path);

  SourceFile(SourceFile&& other) noexcept = default;
  SourceFile& operator=(SourceFile&& other) noexcept = default;

  // Reads up to `size` bytes at byte `offset`; returns the count read (0 at the
  // end of the file) or -1 on a read error. Retries interrupted reads.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const noexcept;

  // Size in bytes at the moment of opening.
  std::uint64_t size() const noexcept { return size_; }

 private:
  SourceFile(base::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A read position in a source file, kept by one reader. Seeking follows one
// rule for every reader: the target is the origin plus the offset; a target
// before the start of the file (or one that no 64-bit position can hold) is
// refused and the position stays; a target past the end is allowed, and reads
// there give 0 bytes.
class SourceCursor {
 public:
  enum class Origin { Start, Current, End };

  explicit SourceCursor(const SourceFile& file) : file_(&file) {}

  const SourceFile& file() const { return *file_; }
  std::uint64_t position() const { return position_; }

  // Moves the position; false (and no move) for a refused target.
  bool seek(std::int64_t offset, Origin origin) noexcept;

  // The origin of a C library's `whence` (SEEK_SET, SEEK_CUR, SEEK_END);
  // none for any other value.
  static std::optional<Origin> origin_of(int whence) noexcept;

  // Reads up to `size` bytes at the position and advances it by the count
  // read; returns the count (0 at the end of the file) or -1 on a read error.
  std::int64_t read(void* buffer, std::size_t size) noexcept;

 private:
  const SourceFile* file_;
  std::uint64_t position_ = 0;
};

// The whole content of a small regular file: nothing when `path` cannot be
// opened as a regular file (a folder, FIFO or device is never read, nor
// waited on), is larger than `max_bytes`, or a read fails. For setup files,
// whose absence or damage is no error. Never throws.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes);

}  // namespace tessarine::io
