// A test of free address space, for steps whose own allocations cannot fail
// gracefully (a library that aborts, a thread that cannot start).
//
// `can_map` maps `bytes` of private, writable, never touched memory and
// unmaps it at once: it is counted against the address-space limit
// (RLIMIT_AS) and the commit limit exactly like an allocation, but costs no
// physical memory. The answer holds for that moment only. Thread-safe.
#pragma once

#include <cstdint>

namespace tessarine::base {

// True when `bytes` (0 included) could be mapped just now.
bool can_map(std::uint64_t bytes);

}  // namespace tessarine::base
