// Bounded walks of folder trees by descriptor, and the one rule for the
// names that the walks deciding or following where conversions write pass
// over.
//
// A walk starts at a folder held open (level 0) and goes down one folder at a
// time with openat relative to its parent's descriptor. A level of the walk
// keeps its descriptor, its name in its parent, its identity and a link to
// its parent level, never its path: a path (`WalkLevel::path`) is built only
// for a message or for a caller that needs one, so the memory of a walk grows
// by a few dozen bytes a level, not with the square of the depth. The walk is
// iterative: the call stack does not grow with the depth either.
//
// Bounds and guards:
//   - depth: a folder deeper than `WalkOptions::max_depth` levels below the
//     root is not entered (reported as `PassedOver::TooDeep`;
//     `too_deep_error` gives the message);
//   - identity: a walk enters each folder (st_dev, st_ino) at most once. A
//     folder reached again is passed over and reported, as `OnPath` when it
//     is one of the folders the walk is inside (a link loop) and as `Entered`
//     when the walk went through it on another way before (two links to one
//     folder, a ladder of links, a bind mount). So the work of a walk is
//     bounded by the number of folders and entries on disk, whatever links
//     there are;
//   - links: `WalkLinks::Stay` (the default) never follows a symbolic link:
//     folders are opened with O_NOFOLLOW and an entry's status is the
//     entry's own; `WalkLinks::Follow` enters links to folders, for walks of
//     the user's own music;
//   - stop: `WalkOptions::stop`, asked before each folder is entered and
//     every kStopCheckEntries entries, ends the walk early (a request whose
//     client has gone).
//
// Order: the entries of a folder are visited first (the visitor says which
// folders to enter), then the folders chosen are entered one after another,
// depth first: all sub-folders of a folder are known before the first of
// them is walked.
//
// Failures: the walk itself throws only std::bad_alloc; what it cannot open
// or list is reported to the visitor, which decides (pass over, or throw
// base::Error to end the walk; descriptors are closed on the way out).
// Thread safety: a walk belongs to the thread that runs it; the visitor is
// called on that thread. Descriptors are opened with O_CLOEXEC.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/folder.h"
#include "base/unique_fd.h"

namespace tessarine::base {

// The one rule for the names that the input plan does not plan, that copies
// do not copy and in which the start-up sweep does not look for leftovers:
// hidden names, beginning with "." (a name that is not valid UTF-8 is never
// hidden). The input plan decides where conversions write, and the sweep and
// the copies must reach every folder a conversion can write into, so all
// three pass over the same names. (Listings, browsing and the index skip more,
// server/library/entry_rules.h `is_skipped_name`.)
bool is_hidden_name(std::string_view name);

// Levels below its root that a walk enters unless told otherwise. Deeper than
// any collection (a path of PATH_MAX bytes holds at most 2 048 levels), and
// each level holds one descriptor, so a walk stays within the descriptor
// limit that both programs raise at start (`raise_open_file_limit`).
inline constexpr std::size_t kMaxWalkDepth = 16384;

// Entries between two calls of `WalkOptions::stop` within one folder.
inline constexpr std::size_t kStopCheckEntries = 1024;

enum class WalkLinks { Stay, Follow };
enum class WalkOrder { Listing, ByName };  // ByName: byte order of the names

struct WalkOptions {
  WalkLinks links = WalkLinks::Stay;
  WalkOrder order = WalkOrder::Listing;
  // The deepest level entered; the root is level 0.
  std::size_t max_depth = kMaxWalkDepth;
  // True ends the walk (`walk_folder` gives WalkEnd::Stopped).
  std::function<bool()> stop = {};
};

// Why a folder that the visitor asked to enter was not entered.
enum class PassedOver {
  OnPath,   // one of the folders the walk is inside: a link loop
  Entered,  // entered before on another way
  TooDeep,  // below `max_depth`
};

class FolderWalk;  // one walk's state (folder_walk.cpp)

// One folder that the walk is inside. Lives from `WalkVisitor::enter` to the
// end of `WalkVisitor::leave`.
class WalkLevel {
 public:
  int fd() const { return fd_.get(); }
  // The name in the parent folder; the empty name for the root.
  const std::string& name() const { return name_; }
  const WalkLevel* parent() const { return parent_; }
  std::size_t depth() const { return depth_; }
  FileId id() const { return id_; }

