#include "server/library/listings.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/folder.h"
#include "base/folder_walk.h"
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

// The bytes of the regular files below a walk's root, links followed.
class SizeWalk : public base::WalkVisitor {
 public:
  base::Step visit(const base::WalkEntry& entry) override {
    if (entry.is_folder()) return base::Step::Enter;
    const struct stat* status = entry.status();
    if (status != nullptr && S_ISREG(status->st_mode)) {
      total_ += static_cast<std::uint64_t>(status->st_size);
    }
    return base::Step::Pass;
  }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// Ends a listing whose client has gone: nobody reads its reply.
void end_if_gone(const WalkStop& client_gone) {
  if (client_gone && client_gone()) {
    throw base::Error(base::tr("Anfrage abgebrochen", "request abandoned"));
  }
}

bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The files below `folder` as the input plan gathers them; a failure keeps
// what was gathered before it.
std::vector<fs::path> files_below(const fs::path& folder, const WalkStop& client_gone) {
  std::vector<fs::path> files;
  try {
    engine::collect_files(folder, files, engine::CollectOptions{.stop = client_gone});
  } catch (const base::Error&) {
  }
  return files;
}

json archived_mark(const AppState& state, const std::string& name, std::uint64_t size,
                   const WalkStop& client_gone) {
  const std::optional<fs::path> archive = try_setup_archive(state);
  if (!archive) return nullptr;
  const fs::path twin = *archive / name;
  if (!status_readable(twin)) return nullptr;
  return folder_size(twin, client_gone) >= size;
}

json output_item(const AppState& state, const FolderEntry& entry, const WalkStop& client_gone) {
  const std::string name = shown(fs::path(entry.name));
  const bool dir = is_folder(entry.path);
  std::vector<std::string> files;
  if (dir) {
    files = result_file_names(files_below(entry.path, client_gone));
    std::sort(files.begin(), files.end());
  }
  const std::uint64_t size = folder_size(entry.path, client_gone);
  return json{{"archived", archived_mark(state, name, size, client_gone)},
              {"dir", dir},
              {"files", std::move(files)},
              {"name", name},
              {"path", shown(entry.path)},
              {"size", size}};
}

std::optional<json> archive_item(const std::optional<fs::path>& output, const FolderEntry& entry,
                                 const WalkStop& client_gone) {
  const std::vector<fs::path> files = is_folder(entry.path) ? files_below(entry.path, client_gone)
                                                            : std::vector<fs::path>{entry.path};
  const std::size_t results = result_file_names(files).size();
  if (results == 0) return std::nullopt;
  const std::string name = shown(fs::path(entry.name));
  return json{{"files", results},
              {"name", name},
              {"on_ram", output.has_value() && status_readable(*output / name)},
              {"path", shown(entry.path)},
              {"size", folder_size(entry.path, client_gone)}};
}

json listing_reply(const fs::path& folder, std::vector<json> items) {
  sort_by_name(items);
  return json{{"disk", disk_usage_json(folder)}, {"items", std::move(items)}};
}

}  // namespace

std::uint64_t folder_size(const fs::path& path, const WalkStop& stop) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  if (S_ISREG(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
  if (!S_ISDIR(status.st_mode)) return 0;
  std::error_code error;
  const std::optional<base::Folder> folder = base::Folder::open(path, error);
  if (!folder) return 0;
  SizeWalk walk;
  try {
    base::walk_folder(*folder, base::WalkOptions{.links = base::WalkLinks::Follow, .stop = stop},
                      walk);
  } catch (const base::Error&) {
    // Not even a second descriptor of the folder: what was counted stands.
  }
  return walk.total();
}

json list_output(const AppState& state, const WalkStop& client_gone) {
  const fs::path output = setup_output(state);
  std::vector<json> items;
  for (const FolderEntry& entry : list_folder(output)) {
    if (is_skipped_name(entry.name)) continue;
    items.push_back(output_item(state, entry, client_gone));
    end_if_gone(client_gone);
  }
  return listing_reply(output, std::move(items));
}

json list_archive(const AppState& state, const WalkStop& client_gone) {
  const fs::path archive = setup_archive(state);
  const std::optional<fs::path> output = try_setup_output(state);
  std::vector<json> items;
  for (const FolderEntry& entry : list_folder(archive)) {
    if (is_skipped_name(entry.name)) continue;
    if (std::optional<json> item = archive_item(output, entry, client_gone)) {
      items.push_back(std::move(*item));
    }
    end_if_gone(client_gone);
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
    // What the walk of a large tree freed goes back to the system, as below.
    ::malloc_trim(0);
    throw base::Error(error.chain().back());  // the system's text alone
  }
  for (const fs::path& removed : {accepted, named, target}) state.covers.remove_inside(removed);
  // The walk's listings of a large tree went through the allocator: what it
  // freed goes back to the system instead of staying with this thread's arena.
  ::malloc_trim(0);
  return json{{"ok", true}};
}

}  // namespace tessarine::server
