// The library index and its scan: every folder down to seven levels below
// each music folder, searchable by name.
#pragma once

#include "server/app_state.h"

namespace tessarine::server {

// Starts a new scan of the music folders on a thread of its own and returns
// at once; an older scan still running stops at its next folder.
void start_library_scan(const SharedState& state);

}  // namespace tessarine::server
