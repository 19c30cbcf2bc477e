/*
 * Validates and applies the library setup: music folders, a target and an optional archive.
 * apply_setup normalises the entered texts and resolves and checks every folder on disk before
 * taking the save hold, so any refusal throws with the state unchanged. It then writes the setup
 * file, swaps in the new SetupState, empties the cover cache and starts a library scan. The
 * placement checks keep the target free of music folders and the archive apart from both target
 * and music. setup_reply and set_language read or change the stored setup through the same
 * holders.
 */
#include "server/setup/setup_api.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/messages.h"
#include "server/library/disk_space.h"
#include "server/library/folders.h"
#include "server/library/guard.h"
#include "server/library/library.h"
#include "server/setup/setup_file.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// An error with the system's text as its cause.
base::Error caused(const std::error_code& cause, std::string message) {
  // The system's message is the error's own text, and the given message is added to it as context.
  base::Error error(cause.message());
  error.add_context(std::move(message));
  return error;
}

// Trims every entry, drops empty ones and each one equal to the entry just
// before it.
std::vector<std::string> normalised_libraries(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    std::string trimmed = trim_text(entry);
    if (trimmed.empty()) continue;
    // Only a duplicate of the entry just kept is dropped: [" /a ", "", "/a", "/b", "/a"] becomes
    // ["/a", "/b", "/a"].
    if (!kept.empty() && kept.back() == trimmed) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::vector<fs::path> resolve_music_folders(const std::vector<std::string>& entries) {
  std::vector<fs::path> folders;
  for (const std::string& entry : entries) {
    std::error_code ec;
    // The first entry that does not resolve, is not a folder, or fails the place check throws, so
    // no partial folder list is ever returned.
    const std::optional<fs::path> folder = canonical_folder_path(entry, ec);
    if (!folder) {
      throw caused(ec,
                   base::tr("Musikordner nicht gefunden: {}", "music folder not found: {}", entry));
    }
    if (!is_folder(*folder))
      throw base::Error(base::tr("kein Ordner: {}", "not a folder: {}", entry));
    check_music_place(*folder);
    // The canonical path is kept, in the order the entries were given.
    folders.push_back(*folder);
  }
  return folders;
}

// The placed target or archive, or where placing it failed as the route's
// error ("… lässt sich nicht anlegen: {}", "… nicht gefunden: {}", the refusal).
fs::path placed_or_thrown(const PlacedFolder& placed, const std::string& text, PlacedRole role) {
  const bool archive = role == PlacedRole::Archive;
  // Create and Resolve carry a system error as cause; Refused falls through and throws
  // placed.refusal as it stands.
  switch (placed.failure) {
    case PlacedFolder::Failure::None:
      return *placed.folder;
    case PlacedFolder::Failure::Create:
      throw caused(placed.cause, archive ? base::tr("Archiv lässt sich nicht anlegen: {}",
                                                    "the archive cannot be created: {}", text)
                                         : base::tr("Ziel lässt sich nicht anlegen: {}",
                                                    "the target cannot be created: {}", text));
    case PlacedFolder::Failure::Resolve:
      throw caused(placed.cause,
                   archive ? base::tr("Archiv nicht gefunden: {}", "archive not found: {}", text)
                           : base::tr("Ziel nicht gefunden: {}", "target not found: {}", text));
    case PlacedFolder::Failure::Refused:
      break;
  }
  throw base::Error(placed.refusal);
}

fs::path resolve_target(const std::string& output, const std::vector<fs::path>& music_folders) {
  // The target is checked against the already resolved music folders while it is placed, then must
  // pass a write test.
  fs::path target = placed_or_thrown(
      place_folder(output,
                   [&](const fs::path& place) { check_target_place(music_folders, place); }),
      output, PlacedRole::Target);
  if (const std::error_code write_ec = write_test(target)) {
    throw caused(write_ec, base::tr("in das Ziel kann nicht geschrieben werden: {}",
                                    "the target is not writable: {}", output));
  }
  return target;
}

// Checks the trimmed archive text where it would lie before it is created.
fs::path resolve_archive(const std::string& archive_text, const fs::path& target,
                         const std::vector<fs::path>& music_folders) {
  // The archive is placed with its check against the resolved target and music folders; a path
  // that places but cannot be written still throws.
  fs::path archive = placed_or_thrown(
      place_folder(
          archive_text,
          [&](const fs::path& place) { check_archive_place(music_folders, target, place); }),
      archive_text, PlacedRole::Archive);
  if (const std::error_code write_ec = write_test(archive)) {
    throw caused(write_ec, base::tr("in das Archiv kann nicht geschrieben werden: {}",
                                    "the archive is not writable: {}", archive_text));
  }
  return archive;
}

// Joins with ", ": {"/a", "/b"} gives "/a, /b"; an empty list gives the empty text.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

nlohmann::json disk_or_null(const std::optional<fs::path>& folder) {
  // A folder that did not resolve shows as null disk usage.
  return folder ? disk_usage_json(*folder) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<fs::path> music_inside_target(const std::vector<fs::path>& music_folders,
                                            const fs::path& target) {
  // Returns the first music folder, in list order, that lies inside the target.
  for (const fs::path& music : music_folders) {
    if (lies_inside(music, target)) return music;
  }
  return std::nullopt;
}

base::Error target_holds_music_error(const fs::path& target, const fs::path& music_folder) {
  return base::Error(base::tr(
      "das Ziel {} enthält den Musikordner {}. Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
      "the target {} contains the music folder {}. Please choose a separate target, e.g. the RAM "
      "disk",
      shown(target), shown(music_folder)));
}

std::optional<fs::path> music_nested_with_archive(const std::vector<fs::path>& music_folders,
                                                  const fs::path& archive) {
  for (const fs::path& music : music_folders) {
    // Either direction counts: an archive inside a music folder is refused as well as a music
    // folder inside the archive.
    if (lies_inside(music, archive) || lies_inside(archive, music)) return music;
  }
  return std::nullopt;
}

base::Error archive_holds_music_error(const fs::path& archive, const fs::path& music_folder) {
  return base::Error(base::tr(
      "das Archiv {} und der Musikordner {} liegen ineinander. Bitte ein eigenes Archiv wählen, "
      "z. B. auf dem NAS",
      "the archive {} and the music folder {} lie inside each other. Please choose a separate "
      "archive, e.g. on the NAS",
      shown(archive), shown(music_folder)));
}

// Any path on a file system that pseudo_file_system names is refused for all three roles.
void check_not_pseudo(const fs::path& folder) {
  if (const std::optional<std::string> type = pseudo_file_system(folder)) {
    throw base::Error(base::tr(
        "{} liegt auf dem Systemdateisystem {} und taugt nicht als Musikordner, Ziel oder Archiv",
        "{} lies on the system file system {} and cannot serve as music folder, target or archive",
        shown(folder), *type));
  }
}

void check_music_place(const fs::path& music_folder) { check_not_pseudo(music_folder); }

void check_target_place(const std::vector<fs::path>& music_folders, const fs::path& target) {
  check_not_pseudo(target);
  if (const auto music = music_inside_target(music_folders, target)) {
    throw target_holds_music_error(target, *music);
  }
}

void check_archive_place(const std::vector<fs::path>& music_folders,
                         const std::optional<fs::path>& target, const fs::path& archive) {
  check_not_pseudo(archive);
  // Without a target only the music folders are checked; with one, nesting in either direction is
  // refused.
  if (target && (lies_inside(archive, *target) || lies_inside(*target, archive))) {
    throw base::Error(base::tr(
        "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner "
        "wählen, z. B. auf dem NAS",
        "archive and target must not lie inside each other. Choose a separate folder for the "
        "archive, e.g. on the NAS"));
  }
  if (const auto music = music_nested_with_archive(music_folders, archive)) {
    throw archive_holds_music_error(archive, *music);
  }
}

nlohmann::json apply_setup(const SharedState& state, Setup setup) {
  // Normalised before the emptiness checks, so a list of only blanks counts as empty.
  setup.libraries = normalised_libraries(setup.libraries);
  setup.output = trim_text(setup.output);
  if (setup.libraries.empty()) {
    throw base::Error(
        base::tr("mindestens einen Musikordner angeben", "enter at least one music folder"));
  }
  if (setup.output.empty()) {
    throw base::Error(
        base::tr("ein Ziel angeben (z. B. die RAM-Disk)", "enter a target (e.g. the RAM disk)"));
  }
  SetupState next;
  // All resolving happens before the save hold is taken, so a slow or refused folder neither
  // blocks other saves nor leaves a half-changed state.
  next.music_folders = resolve_music_folders(setup.libraries);
  next.output_folder = resolve_target(setup.output, next.music_folders);
  // A blank archive text means no archive: it is cleared and its automatic flag switched off, so
  // the stored setup does not keep the flag without a path.
  std::string archive_text = setup.archiv ? trim_text(*setup.archiv) : std::string();
  if (!archive_text.empty()) {
    // The target is dereferenced here; resolve_target returned it, so it is set.
    next.archive_folder = resolve_archive(archive_text, *next.output_folder, next.music_folders);
    setup.archiv = std::move(archive_text);
  } else {
    setup.archiv.reset();
    setup.archiv_auto = false;
  }

  const SaveLock save = state->saves.hold();
  // The language is changed only through the language route.
  setup.sprache = state->setup.language();
  // The file is written before the state is replaced: a failing save throws and the running setup
  // stays as it was.
  save_setup(*state, setup, save);
  log_line(*state, base::tr("Einrichtung geändert: Musik aus {}, Ziel {}",
                            "Setup changed: music from {}, target {}", joined(setup.libraries),
                            setup.output));
  // The normalised texts, not the raw request, are what setup_reply later shows.
  next.setup = std::move(setup);
  state->setup.replace(std::move(next));
  // The cover cache is emptied once the new folders are in place, and a library scan then starts
  // over them.
  state->covers.clear();
  start_library_scan(state);
  return setup_reply(*state);
}

nlohmann::json setup_reply(const AppState& state) {
  // Copied under the read lock; the file system is asked afterwards, so a
  // slow or hung mount never holds up a setup change or the status reply.
  const SetupState current = state.setup.get();
  nlohmann::json libraries = nlohmann::json::array();
  for (const std::string& entry : current.setup.libraries) {
    std::error_code ec;
    const std::optional<fs::path> folder = canonical_folder_path(entry, ec);
    // "ok" is true when the entry still resolves to a folder now; "path" is the entry as stored.
    libraries.push_back({{"ok", folder && is_folder(*folder)}, {"path", entry}});
  }
  return {
      {"archive",
       {{"auto", current.setup.archiv_auto},
        {"disk", disk_or_null(current.archive_folder)},
        {"ok", current.archive_folder.has_value()},
        {"path", current.setup.archiv.value_or("")}}},
      {"config", shown(state.config_path)},
      {"libraries", std::move(libraries)},
      {"output",
       {{"disk", disk_or_null(current.output_folder)},
        {"ok", current.output_folder.has_value()},
        {"path", current.setup.output}}},
  };
}

nlohmann::json set_language(AppState& state, const PathBody& request) {
  // Trimmed and lower-cased first, so " EN " becomes "en"; anything other than de or en is refused
  // before any hold is taken.
  const std::string code = lower_case(trim_text(request.path));
  if (code != "de" && code != "en") {
    throw base::Error(base::tr("Sprache: de oder en", "language: de or en"));
  }
  const SaveLock save = state.saves.hold();
  // The language in use switches under the same hold as the stored one, so
  // the two always agree, whichever request comes last.
  const Setup copy = state.setup.set_language(code);
  save_setup(state, copy, save);
  // The log line is written in the newly chosen language itself.
  log_line(state, code == "en" ? "Language: English" : "Sprache: Deutsch");
  return {{"lang", code}};
}

}  // namespace tessarine::server
