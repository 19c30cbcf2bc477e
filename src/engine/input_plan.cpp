/*
 * Turns the user's inputs into conversion jobs and copies. plan_outputs checks each input in turn.
 * plan_file maps a single file to output/<its folder's name>/<name>. plan_folder walks a folder
 * through FileCollector, sorts what it found by path components, and rebuilds each path under the
 * output folder with the folder's own name in front. The walk reports the folders it passed over
 * into the plan's lists through CollectOptions, and any open or listing failure ends it with
 * base::Error. SourceSet records the plan's sources by device and inode, or by normalised absolute
 * name where no file exists, so that later destinations can be tested against them.
 */
#include "engine/input_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/error.h"
#include "base/folder.h"
#include "base/folder_walk.h"
#include "base/messages.h"
#include "engine/path_order.h"
#include "io/utf8.h"

namespace tessarine::engine {
namespace fs = std::filesystem;

namespace {

// A component that names something: not the root, ".", or "..".
bool is_normal_name(const std::string& component) {
  // The root appears as the component "/", and an empty component is refused too, so neither can
  // serve as a folder or file name.
  return !component.empty() && component != "/" && component != "." && component != "..";
}

// Rebuilds a path from a run of components; an empty run gives an empty path.
fs::path join(std::vector<std::string>::const_iterator first,
              std::vector<std::string>::const_iterator last) {
  fs::path out;
  for (; first != last; ++first) out /= *first;
  return out;
}

// The message is only the system's text, with no path or other context added.
[[noreturn]] void throw_os_error(const std::error_code& error) {
  throw base::Error(error.message());
}

using base::file_id;
using base::FileId;

// The files below a folder as collect_files lists them, without the folder
// `left_out` (and whatever lies below it): a walk that follows links, enters
// each folder once and names the folders it passes over.
class FileCollector : public base::WalkVisitor {
 public:
  // Holds references only: the list, the options and left_out must outlive the walk. They do in
  // collect_files_without, where the collector lives just for the walk.
  FileCollector(std::vector<fs::path>& list, const CollectOptions& options,
                const std::optional<FileId>& left_out)
      : list_(list), options_(options), left_out_(left_out) {}

  base::Step visit(const base::WalkEntry& entry) override {
    // Hidden entries are passed before the folder test, so a hidden folder is never entered and
    // nothing below it is listed.
    if (base::is_hidden_name(entry.name())) return base::Step::Pass;
    // Every non-folder entry is listed here; the filter on extensions comes later, in plan_folder.
    if (!entry.is_folder()) {
      list_.push_back(entry.path());
      return base::Step::Pass;
    }
    const struct stat* status = entry.status();
    // The left-out folder is matched by file identity, not by name, so it is skipped however the
    // walk reaches it, through a link for instance. Without a status the folder cannot be compared
    // and is entered.
    if (left_out_ && status != nullptr && base::file_id_of(*status) == *left_out_) {
      return base::Step::Pass;
    }
    return base::Step::Enter;
  }

  void passed_over(const base::WalkEntry& entry, base::PassedOver why) override {
    // Each reason goes to its own list; a list that was not given (null) drops the note.
    std::vector<fs::path>* notes = nullptr;
    switch (why) {
      case base::PassedOver::OnPath:
        notes = options_.loops;
        break;
      case base::PassedOver::Entered:
        notes = options_.repeats;
        break;
      case base::PassedOver::TooDeep:
        notes = options_.too_deep;
        break;
    }
    if (notes != nullptr) notes->push_back(entry.path());
  }

  void open_failed(const base::WalkEntry& /*entry*/, int error_number) override {
    // Any failure to open an entry or to list a folder ends the whole walk; files appended before
    // it stay in the list.
    throw_os_error(std::error_code(error_number, std::generic_category()));
  }

  void list_failed(const base::WalkLevel& /*folder*/, int error_number) override {
    throw_os_error(std::error_code(error_number, std::generic_category()));
  }

