// Threads that a conversion starts for work of its own beside the pool, and
// what happens where the system has no room for one.
//
// `start_thread` starts `body` on a new std::thread only where the address
// space holds the thread and room for the work beside it
// (`kThreadAddressSpace`, as the pool counts its workers; base/pool.h): under
// an address-space limit a thread's stack would otherwise take what the
// track itself needs next. When that room is missing, the storage kept for
// reuse (base/large_array.h) is given back first and the room looked for
// once more. Where there is no room, or the system refuses the thread
// (std::system_error, std::bad_alloc for its state), the result is a thread
// that is not joinable and `body` has not run: the caller does that work
// itself (on its own thread, later, or with the threads it has), so that a
// track whose memory fits never fails for a thread around it.
//
// Thread-safe; `body` is copied into the thread.
#pragma once

#include <new>
#include <system_error>
#include <thread>

#include "base/address_space.h"
#include "base/large_array.h"

namespace tessarine::base {

template <class Body>
std::thread start_thread(const Body& body) {
  const bool room =
      can_map(kThreadAddressSpace) || (release_kept_storage() > 0 && can_map(kThreadAddressSpace));
  if (!room) return {};
  try {
    return std::thread(body);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

}  // namespace tessarine::base
