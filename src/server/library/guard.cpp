/*
 * Turns a path text from a request into a path accepted inside one of the given roots, and answers
 * status questions about the paths a request names. `resolve_shared_path` rejects any ".." first,
 * then tries the canonical form from `try_real_path` (::realpath) and, failing containment, the
 * lexical form from `lexical_absolute`. Both forms are split with `for_each_component`. Failures
 * become `base::Error` carrying the system's message text.
 */
#include "server/library/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/messages.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// The '/'-separated pieces of `text`, empty ones included.
template <class Visit>
void for_each_component(std::string_view text, Visit visit) {
  std::size_t start = 0;
  // `<=` lets a trailing separator yield a final empty piece: "a/" visits "a" and then "". The
  // loop ends once `start` passes `size()`.
  while (start <= text.size()) {
    // `find` returns npos when no separator is left, and `min` clamps that to the end of the text.
    const std::size_t end = std::min(text.find('/', start), text.size());
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

bool has_parent_component(std::string_view text) {
  bool found = false;
  for_each_component(text, [&](std::string_view part) { found = found || part == ".."; });
  return found;
}

const fs::path* containing_root(const fs::path& path, std::span<const fs::path> roots) {
  const auto found = std::find_if(roots.begin(), roots.end(),
                                  [&](const fs::path& root) { return is_inside(path, root); });
  // The pointer refers into `roots` and is valid only while that span's storage lives.
  return found == roots.end() ? nullptr : &*found;
}

}  // namespace

base::Error system_error(std::error_code error) { return base::Error(error.message()); }

base::Error errno_error(int error_number) {
  return system_error(std::error_code(error_number, std::system_category()));
}

// ::realpath, not std::filesystem::canonical: the latter cuts the text at a
// NUL byte and reports EINVAL for "", where a missing path is meant.
std::optional<fs::path> try_real_path(std::string_view text, std::error_code& error) {
  error.clear();
  if (text.find('\0') != std::string_view::npos) {
    error = std::error_code(EINVAL, std::generic_category());
    return std::nullopt;
  }
  // `::realpath` needs a NUL-terminated string, which a `string_view` does not guarantee.
  const std::string copy(text);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(copy.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    // errno is read straight after the failed call, before anything else can overwrite it.
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

fs::path real_path(std::string_view text) {
  std::error_code error;
  std::optional<fs::path> resolved = try_real_path(text, error);
  if (!resolved) throw system_error(error);
  return std::move(*resolved);
}

fs::path lexical_absolute(std::string_view text) {
  fs::path result("/");
  auto append = [&](std::string_view part) {
    // Only empty and "." pieces are dropped. ".." is kept, but `resolve_shared_path` has already
    // rejected any text that contains it.
    if (!part.empty() && part != ".") result /= fs::path(std::string(part));
  };
  // A relative text is appended to the current folder's components. With folder "/home/u", the
  // text "a//./b/" becomes "/home/u/a/b".
  if (text.empty() || text.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> working(::getcwd(nullptr, 0), &std::free);
    if (!working) throw errno_error(errno);
    for_each_component(working.get(), append);
  }
  for_each_component(text, append);
  return result;
}

fs::path resolve_shared_path(std::string_view text, std::span<const fs::path> roots) {
  // This check runs before any system call, so the lexical form can never climb out of a root.
  if (has_parent_component(text)) throw base::Error(base::tr("ungültiger Pfad", "invalid path"));
  fs::path canonical;
  try {
    canonical = real_path(text);
  } catch (base::Error& error) {
    throw error.add_context(base::tr("Pfad nicht gefunden", "path not found"));
  }
  if (containing_root(canonical, roots) != nullptr) return canonical;
  // Reached only when the canonical form lies outside every root, as when a link inside a shared
  // folder leads elsewhere.
  fs::path lexical = lexical_absolute(text);
  if (containing_root(lexical, roots) != nullptr) return lexical;
  throw outside_shared_folders_error();
}

base::Error outside_shared_folders_error() {
  return base::Error(base::tr("Pfad liegt außerhalb der freigegebenen Ordner",
                              "path lies outside the shared folders"));
}

bool is_present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::status(path, ignored));
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  // `::stat` follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tessarine::server
