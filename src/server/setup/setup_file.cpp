#include "server/setup/setup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/assert.h"
#include "base/error.h"
#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/setup/settings_json.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::array<RecordField<Setup>, 6> kSetupFields{{
    {"libraries", [](JsonCursor& in, Setup& s) { s.libraries = read_text_list(in); }},
    {"output", [](JsonCursor& in, Setup& s) { s.output = read_text(in); }},
    {"klang", [](JsonCursor& in, Setup& s) { s.klang = read_optional(in, &read_settings); },
     FieldPresence::Defaulted},
    {"archiv", [](JsonCursor& in, Setup& s) { s.archiv = read_optional(in, &read_text); },
     FieldPresence::Defaulted},
    {"archiv_auto", [](JsonCursor& in, Setup& s) { s.archiv_auto = read_flag(in); },
     FieldPresence::Defaulted},
    {"sprache", [](JsonCursor& in, Setup& s) { s.sprache = read_optional(in, &read_text); },
     FieldPresence::Defaulted},
}};

// The file that a write to `path` must replace: `path` itself, or, when it is
// a symbolic link, the file the chain of links ends at (which need not exist).
fs::path resolve_links(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

base::Error save_error(const AppState& state, const std::string& cause) {
  base::Error error(cause);
  error.add_context(base::tr("Einrichtung lässt sich nicht speichern: {}",
                             "the setup cannot be saved: {}", shown(state.config_path)));
  return error;
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes `bytes` over the existing regular file `file` itself, then forces
// it to storage; 0 or the errno of the failing step. The new bytes are
// written first and the file cut to their length after, never emptied first.
int write_in_place(const fs::path& file, std::string_view bytes) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  int error = base::write_all(fd.get(), bytes.data(), bytes.size());
  if (error == 0 && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  const int close_error = fd.reset();
  return error != 0 ? error : close_error;
}

// Writes `bytes` to a temporary file beside `file` and renames it over `file`;
// 0 or the errno of the failing step. The old file's permission bits, and its
// owner and group where the process may set them, are kept. When no file can
// be made in the folder (no write permission there) but the file itself
// exists, it is written in place instead.
int replace_file(const fs::path& file, std::string_view bytes) {
  const fs::path folder = file.parent_path();
  const fs::path temporary =
      folder / fmt::format(".{}.neu-{}", file.filename().string(), ::getpid());
  struct stat old {};
  const bool had_file = ::stat(file.c_str(), &old) == 0;
  ::unlink(temporary.c_str());  // a leftover of a run that died with this process id
  base::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int error = errno;
    if (had_file && (error == EACCES || error == EPERM)) return write_in_place(file, bytes);
    return error;
  }
  int error = 0;
  if (had_file) {
    // Giving the file to its owner only works for a privileged process; the
    // mode is kept either way.
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) error = errno;
  }
  if (error == 0) error = base::write_all(fd.get(), bytes.data(), bytes.size());
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  const int close_error = fd.reset();
  if (error == 0) error = close_error;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable; a folder that cannot be synced still holds
  // the complete new file.
  const base::UniqueFd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return 0;
}

// Keeps the unreadable file found at start beside itself before it is first
// replaced. Throws the save error when it cannot be kept.
void keep_unreadable_file(AppState& state, const fs::path& file, const SaveLock& held) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    state.saves.clear_unreadable(held);
    return;
  }
  for (int n = 1; n <= 100; ++n) {
    const fs::path kept =
        file.string() + (n == 1 ? std::string(".defekt") : fmt::format(".defekt-{}", n));
    if (fs::exists(fs::symlink_status(kept, ec))) continue;
    fs::copy_file(file, kept, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) throw save_error(state, ec.message());
    state.saves.clear_unreadable(held);
    log_line(state, base::tr("Einrichtung in {} war nicht lesbar, aufbewahrt als {}",
                             "Setup in {} was unreadable, kept as {}", shown(state.config_path),
                             shown(kept)));
    return;
  }
  throw save_error(state, system_text(EEXIST));
}

}  // namespace

Setup read_setup(JsonCursor& in) {
  Setup setup;
  read_record<Setup>(in, "struct Setup", kSetupFields, ArrayForm::Refused, setup);
  return setup;
}

template <>
Setup parse_json_text<Setup>(std::string_view text) {
  return read_whole_text(text, &read_setup);
}

std::string setup_file_text(const Setup& setup) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["libraries"] = setup.libraries;
  file["output"] = setup.output;
  file["klang"] = setup.klang ? settings_to_ordered_json(*setup.klang) : nlohmann::ordered_json();
  if (setup.archiv) file["archiv"] = *setup.archiv;
  file["archiv_auto"] = setup.archiv_auto;
  if (setup.sprache) file["sprache"] = *setup.sprache;
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_setup(AppState& state, const Setup& setup, const SaveLock& held) {
  base::ensure(state.saves.is_held(held), "save lock held");
  Setup copy = setup;
  copy.klang = state.settings.get();
  if (!copy.sprache) copy.sprache = state.setup.language();
  const std::string bytes = setup_file_text(copy);
  const fs::path file = resolve_links(state.config_path);
  // Only a regular file (or none) is replaced: a FIFO, a device or a folder
  // at the setup path is not the setup file, and renaming over it would
  // destroy it.
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    throw save_error(state, "not a regular file");
  }
  if (state.saves.unreadable(held)) keep_unreadable_file(state, file, held);
  const int error = replace_file(file, bytes);
  if (error != 0) throw save_error(state, system_text(error));
}

}  // namespace tessarine::server
