#include "io/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/assert.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "io/utf8.h"

namespace tessarine::io {

base::Error write_error(const std::filesystem::path& path, int error_number) {
  base::Error error(std::system_category().message(error_number));
  error.add_context(fmt::format("cannot write {}", utf8_lossy(path.native())));
  return error;
}

base::UniqueFd OutputTarget::open() const {
  int fd = -1;
  if (fd_ >= 0) {
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  } else {
    do {
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) throw write_error(path_, errno);
  return base::UniqueFd(fd);
}

OutputFile::OutputFile(const OutputTarget& target) : path_(target.path()), fd_(target.open()) {
  const off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (position >= 0) start_ = position;
}

// A file dropped without `finish` is closed quietly (see the header).
OutputFile::~OutputFile() = default;

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  base::ensure(fd_.get() >= 0, "write to a finished output file");
  if (const int error = base::write_all(fd_.get(), bytes.data(), bytes.size())) {
    throw write_error(path_, error);
  }
  written_ += bytes.size();
  if (written_ - handed_ >= kWriteBehindBytes) write_behind();
}

void OutputFile::write_behind() {
  // Only a hint: a file system that cannot (or a special file that need not)
  // starts nothing, and the sync in `finish` reports every write error.
  if (start_ >= 0) {
    static_cast<void>(::sync_file_range(fd_.get(), start_ + static_cast<off_t>(handed_),
                                        static_cast<off_t>(written_ - handed_),
                                        SYNC_FILE_RANGE_WRITE));
  }
  handed_ = written_;
}

void OutputFile::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  base::ensure(fd_.get() >= 0, "write to a finished output file");
  base::ensure(start_ >= 0, "overwrite in an output without a file position");
  base::ensure(offset <= written_ && bytes.size() <= written_ - offset,
               "overwrite beyond the bytes written");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               start_ + static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw write_error(path_, errno);
    if (n == 0) throw write_error(path_, EIO);
    done += static_cast<std::size_t>(n);
  }
}

void OutputFile::finish() {
  base::ensure(fd_.get() >= 0, "output file finished twice");
  // The data must be on the device before the caller renames the part file
  // to its final name; otherwise a crash or power cut shortly after the
  // rename can leave a truncated or empty file under that name. Special files
  // that cannot be synchronised (EINVAL) have nothing to lose.
  int result;
  do {
    result = ::fsync(fd_.get());
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno != EINVAL) throw write_error(path_, errno);  // the destructor closes
  // After close() the descriptor is gone even when it reports an error
  // (Linux), so it is never retried; the error itself is what matters.
  if (const int error = fd_.reset(); error != 0 && error != EINTR) throw write_error(path_, error);
}

BufferedOutput::BufferedOutput(const OutputTarget& target, std::size_t buffer_bytes)
    : file_(target), buffer_(buffer_bytes) {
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
