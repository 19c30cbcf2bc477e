// Ctrl-C and SIGTERM during a run of tessarine-cli.
//
// `install_interrupt_handlers` (once, at the start of a run) turns SIGINT and
// SIGTERM into a request to stop: the first one sets the cancel flag of the
// run's progress record (`run_progress`), so that the running conversion
// stops at its next test and cleans up after itself as for any cancel (its
// part file, a stage-1 folder on disk), and the run converts no further
// track; the program then reports the interruption and ends through the same
// signal (`end_by_signal`), so that a shell or a script sees a run stopped by
// Ctrl-C as such (status 130 in a shell) and stops a loop over files too. A
// second signal ends the process at once, as the signal does by default; what
// it leaves behind (a stage-1 folder) is removed by the next start of either
// program.
//
// Async-signal safety: the handler only stores to lock-free atomics (the
// signal's number, then the cancel flag) and, for a second signal, restores
// the default disposition and raises the signal again (both
// async-signal-safe). The progress record lives for the whole process, so the
// handler never reaches a record that is gone; the run resets it for each
// track (`begin_track`).
//
// Thread safety: the handler may run on any thread; `begin_track` and
// `end_by_signal` belong to the run's main thread.
#pragma once

#include "base/progress.h"

namespace tessarine::cli {

// Installs the handlers for SIGINT and SIGTERM (SA_RESTART: an interrupted
// read or write goes on). Idempotent.
void install_interrupt_handlers();

// The progress record of the track being converted, one for the process.
base::Progress& run_progress();

// The first of SIGINT and SIGTERM received, or 0.
int interrupting_signal();

// Resets `run_progress()` for the next track (empty stage text, counters 0,
// pause and cancel off). False, with the cancel flag left set, when a signal
// has come: the run must convert nothing more. A signal that comes after the
// reset sets the cancel flag, which the conversion honours at its first test.
bool begin_track();

// Ends the process through `signal` with its default disposition (after the
// run has reported it). Falls back to exit status 128 + signal.
[[noreturn]] void end_by_signal(int signal);

}  // namespace tessarine::cli
