/*
 * Holds the setup and the sound settings behind their locks. Every reader copies the value out
 * under a shared hold, so readers run together, while replace, update and set_language take the
 * hold exclusively. SaveGate hands out its mutex as a SaveLock. Its unreadable flag is read and
 * cleared only under that lock, which callers pass in as proof.
 */
#include "server/state/setup_store.h"

#include <utility>

#include "base/assert.h"
#include "base/messages.h"

namespace tessarine::server {

namespace fs = std::filesystem;

SetupState SetupStore::get() const {
  const std::shared_lock lock(mutex_);
  return state_;
}

Setup SetupStore::setup() const {
  const std::shared_lock lock(mutex_);
  return state_.setup;
}

std::vector<fs::path> SetupStore::music_folders() const {
  const std::shared_lock lock(mutex_);
  return state_.music_folders;
}

std::optional<fs::path> SetupStore::output_folder() const {
  const std::shared_lock lock(mutex_);
  return state_.output_folder;
}

std::optional<fs::path> SetupStore::archive_folder() const {
  const std::shared_lock lock(mutex_);
  return state_.archive_folder;
}

ArchiveChoice SetupStore::archive_choice() const {
  const std::shared_lock lock(mutex_);
  // Both fields come from one hold, so a replace in between cannot pair one setup's archive with
  // another's flag.
  return {state_.archive_folder, state_.setup.archiv_auto};
}

std::optional<std::string> SetupStore::language() const {
  const std::shared_lock lock(mutex_);
  return state_.setup.sprache;
}

void SetupStore::replace(SetupState next) {
  const std::unique_lock lock(mutex_);
  state_ = std::move(next);
}

void SetupStore::update(const std::function<void(SetupState&)>& change) {
  const std::unique_lock lock(mutex_);
  // The change runs under the exclusive hold, so every reader waits until it returns.
  change(state_);
}

Setup SetupStore::set_language(const std::string& code) {
  const std::unique_lock lock(mutex_);
  // Any code other than "en" turns English off.
  base::set_english(code == "en");
  state_.setup.sprache = code;
  return state_.setup;
}

engine::Settings SettingsStore::get() const {
  const std::lock_guard lock(mutex_);
  return settings_;
}

void SettingsStore::set(const engine::Settings& settings) {
  const std::lock_guard lock(mutex_);
  settings_ = settings;
}

SaveLock SaveGate::hold() { return SaveLock(mutex_); }

// Comparing the mutex address rejects a lock from another gate, and owns_lock rejects one that has
// been released.
bool SaveGate::is_held(const SaveLock& lock) const {
  return lock.owns_lock() && lock.mutex() == &mutex_;
}

// This takes the mutex itself, so it must be called without the save hold; std::mutex cannot be
// locked twice by one thread.
void SaveGate::mark_unreadable() {
  const std::lock_guard lock(mutex_);
  unreadable_ = true;
}

bool SaveGate::unreadable(const SaveLock& held) const {
  // The flag is read under the caller's hold instead of a lock of its own, so the hold is checked
  // first.
  base::ensure(is_held(held), "save lock held");
  return unreadable_;
}

void SaveGate::clear_unreadable(const SaveLock& held) {
  base::ensure(is_held(held), "save lock held");
  unreadable_ = false;
}

}  // namespace tessarine::server
