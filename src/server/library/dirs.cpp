/*
 * Builds the folder picker's reply. The empty text gives a fixed start list, and a bare network
 * host is refused with a mount hint. Any other text is resolved with `real_path` and listed once
 * with `list_folder`; its sub-folders with names that are not skipped are then sorted by
 * lower-cased name.
 */
#include "server/library/dirs.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "io/utf8.h"
#include "server/library/entry_rules.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each place is tested with `system.is_directory`, and only those present join the start list
// after "/" and the home folder.
constexpr std::array<std::string_view, 4> kLikelyPlaces{"/mnt", "/media", "/run/media", "/dev/shm"};

json start_list(const engine::SystemView& system) {
  json dirs = json::array({name_path_entry("/", "/")});
  if (const std::optional<std::string> home = system.environment("HOME")) {
    dirs.push_back(name_path_entry(base::tr("Benutzerordner", "Home folder"), *home));
  }
  for (std::string_view place : kLikelyPlaces) {
    if (system.is_directory(fs::path(place))) dirs.push_back(name_path_entry(place, place));
  }
  return json{{"dirs", std::move(dirs)}, {"network", false}, {"parent", nullptr}, {"path", ""}};
}

// The host of a text "\\host" (trailing backslashes ignored), when that is all
// the text names.
std::optional<std::string_view> bare_network_host(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("\\\\")) return std::nullopt;
  const std::size_t end = text.find_last_not_of('\\');
  if (end == std::string_view::npos || end < 2) return std::nullopt;
  // For "\\nas\" the last non-backslash is at index 4, so the host is substr(2, 3) = "nas"; a text
  // of backslashes only finds npos and gives none.
  const std::string_view host = text.substr(2, end - 1);
  // A backslash inside the host means a share is named ("\\nas\music"), so the text is not a bare
  // host and goes on to `real_path`.
  if (host.find('\\') != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

json dirs_reply(std::string_view path_text, const engine::SystemView& system) {
  if (path_text.empty()) return start_list(system);
  if (const std::optional<std::string_view> host = bare_network_host(path_text)) {
    throw base::Error(base::tr("Netzwerkfreigaben von {} erst einhängen (mount), dann den Ordner hier wählen",
                               "mount the network shares of {} first, then choose the folder here",
                               io::utf8_lossy(*host)));
  }
  fs::path folder;
  try {
    folder = real_path(path_text);
  } catch (base::Error& error) {
    throw error.add_context(
        base::tr("nicht gefunden: {}", "not found: {}", io::utf8_lossy(path_text)));
  }
  const std::vector<FolderEntry> entries = list_folder(folder);
  std::vector<json> dirs;
  for (const auto& [name, path] : list_subfolders(entries)) dirs.push_back(name_path_entry(name, path));
  sort_by_name(dirs);
  // The root "/" has no relative path, so its parent is the empty text rather than "/" again.
  const std::string parent = folder.has_relative_path() ? shown(folder.parent_path()) : "";
  return json{{"dirs", std::move(dirs)}, {"parent", parent}, {"path", shown(folder)}};
}

}  // namespace tessarine::server
