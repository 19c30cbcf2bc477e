/*
 * Opens a source path once as a read-only regular file and reads it by position. `SourceCursor`
 * keeps a per-reader offset on top of `read_at`, and `read_small_file` reads a whole setup file
 * through the same `open`. `open` rejects anything but a regular file before any read, then clears
 * O_NONBLOCK so that later reads block normally. `read_at` and the cursor report errors as -1 with
 * errno set instead of throwing.
 */
#include "io/source_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "base/error.h"
#include "io/utf8.h"

namespace tessarine::io {

SourceFile SourceFile::open(const std::filesystem::path& path) {
  const auto fail = [&](std::string cause) {
    return base::Error(std::move(cause))
        .add_context(fmt::format("cannot open {}", utf8_lossy(path.native())));
  };
  // Non-blocking, so that a FIFO given as a source fails here instead of
  // waiting for a writer; only regular files are read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // errno still holds the failure of open here.
  if (fd.get() < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    // A folder gets the system's EISDIR text; FIFOs, devices and sockets get "not a regular file".
    throw fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was needed only so that open could not wait on a FIFO, so it is cleared once the
  // file is known to be regular.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return SourceFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::int64_t SourceFile::read_at(std::uint64_t offset, void* buffer,
                                 std::size_t size) const noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    // Short counts are returned as they are; callers loop for more.
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool SourceCursor::seek(std::int64_t offset, Origin origin) noexcept {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t base = 0;
  if (origin == Origin::Current) base = position_;
  if (origin == Origin::End) base = file_->size();
  // A base past the largest signed position would wrap in the cast below, so it is refused.
  if (base > kLargest) return false;
  const auto from = static_cast<std::int64_t>(base);
  // from + offset, refused below 0 and beyond the largest 64-bit position.
  if (offset < 0 ? offset < -from : offset > std::numeric_limits<std::int64_t>::max() - from) {
    return false;
  }
  position_ = static_cast<std::uint64_t>(from + offset);
  return true;
}

std::optional<SourceCursor::Origin> SourceCursor::origin_of(int whence) noexcept {
  switch (whence) {
    case SEEK_SET:
      return Origin::Start;
    case SEEK_CUR:
      return Origin::Current;
    case SEEK_END:
      return Origin::End;
    default:
      return std::nullopt;
  }
}

std::int64_t SourceCursor::read(void* buffer, std::size_t size) noexcept {
  const std::int64_t n = file_->read_at(position_, buffer, size);
  // Only a positive count advances the position; 0 and -1 leave it where it was.
  if (n > 0) position_ += static_cast<std::uint64_t>(n);
  return n;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes) {
  try {
    const SourceFile file = SourceFile::open(path);
    if (file.size() > max_bytes) return std::nullopt;
    // One byte more than the size at opening tells a file that grew since.
    std::string text(static_cast<std::size_t>(file.size()) + 1, '\0');
    std::uint64_t got = 0;
    while (got < text.size()) {
      const std::int64_t n = file.read_at(got, text.data() + got, text.size() - got);
      if (n < 0) return std::nullopt;
      // A count of 0 is the end of the file, reached early when the file shrank after opening.
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    // A file that grew past `max_bytes` is refused; one that grew but stays within it is returned
    // with at most one byte more than its size at opening.
    if (got > max_bytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    return text;
  } catch (const std::exception&) {
    // An exception from opening becomes nothing, like every other failure here.
    return std::nullopt;
  }
}

}  // namespace tessarine::io
