// Test helper: a fresh shared server state, as the server starts without a
// setup file (German, the start-up sound defaults, no folders), whose setup
// file lies where the test says.
#pragma once

#include <filesystem>
#include <memory>

#include "server/setup/settings_json.h"
#include "server/state/app_state.h"

namespace tessarine::test {

inline server::SharedState fresh_state(const std::filesystem::path& config_path) {
  auto state = std::make_shared<server::AppState>();
  state->config_path = config_path;
  state->settings.set(server::server_default_settings());
  state->host = "test-host";
  return state;
}

}  // namespace tessarine::test
