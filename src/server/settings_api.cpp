/*
 * Reads and stores the sound settings on an AppState guarded by explicit mutexes. Storing checks
 * the settings first. It then holds the save lock through the swap and through the write of a
 * setup copy taken under a shared lock, and a failed write is only logged.
 */
#include "server/settings_api.h"

#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "base/messages.h"
#include "server/log.h"
#include "server/settings_json.h"
#include "server/setup_file.h"

namespace tessarine::server {

nlohmann::json settings_reply(const AppState& state) {
  engine::Settings copy;
  {
    const std::lock_guard lock(state.settings_mutex);
    copy = state.settings;
  }
  return settings_to_json(copy);
}

nlohmann::json store_settings(AppState& state, const engine::Settings& settings) {
  // A refused record throws here, before any lock is taken, and changes nothing.
  engine::check_settings(settings);
  const SaveLock save(state.save_mutex);
  {
    const std::lock_guard lock(state.settings_mutex);
    state.settings = settings;
  }
  Setup stored;
  {
    const std::shared_lock lock(state.setup_mutex);
    stored = state.setup.setup;
  }
  try {
    save_setup(state, stored, save);
  } catch (const base::Error& error) {
    log_line(state, base::tr("Klang-Einstellungen nicht gespeichert: {}",
                             "Sound settings not saved: {}", error.short_text()));
  }
  return settings_to_json(settings);
}

}  // namespace tessarine::server
