#include "server/library/leftovers.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/folder.h"
#include "base/messages.h"
#include "engine/input_plan.h"
#include "server/library/entry_rules.h"
#include "server/state/log.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kPartExtension{"part"};

bool is_leftover(const std::string& name, Leftovers kinds) {
  const bool copy_file = name.size() > 7 && name.starts_with('.') && name.ends_with(".kopie");
  if (copy_file) return true;
  return kinds == Leftovers::PartAndCopyFiles && engine::has_extension(name, kPartExtension);
}

std::uint64_t sweep(const base::Folder& folder, Leftovers kinds) {
  std::uint64_t removed = 0;
  for (const std::string& name : folder.names()) {
    const std::optional<struct stat> status = folder.entry_status(name);
    if (!status) continue;
    if (S_ISDIR(status->st_mode)) {
      if (is_skipped_name(name)) continue;  // copies never write there
      try {
        removed += sweep(folder.descend(name, base::MissingFolders::Fail), kinds);
      } catch (const base::Error&) {
        // An unreadable folder keeps what it holds.
      }
    } else if (S_ISREG(status->st_mode) && is_leftover(name, kinds) &&
               base::remove_unheld_file(folder, name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::uint64_t remove_leftover_files(const fs::path& root, Leftovers kinds) {
  try {
    return sweep(base::Folder::open(root), kinds);
  } catch (const base::Error&) {
    return 0;
  }
}

void start_leftover_cleanup(const SharedState& state) {
  const std::optional<fs::path> output = try_setup_output(*state);
  const std::optional<fs::path> archive = try_setup_archive(*state);
  if (!output && !archive) return;
  std::thread([state, output, archive] {
    try {
      std::uint64_t removed = 0;
      if (output) removed += remove_leftover_files(*output, Leftovers::PartAndCopyFiles);
      if (archive) removed += remove_leftover_files(*archive, Leftovers::CopyFiles);
      if (removed == 0) return;
      log_line(*state, base::tr("{} liegengebliebene Teil- und Kopierdateien entfernt",
                                "{} leftover part and copy files removed", removed));
    } catch (const std::exception&) {
      // Thread top: exhausted memory ends the clean-up only.
    }
  }).detach();
}

}  // namespace tessarine::server
