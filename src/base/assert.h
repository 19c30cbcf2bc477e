// Internal assertions.
//
// A broken internal invariant (an impossible argument to a core function) is
// not a user error: it throws `InternalError` with a fixed English text. Only
// the top of a thread catches it (the programs' main functions, the pool's
// task wrapper rethrows it to the joining thread). The library never calls
// abort().
#pragma once

#include <stdexcept>
#include <string>

namespace tessarine::base {

class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void internal_error(const char* message);

// Throws InternalError(message) when `condition` is false.
inline void ensure(bool condition, const char* message) {
  if (!condition) internal_error(message);
}

}  // namespace tessarine::base
