#include "io/source_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return SourceFile(fd, static_cast<std::uint64_t>(st.st_size));
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t SourceFile::read_at(std::uint64_t offset, void* buffer,
                                 std::size_t size) const noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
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
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    if (got > max_bytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessarine::io
