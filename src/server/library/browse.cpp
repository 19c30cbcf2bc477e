/*
 * Builds the browse replies. With the empty text it lists the configured music folders. With a
 * path it resolves that path within those folders, splits the folder's entries into sub-folders
 * and audio files, sorts each group, and reads the facts of each track. A parent is offered only
 * while it lies inside a music folder, so browsing never climbs above the roots.
 */
#include "server/library/browse.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/input_plan.h"
#include "io/tags.h"
#include "io/utf8.h"
#include "server/library/entry_rules.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The root listing has a null parent, an empty path and no tracks, and each music folder's name is
// its full shown path.
json music_folders_reply(const std::vector<fs::path>& folders) {
  json dirs = json::array();
  for (const fs::path& folder : folders) dirs.push_back(name_path_entry(shown(folder), folder));
  return json{{"dirs", dirs}, {"parent", nullptr}, {"path", ""}, {"tracks", json::array()}};
}

json parent_text(const fs::path& path, const std::vector<fs::path>& folders) {
  // A path with no relative part, such as the root "/", has no parent to offer.
  if (!path.has_relative_path()) return nullptr;
  const fs::path parent = path.parent_path();
  for (const fs::path& folder : folders) {
    // For a music folder itself the parent lies above it, so the result is null unless that parent
    // is inside another music folder.
    if (is_inside(parent, folder)) return shown(parent);
  }
  return nullptr;
}

// A missing tag becomes the empty text, and invalid UTF-8 is replaced lossily.
std::string tag_text(const io::TagList& tags, std::string_view key) {
  return io::utf8_lossy(io::tag_value(tags, key).value_or(std::string()));
}

}  // namespace

json track_json(const fs::path& path) {
  const std::string file = shown(path.filename());
  json track{{"album", ""}, {"artist", ""}, {"bits", nullptr}, {"file", file},  {"no", ""},
             {"path", shown(path)}, {"rate", 0}, {"seconds", nullptr}, {"title", file}};
  if (!is_regular(path)) return track;
  io::TrackInfo info;
  try {
    info = io::read_track_info(path);
  } catch (const std::exception&) {
    return track;  // listed with the defaults; the reason is reported nowhere
  }
  const std::string number = tag_text(info.tags, "TRACKNUMBER");
  // For example, "3/12" gives "3"; with no slash, find returns npos and the whole text is kept.
  track["no"] = number.substr(0, number.find('/'));
  // The file name stays as the title only when TITLE is absent; an empty TITLE tag gives an empty
  // title.
  if (const auto title = io::tag_value(info.tags, "TITLE")) track["title"] = io::utf8_lossy(*title);
  track["artist"] = tag_text(info.tags, "ARTIST");
  track["album"] = tag_text(info.tags, "ALBUM");
  // A non-finite duration stays null, because JSON cannot hold NaN or infinity.
  if (info.duration && std::isfinite(*info.duration)) track["seconds"] = *info.duration;
  track["rate"] = info.rate;
  if (info.bits) track["bits"] = *info.bits;
  return track;
}

json browse_reply(const AppState& state, std::string_view path_text) {
  const std::vector<fs::path> folders = setup_libraries(state);
  if (path_text.empty()) return music_folders_reply(folders);

  const fs::path folder = resolve_shared_path(path_text, folders);
  json parent = parent_text(folder, folders);

  std::vector<json> dirs;
  std::vector<FolderEntry> tracks;
  for (FolderEntry& entry : list_folder(folder)) {
    if (is_skipped_name(entry.name)) continue;
    // Folders are tested first, links to folders included; any other entry is kept only if it has
    // an audio extension.
    if (is_dir_follow(entry)) {
      dirs.push_back(name_path_entry(entry.name, entry.path));
    } else if (engine::has_extension(entry.path, kAudioExtensions)) {
      tracks.push_back(std::move(entry));
    }
  }
  sort_by_name(dirs);
  // All tracks lie in one folder, so path order is the byte order of the names.
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });

  json track_list = json::array();
  for (const FolderEntry& track : tracks) track_list.push_back(track_json(track.path));
  return json{{"dirs", std::move(dirs)},
              {"name", shown(folder.filename())},
              {"parent", std::move(parent)},
              {"path", shown(folder)},
              {"tracks", std::move(track_list)}};
}

}  // namespace tessarine::server
