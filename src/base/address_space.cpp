/*
 * Probes free address space with a throwaway anonymous mapping, and reports whether RLIMIT_AS caps
 * the process.
 */
#include "base/address_space.h"

#include <sys/mman.h>
#include <sys/resource.h>

namespace tessarine::base {

bool can_map(std::uint64_t bytes) {
  // A zero-length mmap fails with EINVAL, so zero is answered without mapping.
  if (bytes == 0) return true;
  void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, bytes);
  return true;
}

bool address_space_limited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace tessarine::base
