// The setup the user chose, the sound settings in force, and the hold that
// serialises saving them to the setup file.
//
// `SetupStore` keeps the stored setup with the folders it resolved to under a
// reader-writer lock; `SettingsStore` the sound settings for new jobs under a
// lock of its own. Both locks are leaves: their methods copy in or out and
// call nothing else, except that `SetupStore::set_language` switches the
// process's message language inside its hold, so the language in use and the
// stored one always agree. Folders are resolved and files touched before or
// after these methods, never inside.
//
// `SaveGate` serialises every read-modify-save of the setup file (setup,
// language and sound-settings routes): a route holds its `SaveLock` for the
// whole of it and takes the other records' locks only inside that hold, one
// at a time. It also remembers that the file found at start was unreadable
// (see setup_file.h). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/settings.h"

namespace tessarine::server {

// What the user chose in the setup tab, as stored in the setup file. Texts
// stay exactly as entered; they are trimmed, checked and resolved when used.
struct Setup {
  std::vector<std::string> libraries;          // music folders as entered
  std::string output;                          // target folder as entered
  std::optional<engine::Settings> klang;       // sound settings
  std::optional<std::string> archiv;           // archive folder as entered
  bool archiv_auto = false;                    // archive every finished result
  std::optional<std::string> sprache;          // "en" means English
  bool operator==(const Setup&) const = default;
};

// The stored setup with the folders it resolved to (canonical paths). The
// three resolved fields always belong to `setup`: they are computed together
// and the whole record is replaced at once.
struct SetupState {
  Setup setup;
  std::vector<std::filesystem::path> music_folders;   // in `libraries` order, duplicates kept
  std::optional<std::filesystem::path> output_folder;  // absent: not set or not reachable
  std::optional<std::filesystem::path> archive_folder;
};

// The archive and whether every finished result goes there, read together.
struct ArchiveChoice {
  std::optional<std::filesystem::path> archive;
  bool automatic = false;
};

class SetupStore {
 public:
  SetupState get() const;
  Setup setup() const;
  std::vector<std::filesystem::path> music_folders() const;
  std::optional<std::filesystem::path> output_folder() const;
  std::optional<std::filesystem::path> archive_folder() const;
  ArchiveChoice archive_choice() const;
  std::optional<std::string> language() const;

  // Replaces the whole record.
  void replace(SetupState next);
  // Changes the record in place (start-up and tests); `change` must not take
  // another lock.
  void update(const std::function<void(SetupState&)>& change);
  // Stores `code` ("de" or "en") as the setup's language, switches the
  // message language with it, and returns the stored setup.
  Setup set_language(const std::string& code);

 private:
  mutable std::shared_mutex mutex_;
  SetupState state_;  // guarded by mutex_
};

class SettingsStore {
 public:
  engine::Settings get() const;
  void set(const engine::Settings& settings);

 private:
  mutable std::mutex mutex_;
  engine::Settings settings_;  // guarded by mutex_
};

// Proof that the caller holds the save hold (`SaveGate::hold`).
using SaveLock = std::unique_lock<std::mutex>;

class SaveGate {
 public:
  // Waits for and takes the save hold.
  SaveLock hold();
  // True when `lock` is this gate's hold, taken.
  bool is_held(const SaveLock& lock) const;
  // The setup file found at start could not be read as a setup: the first
  // save keeps it beside the new one.
  void mark_unreadable();
  bool unreadable(const SaveLock& held) const;
  void clear_unreadable(const SaveLock& held);

 private:
  std::mutex mutex_;
  bool unreadable_ = false;  // guarded by mutex_
};

}  // namespace tessarine::server
