// A file being written, with explicit completion.
//
// `OutputTarget` names where a writer puts its bytes: a path that the writer
// creates (or truncates) itself, with mode 0666 before the file-creation
// mask, or a file that its caller has opened already, such as a part file
// (io/part_file.h), which the writer fills through a duplicate of its
// descriptor.
//
// `OutputFile` opens its target and writes whole byte ranges to it; `finish` syncs the
// data to the device, closes the descriptor and reports a failed sync or
// close, so a full disk or a lost network share is never taken for success,
// and a part file renamed after `finish` never shows up truncated under its
// final name after a crash. While the file grows, every `kWriteBehindBytes`
// written are handed to the device at once (sync_file_range, without waiting),
// so the data of a long file goes out while the rest is still being computed
// and the sync at the end waits only for the last of it. A file that is destroyed without
// `finish` is closed quietly and stays as far as it was written: callers
// write to a part file and only rename it after `finish` returned.
//
// `BufferedOutput` puts a fixed-size buffer in front of an `OutputFile`; it is
// filled directly (no per-write allocation) and written out whenever full.
//
// Failures are `base::Error` values: the operating system's message for the
// failed call with the context "cannot write {path}" (the path shown as UTF-8,
// invalid bytes replaced). Not thread-safe; one writer per file.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tessarine::io {

class OutputTarget {
 public:
  // A path to create or truncate (anything a path can be made of).
  template <class Path>
  requires std::constructible_from<std::filesystem::path, const Path&> OutputTarget(
      const Path& path)
      : path_(path) {}
  // An open file: `fd` is borrowed and must stay open while writers use it;
  // `path` names it in messages.
  OutputTarget(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::filesystem::path& path() const { return path_; }
  // A descriptor for writing, owned by the caller: the created file, or a
  // duplicate of the open one. Throws base::Error "cannot write {path}".
  base::UniqueFd open() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;  // the open file, or -1: create at path_
};

// "cannot write {path}" with the path shown as lossy UTF-8, around the
// operating system's text for `error_number`.
base::Error write_error(const std::filesystem::path& path, int error_number);

class OutputFile {
 public:
  // Opens the target for writing.
  explicit OutputFile(const OutputTarget& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `bytes` (retrying short writes and interrupted calls).
  void write(std::span<const std::uint8_t> bytes);

  // Whether `overwrite` works: the target is a file with a position (not a
  // pipe or a terminal).
  bool seekable() const { return start_ >= 0; }

  // Writes `bytes` again over bytes already written, `offset` bytes after
  // where this file began writing (a header completed at the end). An
  // internal error when not seekable or beyond what was written.
  void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Bytes written so far.
  std::uint64_t written() const { return written_; }

  // Syncs the data to the device (fsync), closes the file and reports a
  // failure of either. Call once, after the last write.
  void finish();

  // Bytes handed to the device in one go while the file grows.
  static constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{32} << 20;

 private:
  // Starts the device write of what was written since the last call.
  void write_behind();

  std::filesystem::path path_;
  base::UniqueFd fd_;
  std::int64_t start_ = -1;       // file position at opening; -1 when not seekable
  std::uint64_t written_ = 0;     // bytes written since opening
  std::uint64_t handed_ = 0;      // bytes already handed to the device
};

class BufferedOutput {
 public:
  // 4 MiB: large enough that the system call cost vanishes against the
  // sample packing, small enough that memory use does not grow with a track.
  static constexpr std::size_t kBufferBytes = 4u << 20;

  explicit BufferedOutput(const OutputTarget& target, std::size_t buffer_bytes = kBufferBytes);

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