 private:
  std::vector<fs::path>& list_;
  const CollectOptions& options_;
  const std::optional<FileId>& left_out_;
};

// All files below `folder` as collect_files lists them, without the folder
// `left_out` (and whatever lies below it).
void collect_files_without(const fs::path& folder, std::vector<fs::path>& list,
                           const CollectOptions& options, const std::optional<FileId>& left_out) {
  std::error_code error;
  // The top folder is opened first, so a missing or unreadable input fails with the system's error
  // before any walking starts.
  const std::optional<base::Folder> top = base::Folder::open(folder, error);
  if (!top) throw_os_error(error);
  FileCollector collector(list, options, left_out);
  // Name order makes the walk repeatable; plan_folder still sorts the result by path components
  // afterwards.
  const base::WalkOptions walk{
      .links = base::WalkLinks::Follow, .order = base::WalkOrder::ByName, .stop = options.stop};
  base::walk_folder(*top, walk, collector);
}

// The folder's own name from its lexically normalised absolute form, or
// nothing for the root and for the current folder named as "." (and for a
// folder whose absolute form is unknown and whose given form ends in "." or
// "..").
std::optional<std::string> folder_name(const fs::path& folder) {
  // Checked before the path is made absolute: for "." the absolute form would end in the working
  // folder's own name, which must not be added.
  if (path_components(folder) == std::vector<std::string>{"."}) return std::nullopt;
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  // Without an absolute form, the given path is normalised instead.
  if (error) absolute = folder;
  const std::vector<std::string> components = path_components(absolute.lexically_normal());
  // For example, "/music/Album/.." normalises to "/music" and gives "music", while "/" leaves only
  // the root and gives no name.
  if (components.empty() || !is_normal_name(components.back())) return std::nullopt;
  return components.back();
}

void plan_folder(const fs::path& input, const fs::path& output_folder, std::string_view extension,
                 OutputPlan& plan) {
  std::vector<fs::path> files;
  const CollectOptions options{.loops = &plan.looped_folders,
                               .repeats = &plan.repeated_folders,
                               .too_deep = &plan.deep_folders};
  // file_id gives nothing when the output folder does not exist yet; then nothing is left out.
  collect_files_without(input, files, options, file_id(output_folder));

  std::vector<std::vector<std::string>> keys;
  keys.reserve(files.size());
  for (const fs::path& file : files) keys.push_back(path_components(file));
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Comparing component lists rather than whole strings puts "Album/CD1/x" before "Album-2/y",
  // although '-' comes before '/' as a byte. Sorting indices with stable_sort keeps files and keys
  // in parallel vectors and keeps the walk's order for equal keys.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  const std::optional<std::string> name = folder_name(input);
  // Every walked path begins with the input's own components, so dropping this many leaves the
  // part below the folder. Input /music/Album with file /music/Album/CD1/01.flac gives
  // CD1/01.flac, and with the name Album the destination becomes out/Album/CD1/01.flac.
  const std::size_t prefix = path_components(input).size();
  for (std::size_t index : order) {
    const std::vector<std::string>& components = keys[index];
    fs::path relative = name ? fs::path(*name) : fs::path();
    relative /= join(components.begin() + static_cast<std::ptrdiff_t>(prefix), components.end());
    fs::path destination = output_folder / relative;
    if (has_extension(files[index], kPlanAudioExtensions)) {
      // Only audio files get the new extension; extras keep their names, and files that match
      // neither list stay out of the plan.
      destination.replace_extension(extension);
      plan.jobs.emplace_back(files[index], std::move(destination));
    } else if (has_extension(files[index], kExtraExtensions)) {
      plan.extras.emplace_back(files[index], std::move(destination));
    }
  }
}

void plan_file(const fs::path& input, const fs::path& output_folder, std::string_view extension,
               OutputPlan& plan) {
  const std::vector<std::string> components = path_components(input);
  // A path ending in ".", ".." or the root names no file that could be placed.
  if (components.empty() || !is_normal_name(components.back())) {
    throw base::Error(base::tr("ungültiger Dateiname", "invalid file name"));
  }
  // Unlike folder_name, this takes the folder name from the path as given, not from its absolute
  // form. A bare "x.flac" yields ".", which adds no component, so the file lands straight in the
  // output folder.
  const std::vector<std::string> folder = path_components(source_folder(input));
  fs::path destination = output_folder;
  if (!folder.empty() && is_normal_name(folder.back())) destination /= folder.back();
  destination /= components.back();
  destination.replace_extension(extension);
  plan.jobs.emplace_back(input, std::move(destination));
}

}  // namespace

bool is_hidden_name(const fs::path& name) { return base::is_hidden_name(name.native()); }

bool has_extension(const fs::path& path, std::span<const std::string_view> list) {
  const std::vector<std::string> components = path_components(path);
  if (components.empty() || !is_normal_name(components.back())) return false;
  const std::string& name = components.back();
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character, such as ".flac", has no extension. "a." gives an
  // empty extension, which matches only an empty entry of the list.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!io::is_valid_utf8(extension)) return false;
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) {
    return base::equals_ignoring_ascii_case(extension, entry);
  });
}

