#include "server/library.h"

namespace tessarine::server {

// Placeholder until the scan exists: the index stays empty and not ready.
void start_library_scan(const SharedState&) {}

}  // namespace tessarine::server
