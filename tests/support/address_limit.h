// Test helper for child processes that run under an address-space limit:
// what the process has mapped now (VmSize), and a limit of that plus some
// room. The limit stays for the rest of the process, so only children (a
// death test's) set it.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace tessarine::test {

// The address space this process has mapped just now, in bytes (0 when
// /proc/self/status cannot be read).
inline rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Limits the address space (RLIMIT_AS, soft and hard) to what is mapped now
// plus `room` bytes; false when the limit cannot be set.
inline bool limit_address_space(rlim_t room) {
  const rlim_t mapped = mapped_bytes();
  if (mapped == 0) return false;
  const rlimit limit{mapped + room, mapped + room};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace tessarine::test
