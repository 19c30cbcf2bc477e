/*
 * Out-of-line thrower that ensure calls when its condition fails.
 */
#include "base/assert.h"

namespace tessarine::base {

void internal_error(const char* message) { throw InternalError(message); }

}  // namespace tessarine::base
