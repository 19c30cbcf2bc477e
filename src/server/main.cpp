// tessarine-server: the home-network service with its browser page.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "server/startup.h"
#include "server/state/log.h"

int main(int argc, char** argv) {
  // A write to a connection the peer closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: its thread may still write while the program ends.
  auto* const output =
      new tessarine::server::OutputBacklog(STDOUT_FILENO, tessarine::server::kOutputBacklogLines);
  int status = 1;
  try {
    status = tessarine::server::server_main(argc, argv, output->printer());
  } catch (const std::exception& error) {
    // A broken invariant or exhausted memory during start-up.
    std::fprintf(stderr, "internal error: %s\n", error.what());
  }
  output->flush(std::chrono::seconds(2));
  std::fflush(nullptr);
  // Detached request, scan and output threads may still run: end without
  // destroying the statics they use.
  std::_Exit(status);
}