  // The root's path joined with the names down to this folder; built anew at
  // each call (its cost grows with the depth): for messages.
  std::filesystem::path path() const;
  // A second descriptor of this folder as a base::Folder (with its path), to
  // create, rename or remove files in it.
  Folder folder() const;

 private:
  friend class FolderWalk;
  UniqueFd fd_;
  std::string name_;
  const WalkLevel* parent_ = nullptr;
  std::size_t depth_ = 0;
  FileId id_;
  const std::filesystem::path* root_path_ = nullptr;
};

// What the folder listing reports about an entry's type, before any status
// is read.
enum class ListedType { Folder, Link, File, Other, Unknown };

// One entry of a folder that the walk is in.
class WalkEntry {
 public:
  const WalkLevel& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  ListedType listed_type() const { return type_; }

  // The status read at the first call: the entry's own with WalkLinks::Stay;
  // through links with WalkLinks::Follow (the link's own status when it
  // leads nowhere). Null when it cannot be read (removed meanwhile).
  const struct ::stat* status() const;
  // A folder, or with WalkLinks::Follow a link to one. Reads the status
  // only when the listing does not tell.
  bool is_folder() const;
  // Whether the folder this entry names (its status's identity) was entered
  // by the walk already: nothing when not, or not a folder.
  std::optional<PassedOver> seen() const;
  // The folder's path joined with the name (see WalkLevel::path).
  std::filesystem::path path() const;

 private:
  friend class FolderWalk;
  WalkEntry(const WalkLevel& folder, const std::string& name, ListedType type,
            const FolderWalk& walk)
      : folder_(folder), name_(name), type_(type), walk_(walk) {}
  const WalkLevel& folder_;
  const std::string& name_;
  ListedType type_;
  const FolderWalk& walk_;
  mutable std::optional<struct ::stat> status_;
  mutable bool status_read_ = false;
};

// What to do with an entry: `Enter` walks into it when it is a folder
// (`WalkEntry::is_folder`); anything else is passed by.
enum class Step { Enter, Pass };

// The callbacks of a walk. Every one may throw to end the walk.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A folder has been entered (the root first), before its entries.
  virtual void enter(const WalkLevel& /*folder*/) {}
  // Each entry of an entered folder ("." and ".." left out).
  virtual Step visit(const WalkEntry& entry) = 0;
  // After an entered folder and everything below it, its descriptor still
  // open (the root last).
  virtual void leave(const WalkLevel& /*folder*/) {}
  // A folder that `visit` asked to enter and that the walk passed over.
  virtual void passed_over(const WalkEntry& /*entry*/, PassedOver /*why*/) {}
  // A folder that `visit` asked to enter could not be opened: the system's
  // errno (ELOOP or ENOTDIR: it is no folder now, e.g. swapped for a link).
  // Passed over unless the visitor throws.
  virtual void open_failed(const WalkEntry& /*entry*/, int /*error_number*/) {}
  // An entered folder could not be listed (whole or in part; the entries
  // read before the failure are visited first). Passed over unless the
  // visitor throws.
  virtual void list_failed(const WalkLevel& /*folder*/, int /*error_number*/) {}
};

enum class WalkEnd { Finished, Stopped };

// Walks the tree below `root` (a second descriptor of it is level 0). After
// a stop, `leave` is not called for the folders the walk was still inside.
WalkEnd walk_folder(const Folder& root, const WalkOptions& options, WalkVisitor& visitor);

// "Ordner zu tief verschachtelt (mehr als {} Ebenen): {}" / "folder nested
// too deeply (more than {} levels): {}" with the path.
Error too_deep_error(const std::filesystem::path& folder, std::size_t max_depth);

// The note on a folder a walk passed over, with its path: "Ordnerschleife
// übersprungen: {}" / "folder loop skipped: {}" (OnPath), "Ordner schon auf
// anderem Weg durchlaufen, übersprungen: {}" / "folder already walked on
// another way, skipped: {}" (Entered), or the text of `too_deep_error`.
std::string passed_over_note(PassedOver why, const std::filesystem::path& folder,
                             std::size_t max_depth = kMaxWalkDepth);

// Raises the process's soft limit of open descriptors to its hard limit
// (no privilege needed): a soft limit of 1024, usual on many systems, would
// end a walk a thousand levels down and let slow clients fill the server's
// descriptor table long before its connection cap. Called once at start,
// before any thread; failures leave the limit as it was.
void raise_open_file_limit();

}  // namespace tessarine::base
