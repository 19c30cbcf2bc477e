/*
 * Reads and stores the sound settings through the state's own guarded holders. Storing checks
 * first, puts the settings in force under the save hold and writes the setup; a failed write is
 * only logged, so the reply still carries the new settings.
 */
#include "server/setup/settings_api.h"

#include "base/error.h"
#include "base/messages.h"
#include "server/setup/settings_json.h"
#include "server/setup/setup_file.h"
#include "server/state/log.h"

namespace tessarine::server {

nlohmann::json settings_reply(const AppState& state) {
  return settings_to_json(state.settings.get());
}

nlohmann::json store_settings(AppState& state, const engine::Settings& settings) {
  engine::check_settings(settings);
  const SaveLock save = state.saves.hold();
  state.settings.set(settings);
  try {
    save_setup(state, state.setup.setup(), save);
  } catch (const base::Error& error) {
    log_line(state, base::tr("Klang-Einstellungen nicht gespeichert: {}",
                             "Sound settings not saved: {}", error.short_text()));
  }
  return settings_to_json(settings);
}

}  // namespace tessarine::server
