#include "io/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/assert.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tessarine::io {

namespace {

[[noreturn]] void throw_system_error(int code) {
  throw base::Error(std::system_category().message(code));
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path) {
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_system_error(errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  base::ensure(fd_ >= 0, "write to a finished output file");
  if (const int error = base::write_all(fd_, bytes.data(), bytes.size())) {
    throw_system_error(error);
  }
}

void OutputFile::finish() {
  base::ensure(fd_ >= 0, "output file finished twice");
  // The data must be on the device before the caller renames the part file
  // to its final name; otherwise a crash or power cut shortly after the
  // rename can leave a truncated or empty file under that name. Special files
  // that cannot be synchronised (EINVAL) have nothing to lose.
  int result;
  do {
    result = ::fsync(fd_);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno != EINVAL) throw_system_error(errno);  // the destructor closes
  const int fd = fd_;
  fd_ = -1;
  // After close() the descriptor is gone even when it reports an error
  // (Linux), so it is never retried; the error itself is what matters.
  if (::close(fd) != 0 && errno != EINTR) throw_system_error(errno);
}

BufferedOutput::BufferedOutput(const std::filesystem::path& path, std::size_t buffer_bytes)
    : file_(path), buffer_(buffer_bytes) {
  base::ensure(buffer_bytes > 0, "empty output buffer");
}

std::uint8_t* BufferedOutput::reserve(std::size_t bytes) {
  base::ensure(bytes <= buffer_.size(), "reservation larger than the output buffer");
  if (buffer_.size() - used_ < bytes) flush();
  return buffer_.data() + used_;
}

void BufferedOutput::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (used_ == buffer_.size()) flush();
    const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
}

void BufferedOutput::flush() {
  file_.write(std::span<const std::uint8_t>(buffer_.data(), used_));
  used_ = 0;
}

void BufferedOutput::finish() {
  flush();
  file_.finish();
}

}  // namespace tessarine::io
