/*
 * Prints each line on standard output first, then appends it under the log lock and trims the list
 * to the newest kLogLinesKept.
 */
#include "server/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace tessarine::server {

void log_line(AppState& state, std::string line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
  const std::lock_guard lock(state.log_mutex);
  state.log.push_back(std::move(line));
  while (state.log.size() > kLogLinesKept) state.log.pop_front();
}

}  // namespace tessarine::server
