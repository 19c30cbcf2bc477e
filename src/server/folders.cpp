/*
 * Setup-check helpers that turn a user's folder text into system calls. A text holding a NUL is
 * refused before any call sees it, and canonical resolution is left to `try_real_path` from the
 * guard. `write_test` proves a folder writable by creating, writing, closing and unlinking a probe
 * file. Every failure comes back as an error code.
 */
#include "server/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "io/utf8.h"
#include "server/guard.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

}  // namespace

std::string trim_text(std::string_view text) {
  // Decoding to code points first lets the trim recognise white space that spans several UTF-8
  // bytes.
  const std::u32string decoded = io::decode_utf8_lossy(text);
  return io::encode_utf8(io::trim_whitespace(decoded));
}

std::optional<fs::path> canonical_folder_path(const std::string& text, std::error_code& ec) {
  ec.clear();
  if (holds_nul(text)) {
    // Returns ENOENT rather than the EINVAL that `try_real_path` would give, so the setup reports
    // such a text as a missing folder.
    ec = errno_code(ENOENT);
    return std::nullopt;
  }
  return try_real_path(text, ec);
}

bool exists_at(const std::string& text) {
  return !holds_nul(text) && is_present(text);
}

std::error_code create_folder(const std::string& text) {
  if (holds_nul(text)) return errno_code(ENOENT);
  std::error_code ec;
  // The error-code overload reports a failure through `ec` instead of throwing.
  fs::create_directories(text, ec);
  return ec;
}

std::error_code write_test(const fs::path& folder) {
  const fs::path file = folder / ".tessarine-schreibtest";
  // Never through what lies under the name: a link is not followed and a
  // FIFO without a reader fails at once instead of blocking the request.
  base::UniqueFd fd(::open(file.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno_code(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errno_code(errno);
  if (!S_ISREG(status.st_mode)) return errno_code(EINVAL);
  int error = base::write_all(fd.get(), "ok", 2);
  // Closing can report a write error that the file system deferred. That error counts only when
  // the write itself succeeded, so the first error is the one returned.
  const int close_error = fd.reset();
  if (error == 0) error = close_error;
  ::unlink(file.c_str());
  return error == 0 ? std::error_code() : errno_code(error);
}

}  // namespace tessarine::server
