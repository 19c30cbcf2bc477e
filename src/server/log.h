// The server log: notes, outcomes and failures of tessarine-server.
//
// `log_line` keeps the newest 200 lines in memory (for the page's log view)
// and prints each line on standard output. It never fails for the caller.
// Thread-safe; the log lock is a leaf (see app_state.h).
#pragma once

#include <string>

#include "server/app_state.h"

namespace tessarine::server {

inline constexpr std::size_t kLogLinesKept = 200;

void log_line(AppState& state, std::string line);

}  // namespace tessarine::server
