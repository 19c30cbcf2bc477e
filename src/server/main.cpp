// tessarine-server: the home-network service with its browser page.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "server/log.h"
#include "server/startup.h"

int main(int argc, char** argv) {
  // A write to a connection the peer closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = tessarine::server::server_main(argc, argv);
  } catch (const std::exception& error) {
    // A broken invariant or exhausted memory during start-up.
    std::fprintf(stderr, "internal error: %s\n", error.what());
  }
  tessarine::server::flush_output(std::chrono::seconds(2));
  std::fflush(nullptr);
  // Detached request, scan and output threads may still run: end without
  // destroying the statics they use.
  std::_Exit(status);
}
