/*
 * Turns archive save and load requests into a single background copy between the output folder and
 * the archive. `archive_copy` picks the source and destination roots from the direction, resolves
 * the requested path inside the source root and checks free space. It then hands off to
 * `start_copy`, which measures the tree, claims the one copy slot in `AppState::copy` and starts
 * `copy_thread` through the launcher. The launcher is a parameter, so a caller can replace how the
 * thread body is started.
 */
#include "server/library/archive_routes.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/messages.h"
#include "server/library/disk_space.h"
#include "server/library/guard.h"
#include "server/library/listings.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Chooses which setup folder is the source: ToArchive copies from the output folder into the
// archive, ToOutput the other way.
enum class Direction { ToArchive, ToOutput };

json archive_copy(const SharedState& state, std::string_view path_text, Direction direction,
                  const CopyLauncher& launch) {
  const fs::path output = setup_output(*state);
  const fs::path archive = setup_archive(*state);
  const bool to_archive = direction == Direction::ToArchive;
  const fs::path& from = to_archive ? output : archive;
  const fs::path& to = to_archive ? archive : output;

  // The guard is given only the root `from`, so a path inside the other setup folder is refused
  // here.
  const fs::path source = resolve_shared_path(path_text, std::span(&from, 1));
  // The guard placed the source inside `from`.
  const fs::path relative = path_below(source, from).value_or(fs::path());
  // An empty relative path means the source is `from` itself, and copying a whole root is refused.
  if (relative.empty()) {
    throw base::Error(base::tr("bitte ein Album oder Stück wählen", "please choose an album or track"));
  }
  const std::string relative_text = shown(relative);
  // When the free space cannot be read, the check is skipped and the copy starts anyway.
  if (const std::optional<FolderSpace> space = folder_space(to)) {
    // For example, a 2 GB album with 1.5 GB available throws here, before any copy slot is taken.
    if (space->available_bytes < folder_size(source)) {
      throw base::Error(
          to_archive ? base::tr("im Archiv ist nicht genug Platz für {}",
                                "not enough space in the archive for {}", relative_text)
                     : base::tr("auf der RAM-Disk ist nicht genug Platz für {}; erst etwas entfernen",
                                "not enough space on the RAM disk for {}; remove something first",
                                relative_text));
    }
  }
  std::string label = to_archive
                          ? base::tr("„{}“ ins Archiv", "“{}” to the archive", relative_text)
                          : base::tr("„{}“ auf die RAM-Disk", "“{}” to the RAM disk", relative_text);
  // The accepted path may lie beyond a link below `from` (the guard's lexical
  // form): the copy itself refuses to follow it.
  return start_copy(state, CopySource{from, relative}, CopyDestination{to, relative},
                    std::move(label), launch);
}

}  // namespace

void launch_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

json start_copy(const SharedState& state, const CopySource& source,
                const CopyDestination& destination, std::string label, const CopyLauncher& launch) {
  // Measured before the copy status is touched: a long walk under its lock
  // would stall every status poll.
  const std::uint64_t total = folder_size(source.path());
  // A false result means another copy holds the slot; nothing has been launched, so there is
  // nothing to undo.
  if (!state->copy.start(label, total)) {
    throw base::Error(base::tr("es wird gerade schon kopiert, bitte kurz warten",
                               "a copy is already running, please wait a moment"));
  }
  // If the launcher throws, `fail` records the reason as the copy's outcome, so the status does
  // not stay running.
  try {
    // Everything is captured by value because the thread outlives this call.
    launch([state, source, destination, label] { copy_thread(state, source, destination, label); });
  } catch (const std::exception& failure) {
    std::string text = fmt::format("{}: {}", label, failure.what());
    state->copy.fail(text);
    log_line(*state, base::tr("Kopieren fehlgeschlagen: {}", "Copy failed: {}", text));
    throw base::Error(std::move(text));
  }
  return json{{"ok", true}};
}

void copy_thread(const SharedState& state, const CopySource& source,
                 const CopyDestination& destination, const std::string& label) {
  // Holds the bytes copied or skipped so far across the whole tree, and is reported through
  // `copy_progress`.
  std::uint64_t counter = 0;
  std::optional<std::string> failure;
  try {
    const CopyReport report =
        copy_tree(source, destination, counter,
                  [&state](std::uint64_t bytes) { copy_progress(*state, bytes); },
                  {UnchangedFiles::Skip, nullptr, &state->claims});
    for (const std::string& note : copy_notes(report)) {
      log_line(*state, fmt::format("{}: {}", label, note));
    }
  } catch (const base::Error& error) {
    // A base::Error contributes its short text, and any other exception its what() text.
    failure = error.short_text();
  } catch (const std::exception& error) {  // thread top: exhausted memory and the like
    failure = error.what();
  }
  // Written after the copy lock is released: the copy status's lock is a leaf.
  log_line(*state, state->copy.finish(label, failure));
}

void copy_progress(AppState& state, std::uint64_t bytes) { state.copy.progress(bytes); }

json archive_save(const SharedState& state, std::string_view path_text, const CopyLauncher& launch) {
  return archive_copy(state, path_text, Direction::ToArchive, launch);
}

json archive_load(const SharedState& state, std::string_view path_text, const CopyLauncher& launch) {
  return archive_copy(state, path_text, Direction::ToOutput, launch);
}

}  // namespace tessarine::server
