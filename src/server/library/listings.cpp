#include "server/library/listings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/folder.h"
#include "base/messages.h"
#include "engine/input_plan.h"
#include "engine/path_order.h"
#include "server/library/disk_space.h"
#include "server/library/entry_rules.h"
#include "server/library/guard.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::uint64_t size_below(const fs::path& path, std::vector<FileId>& chain) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const FileId id{st.st_dev, st.st_ino};
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) return 0;
  std::error_code error;
  FolderReader reader(path, error);
  if (error) return 0;
  chain.push_back(id);
  std::uint64_t total = 0;
  while (std::optional<FolderEntry> entry = reader.next()) total += size_below(entry->path, chain);
  chain.pop_back();
  return total;
}

bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The files below `folder` as the input plan gathers them; a failure keeps
// what was gathered before it.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  try {
    engine::collect_files(folder, files);
  } catch (const base::Error&) {
  }
  return files;
}

json archived_mark(const AppState& state, const std::string& name, std::uint64_t size) {
  const std::optional<fs::path> archive = try_setup_archive(state);
  if (!archive) return nullptr;
  const fs::path twin = *archive / name;
  if (!status_readable(twin)) return nullptr;
  return folder_size(twin) >= size;
}

json output_item(const AppState& state, const FolderEntry& entry) {
  const std::string name = shown(fs::path(entry.name));
  const bool dir = is_folder(entry.path);
  std::vector<std::string> files;
  if (dir) {
    files = result_file_names(files_below(entry.path));
    std::sort(files.begin(), files.end());
  }
  const std::uint64_t size = folder_size(entry.path);
  return json{{"archived", archived_mark(state, name, size)},
              {"dir", dir},
              {"files", std::move(files)},
              {"name", name},
              {"path", shown(entry.path)},
              {"size", size}};
}

std::optional<json> archive_item(const std::optional<fs::path>& output, const FolderEntry& entry) {
  const std::vector<fs::path> files =
      is_folder(entry.path) ? files_below(entry.path) : std::vector<fs::path>{entry.path};
  const std::size_t results = result_file_names(files).size();
  if (results == 0) return std::nullopt;
  const std::string name = shown(fs::path(entry.name));
  return json{{"files", results},
              {"name", name},
              {"on_ram", output.has_value() && status_readable(*output / name)},
              {"path", shown(entry.path)},
              {"size", folder_size(entry.path)}};
}

json listing_reply(const fs::path& folder, std::vector<json> items) {
  sort_by_name(items);
  return json{{"disk", disk_usage_json(folder)}, {"items", std::move(items)}};
}

}  // namespace

std::uint64_t folder_size(const fs::path& path) {
  std::vector<FileId> chain;
  return size_below(path, chain);
}

json list_output(const AppState& state) {
  const fs::path output = setup_output(state);
  std::vector<json> items;
  for (const FolderEntry& entry : list_folder(output)) {
    if (!is_skipped_name(entry.name)) items.push_back(output_item(state, entry));
  }
  return listing_reply(output, std::move(items));
}

json list_archive(const AppState& state) {
  const fs::path archive = setup_archive(state);
  const std::optional<fs::path> output = try_setup_output(state);
  std::vector<json> items;
  for (const FolderEntry& entry : list_folder(archive)) {
    if (is_skipped_name(entry.name)) continue;
    if (std::optional<json> item = archive_item(output, entry)) items.push_back(std::move(*item));
  }
  return listing_reply(archive, std::move(items));
}

json delete_output_entry(AppState& state, std::string_view path_text) {
  const fs::path output = setup_output(state);
  const fs::path accepted = resolve_shared_path(path_text, std::span(&output, 1));
  if (engine::same_path(accepted, output)) {
    throw base::Error(base::tr("der Ausgabeordner selbst wird nicht gelöscht",
                               "the output folder itself is not deleted"));
  }
  // The entry named is removed, never what a link leads to: the named path's
  // last component, in the canonical form of its parent folder, which must
  // itself lie inside the output folder. The parent is then reached from the
  // output folder by descriptor, so a folder on the way that is swapped for a
  // link meanwhile fails the walk, and the tree goes by descriptor too.
  const fs::path named = lexical_absolute(path_text);
  const fs::path parent = real_path(named.parent_path().native());
  const std::optional<fs::path> below = path_below(parent, output);
  if (!below) throw outside_shared_folders_error();
  const fs::path target = parent / named.filename();
  try {
    base::Folder::open(output)
        .descend(*below, base::MissingFolders::Fail)
        .remove_tree(named.filename());
  } catch (const base::Error& error) {
    throw base::Error(error.chain().back());  // the system's text alone
  }
  for (const fs::path& removed : {accepted, named, target}) state.covers.remove_inside(removed);
  return json{{"ok", true}};
}

}  // namespace tessarine::server