void collect_files(const fs::path& folder, std::vector<fs::path>& list,
                   std::vector<fs::path>* loops) {
  collect_files(folder, list, CollectOptions{.loops = loops});
}

void collect_files(const fs::path& folder, std::vector<fs::path>& list,
                   const CollectOptions& options) {
  // Plain collection leaves no folder out.
  collect_files_without(folder, list, options, std::nullopt);
}

std::string looped_folder_note(const fs::path& folder) {
  return base::passed_over_note(base::PassedOver::OnPath, folder);
}

std::vector<std::string> plan_notes(const OutputPlan& plan) {
  std::vector<std::string> notes;
  // Notes come grouped by reason: loops first, then repeated folders, then folders too deep, each
  // group in walk order.
  for (const fs::path& folder : plan.looped_folders) notes.push_back(looped_folder_note(folder));
  for (const fs::path& folder : plan.repeated_folders) {
    notes.push_back(base::passed_over_note(base::PassedOver::Entered, folder));
  }
  for (const fs::path& folder : plan.deep_folders) {
    notes.push_back(base::passed_over_note(base::PassedOver::TooDeep, folder));
  }
  return notes;
}

fs::path source_folder(const fs::path& source) {
  const std::vector<std::string> components = path_components(source);
  // With one component or none, the root alone has no folder, while a bare name (or an empty path)
  // lies in the working folder ".".
  if (components.size() <= 1) {
    if (!components.empty() && components.front() == "/") return {};
    return ".";
  }
  return join(components.begin(), components.end() - 1);
}

OutputPlan plan_outputs(std::span<const fs::path> inputs, const fs::path& output_folder,
                        const Settings& settings) {
  // The option value is the bare extension; the dot is added here because replace_extension takes
  // the extension with it.
  const std::string extension = "." + std::string(option_value(settings.format));
  OutputPlan plan;
  for (const fs::path& input : inputs) {
    std::error_code error;
    // fs::status follows links, so a link to a folder is planned as a folder. A missing or
    // dangling path, or one that is neither a folder nor a regular file, is reported as not found,
    // and the plan built so far is dropped with the exception.
    const fs::file_status status = fs::status(input, error);
    if (!error && fs::is_directory(status)) {
      plan_folder(input, output_folder, extension, plan);
    } else if (!error && fs::is_regular_file(status)) {
      plan_file(input, output_folder, extension, plan);
    } else {
      throw base::Error(
          base::tr("nicht gefunden: {}", "not found: {}", io::utf8_lossy(input.native())));
    }
  }
  return plan;
}

namespace {

std::string normalised_absolute(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  // If fs::absolute fails, the given path is normalised as it is.
  return (error ? path : absolute).lexically_normal().native();
}

}  // namespace

SourceSet::SourceSet(std::span<const PathPair> jobs) {
  for (const auto& [source, destination] : jobs) {
    std::string name = normalised_absolute(source);
    // A source that exists is known by (device, inode), which matches it through any link or
    // spelling; otherwise only its name can identify it.
    if (const std::optional<FileId> id = file_id(source)) {
      files_.emplace(id->device, id->inode);
    } else {
      missing_names_.insert(name);
    }
    // Every source's name is kept, whether the file existed or not.
    names_.insert(std::move(name));
  }
}

bool SourceSet::contains(const fs::path& path) const {
  const std::string name = normalised_absolute(path);
  if (const std::optional<FileId> id = file_id(path)) {
    // An existing path matches a source by identity, or by name when that source was missing at
    // construction and something has been created at its name since.
    return files_.contains({id->device, id->inode}) || missing_names_.contains(name);
  }
  // A path that does not exist can only match by its normalised absolute name.
  return names_.contains(name);
}

}  // namespace tessarine::engine
