// A file being written, with explicit completion.
//
// `OutputFile` creates (or truncates) a file with mode 0666 before the
// file-creation mask and writes whole byte ranges to it; `finish` syncs the
// data to the device, closes the descriptor and reports a failed sync or
// close, so a full disk or a lost network share is never taken for success,
// and a part file renamed after `finish` never shows up truncated under its
// final name after a crash. A file that is destroyed without
// `finish` is closed quietly and stays as far as it was written: callers
// write to a part file and only rename it after `finish` returned.
//
// `BufferedOutput` puts a fixed-size buffer in front of an `OutputFile`; it is
// filled directly (no per-write allocation) and written out whenever full.
//
// Failures are `base::Error` values whose text is the operating system's
// message for the failed call, with no context added (callers add their own).
// Not thread-safe; one writer per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tessarine::io {

class OutputFile {
 public:
  // Creates or truncates `path` for writing.
  explicit OutputFile(const std::filesystem::path& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `bytes` (retrying short writes and interrupted calls).
  void write(std::span<const std::uint8_t> bytes);

  // Syncs the data to the device (fsync), closes the file and reports a
  // failure of either. Call once, after the last write.
  void finish();

 private:
  int fd_ = -1;
};

class BufferedOutput {
 public:
  // 4 MiB: large enough that the system call cost vanishes against the
  // sample packing, small enough that memory use does not grow with a track.
  static constexpr std::size_t kBufferBytes = 4u << 20;

  explicit BufferedOutput(const std::filesystem::path& path,
                          std::size_t buffer_bytes = kBufferBytes);

  // Room for at least `bytes` more bytes (flushing first when needed); the
  // returned pointer is valid until the next call and must be followed by
  // `commit(n)` with n <= bytes. `bytes` must not exceed the buffer size.
  std::uint8_t* reserve(std::size_t bytes);
  void commit(std::size_t bytes) { used_ += bytes; }

  void append(std::span<const std::uint8_t> bytes);

  // Writes out what is buffered, then syncs and closes the file (`OutputFile::finish`).
  void finish();

 private:
  void flush();

  OutputFile file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace tessarine::io
