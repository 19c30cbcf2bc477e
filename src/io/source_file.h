// A source file opened read-only, read by position.
//
// Every reader of a source (the demuxer's I/O callbacks, the FLAC metadata
// reader, the tag library's stream) reads through one `SourceFile` with its
// own position and `read_at`, so they never disturb one another's offset and
// the path is opened exactly once. Reads use pread(2) and are safe from
// several threads at once; the object itself is move-only and closes the file
// when dropped.
//
// Failure: `open` throws base::Error "cannot open {path}" whose cause is the
// system's error text, or "not a regular file" for FIFOs, devices and
// sockets (a FIFO would otherwise block the caller until a writer appears). `read_at` reports a
// read error as -1 (errno set) and never throws, so it may be called from C callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessarine::io {

class SourceFile {
 public:
  static SourceFile open(const std::filesystem::path& path);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // Reads up to `size` bytes at byte `offset`; returns the count read (0 at the
  // end of the file) or -1 on a read error. Retries interrupted reads.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const noexcept;

  // Size in bytes at the moment of opening.
  std::uint64_t size() const noexcept { return size_; }

 private:
  SourceFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole content of a small regular file: nothing when `path` cannot be
// opened as a regular file (a folder, FIFO or device is never read, nor
// waited on), is larger than `max_bytes`, or a read fails. For setup files,
// whose absence or damage is no error. Never throws.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes);

}  // namespace tessarine::io
