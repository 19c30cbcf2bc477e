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

// Address space that one thread may take: its stack (8 MiB), and as much
// again as the malloc arena that glibc would reserve for a new thread (64
// MiB on 64-bit systems), as room for the work it takes on. A thread is only
// started where this much could be mapped (base/pool.h, base/thread_start.h).
inline constexpr std::uint64_t kThreadAddressSpace = std::uint64_t{8 + 64} << 20;

// True when `bytes` (0 included) could be mapped just now.
bool can_map(std::uint64_t bytes);

// True when the process runs under an address-space limit (RLIMIT_AS).
bool address_space_limited();

}  // namespace tessarine::base
