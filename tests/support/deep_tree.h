// Test helper: a chain of nested folders made and removed by descriptor, so
// that it may be far deeper than a path can name (PATH_MAX).
//
// `make_chain` keeps two descriptors open at a time; `remove_chain` keeps one
// a level (the caller needs a descriptor limit above the depth). Both throw
// std::runtime_error with the system's text on failure.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tessarine::test {

inline base::UniqueFd open_folder_at(int parent, const std::string& name) {
  base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error(name.substr(0, 32) + ": " + std::strerror(errno));
  return fd;
}

// Makes `levels` folders, each named `name` inside the one before, the first
// inside `top` (which must exist), and in the deepest one the file `file`
// with `bytes` (none when `file` is empty).
inline void make_chain(const std::filesystem::path& top, std::size_t levels,
                       const std::string& name, const std::string& file = {},
                       const std::string& bytes = {}) {
  base::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error(top.string() + ": " + std::strerror(errno));
  for (std::size_t level = 0; level < levels; ++level) {
    if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      throw std::runtime_error(std::string("mkdirat: ") + std::strerror(errno));
    }
    fd = open_folder_at(fd.get(), name);
  }
  if (file.empty()) return;
  const base::UniqueFd out(
      ::openat(fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0 || base::write_all(out.get(), bytes.data(), bytes.size()) != 0) {
    throw std::runtime_error(file + ": " + std::strerror(errno));
  }
}

// How many nested folders named `name` begin at `top` (following the first
// such folder at every level).
inline std::size_t chain_depth(const std::filesystem::path& top, const std::string& name) {
  base::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t depth = 0;
  for (;;) {
    const int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return depth;
    fd = base::UniqueFd(next);
    ++depth;
  }
}

// Removes the chain that `make_chain` made below `top`, with whatever lies in
// its folders (files only), deepest first.
inline void remove_chain(const std::filesystem::path& top, const std::string& name) {
  std::vector<base::UniqueFd> folders;
  folders.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (;;) {
    const int next =
        ::openat(folders.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    folders.emplace_back(next);
  }
  while (folders.size() > 1) {
    std::error_code ignored;
    // The deepest folder's files (by name through /proc: no path is needed).
    const std::filesystem::path self = "/proc/self/fd/" + std::to_string(folders.back().get());
    for (const auto& entry : std::filesystem::directory_iterator(self, ignored)) {
      ::unlinkat(folders.back().get(), entry.path().filename().c_str(), 0);
    }
    folders.pop_back();
    ::unlinkat(folders.back().get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace tessarine::test
