// The input plan: from the files and folders a user names to pairs of
// (source file, destination file) under an output folder.
//
// A folder input is rebuilt under the output folder with the folder's own name
// as the first component (/music/Album/CD1/01.flac → out/Album/CD1/01.dsf);
// a single file lands in out/<its folder's name>/ so that it meets the same
// place as when its folder is planned. Audio files get the format's extension;
// pictures and booklets ("extras") keep their names and are copied unchanged.
// The destination extension is the format's option value ("flac", "wav",
// "dsf"). Destinations are not checked for existence or collisions: callers
// decide.
//
// Paths are used as given (not made canonical) except where noted. Errors are
// base::Error; listing failures carry the operating system's message without
// added context. Functions keep no state and may run on any thread; they read
// the file system as it is at the call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/settings.h"

namespace tessarine::engine {

using PathPair = std::pair<std::filesystem::path, std::filesystem::path>;  // (source, destination)

struct OutputPlan {
  std::vector<PathPair> jobs;    // audio files to convert, in plan order
  std::vector<PathPair> extras;  // files to copy unchanged, in plan order
  // Folders passed over because they lead back to a folder on the walk's own
  // path (a link loop), as the walk met them; callers tell the user.
  std::vector<std::filesystem::path> looped_folders;
};

// Extensions (ASCII case-insensitive) of files found in folders that become jobs,
// and of those that are copied along.
inline constexpr std::array<std::string_view, 5> kPlanAudioExtensions{"flac", "wav", "aif", "aiff",
                                                                      "m4a"};
inline constexpr std::array<std::string_view, 4> kExtraExtensions{"jpg", "jpeg", "png", "pdf"};

// True for an entry name (a last path component) that is hidden: it begins
// with "." and is valid UTF-8 (base::is_hidden_name, the rule that the
// start-up sweep and the copies share with the plan).
bool is_hidden_name(const std::filesystem::path& name);

// True when the path's extension (the text after the last "." of its last
// component; none for a name without "." or whose only leading "." starts it,
// empty for a name ending in ".") equals one of `list`'s entries, ASCII letters
// compared without case. ".." and root paths have no extension; an extension
// that is not valid UTF-8 never matches.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> list);

// Appends the paths (folder joined with the entry names) of all non-hidden
// files below `folder`, at any depth, in listing order. Names that are valid
// UTF-8 and begin with "." are passed over, folders and files alike. Links are
// followed; an entry whose status cannot be read counts as a file. A folder
// that leads back to a folder on the current walk (a link loop) is not
// walked again: its path is appended to `loops` when given. Throws
// base::Error with the operating system's message at the first failure;
// paths appended before it stay in `list`.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list,
                   std::vector<std::filesystem::path>* loops = nullptr);

// The note on a folder loop that a walk passed over: "Ordnerschleife
// übersprungen: {}" / "folder loop skipped: {}" with the folder's path.
std::string looped_folder_note(const std::filesystem::path& folder);

// The folder that holds a source file: its parent, component-wise (so
// "a/b/x.flac" and "a/b/./x.flac" give "a/b"), or the current folder "." for a
// bare file name. The root itself has no folder (empty path).
std::filesystem::path source_folder(const std::filesystem::path& source);

// Plans the inputs in the user's order; only `settings.format` is read. Throws
// base::Error for the first bad input ("nicht gefunden: {}" / "not found: {}",
// "ungültiger Dateiname" / "invalid file name", or a listing error); no partial
// plan is returned.
//
// Within a folder, files are in path order (component by component, bytes);
// link loops are passed over and listed in `looped_folders`.
// The folder's name is taken from its lexically normalised absolute path, so
// "Album/.." or "/music/Album/" never lead outside the output folder; the
// root folder, and the current folder named "." (or "./"), contribute no name
// of their own, so the files of "." land where they land when named alone.
// The output folder, when it exists and lies inside an input folder, is left
// out of that folder's walk: the results of an earlier run are no sources.
OutputPlan plan_outputs(std::span<const std::filesystem::path> inputs,
                        const std::filesystem::path& output_folder, const Settings& settings);

// The source files of a plan's jobs, for the test that no conversion of the
// plan writes over one of them. A path is one of them when it names the same
// file on disk (links followed) or, where a file does not exist, the same
// lexically normalised absolute path. Reads the file system at construction
// and at each test; not thread-safe for concurrent modification.
class SourceSet {
 public:
  explicit SourceSet(std::span<const PathPair> jobs);
  bool contains(const std::filesystem::path& path) const;

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> files_;  // (device, inode)
  std::set<std::string> names_;          // every source's normalised absolute path
  std::set<std::string> missing_names_;  // those of sources that did not exist
};

}  // namespace tessarine::engine
