#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tessarine::cli {
namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// The first signal received (0: none). Written by the handler only.
std::atomic<int> received_signal{0};

// The record of the track being converted; its cancel flag is what the
// handler sets. Made before main, never destroyed while a handler may run.
base::Progress track_progress;

void restore_default(int signal) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
}

extern "C" void on_interrupt(int signal) {
  int none = 0;
  if (!received_signal.compare_exchange_strong(none, signal)) {
    // The second signal: the signal is blocked while its handler runs, so
    // the raised one ends the process as soon as the handler returns.
    restore_default(signal);
    ::raise(signal);
    return;
  }
  // After the number, so that begin_track never clears a flag set here
  // without seeing the number.
  track_progress.cancel.store(true);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  // Neither handler interrupts the other.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

base::Progress& run_progress() { return track_progress; }

int interrupting_signal() { return received_signal.load(); }

bool begin_track() {
  base::set_stage(track_progress, "", 0);
  track_progress.pause.store(false);
  track_progress.cancel.store(false);
  if (received_signal.load() == 0) return true;
  track_progress.cancel.store(true);
  return false;
}

void end_by_signal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  restore_default(signal);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace tessarine::cli
