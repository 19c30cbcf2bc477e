#include "base/address_space.h"

#include <sys/mman.h>

namespace tessarine::base {

bool can_map(std::uint64_t bytes) {
  if (bytes == 0) return true;
  void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, bytes);
  return true;
}

}  // namespace tessarine::base
