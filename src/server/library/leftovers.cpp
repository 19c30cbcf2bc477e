#include "server/library/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/folder.h"
#include "base/folder_walk.h"
#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/state/log.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";

// The first four bytes of every file that Tessarine writes: FLAC, WAV, RF64
// and DSF.
constexpr std::array<std::string_view, 4> kOutputMagic{"fLaC", "RIFF", "RF64", "DSD "};

bool is_part_name(const std::string& name) {
  return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix);
}

// The identity of the regular file `name` in `folder`, when it is one that
// may be taken for a writer's leftover: a copy file as it is, a part file
// only when it begins as Tessarine's outputs do. Opened without following a
// link and without waiting on a FIFO swapped in meanwhile.
std::optional<base::FileId> leftover_file(int folder, const std::string& name) {
  const base::UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (is_part_name(name)) {
    std::array<char, 4> head{};
    if (::pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
      return std::nullopt;
    }
    const std::string_view begins(head.data(), head.size());
    bool output = false;
    for (std::string_view magic : kOutputMagic) output = output || begins == magic;
    if (!output) return std::nullopt;
  }
  return base::file_id_of(status);
}

class Sweep : public base::WalkVisitor {
 public:
  base::Step visit(const base::WalkEntry& entry) override {
    const std::string& name = entry.name();
    if (entry.is_folder()) return base::is_hidden_name(name) ? base::Step::Pass : base::Step::Enter;
    if (entry.listed_type() == base::ListedType::Link || !is_writer_leftover_name(name)) {
      return base::Step::Pass;
    }
    const std::optional<base::FileId> file = leftover_file(entry.folder().fd(), name);
    if (!file) return base::Step::Pass;
    try {
      if (base::remove_unheld_file(entry.folder().folder(), name, *file)) ++report_.removed;
    } catch (const base::Error&) {
      // No second descriptor of the folder: the file stays.
    }
    return base::Step::Pass;
  }

  void passed_over(const base::WalkEntry& entry, base::PassedOver why) override {
    if (++report_.passed_over <= kNamedFolders) {
      report_.notes.push_back(base::passed_over_note(why, entry.path()));
    }
  }

  SweepReport& report() { return report_; }

 private:
  SweepReport report_;
};

}  // namespace

bool is_writer_leftover_name(const std::string& name) {
  const bool copy_file = name.size() > 1 + base::kCopySuffix.size() && name.starts_with('.') &&
                         name.ends_with(base::kCopySuffix);
  return copy_file || is_part_name(name);
}

SweepReport remove_leftover_files(const fs::path& root) {
  Sweep sweep;
  try {
    base::walk_folder(base::Folder::open(root), base::WalkOptions{}, sweep);
  } catch (const base::Error&) {
    // An unreadable root keeps what it holds.
  }
  return std::move(sweep.report());
}

void start_leftover_cleanup(const SharedState& state) {
  const std::optional<fs::path> output = try_setup_output(*state);
  const std::optional<fs::path> archive = try_setup_archive(*state);
  if (!output && !archive) return;
  std::thread([state, output, archive] {
    try {
      SweepReport total;
      for (const std::optional<fs::path>& root : {output, archive}) {
        if (!root) continue;
        SweepReport report = remove_leftover_files(*root);
        total.removed += report.removed;
        total.passed_over += report.passed_over;
        for (std::string& note : report.notes) {
          if (total.notes.size() < kNamedFolders) total.notes.push_back(std::move(note));
        }
      }
      if (total.removed > 0) {
        log_line(*state, base::tr("{} liegengebliebene Teil- und Kopierdateien entfernt",
                                  "{} leftover part and copy files removed", total.removed));
      }
      for (const std::string& note : total.notes) log_line(*state, note);
      if (total.passed_over > total.notes.size()) {
        log_line(*state,
                 base::tr("… und {} weitere Ordner übersprungen", "… and {} more folders skipped",
                          total.passed_over - total.notes.size()));
      }
    } catch (const std::exception&) {
      // Thread top: exhausted memory ends the clean-up only.
    }
  }).detach();
}

}  // namespace tessarine::server
