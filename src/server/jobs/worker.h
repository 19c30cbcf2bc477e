// The job worker: the one thread of tessarine-server that converts.
//
// It takes the first "wartet" job while quiet mode is off (waiting on
// the queue's signal at most 2 s at a time otherwise), marks it "laeuft" and
// clears the cancel flag under the same hold of the queue lock, and then,
// without any lock:
//   1. logs "▶ {source}";
//   2. when the destination is missing and an archived result of the rate the
//      job would write lies at the destination's place in the archive, copies
//      it back instead of converting (`copy_tree`);
//   3. otherwise, when the destination is present now, ends the job
//      "vorhanden" with "existiert schon" / "already exists";
//   4. otherwise converts with the job's own settings, the shared `progress`
//      and a log sink that feeds the server log, and, with automatic
//      archiving on, copies the result (always replacing the archived one)
//      and the pictures and booklets beside it into the archive (the job
//      stays "laeuft" meanwhile).
// Below the output folder the job was queued for, and below the archive,
// nothing is reached through a symbolic link: the conversion's part file and
// every copy are made and read relative to folder descriptors (base/folder.h),
// and a link on the way fails the job or the copy with a message naming it.
// An archived result that is a link is not copied back (the track is
// converted), and a link among the pictures and booklets beside a result is
// left out of the archiving and named in its log line.
// The outcome is recorded under the queue lock in the job found again by its
// id: "fertig" (with seconds, elapsed and "{:.0f} s gerechnet · {:+.1f} dB"),
// "vorhanden" (failed, but the destination exists) or "fehler" (the whole
// error text, also logged). A cancelled job is removed from the queue with
// the line "  abgebrochen: {source}". When the queue runs empty after a job,
// the worker hands the memory that the allocator keeps free back to the
// system (malloc_trim), so a long queue leaves no lasting growth behind.
//
// Cancelling: the remove route sets `progress.cancel` while the job is
// "laeuft". The worker tests the flag before a copy-back and before it
// converts, and the conversion keeps a request made before it starts
// (engine::CancelAtStart::Keep), so a cancel is never lost while the worker
// still checks the destination or the archive. The copy back from the
// archive and the automatic archiving test it before every chunk: a cancel
// stops them (their temporary file removed) and removes the job as
// cancelled; a result already converted stays in the output folder. A
// cancelled conversion removes its own part file inside the engine, which
// only ever removes the file that conversion wrote: a part file that another
// conversion into the same place holds (a tessarine-cli run) is never
// touched.
//
// Failures never end the thread: an error, an internal error or exhausted
// memory in a conversion ends that job "fehler" with its text, and the worker
// goes on with the next job.
//
// Locks: the queue lock is held only to take a job and to record an outcome
// (log lines written then never block, log.h); the setup read lock only to
// copy the folders and `archiv_auto`; conversions, archive checks and copies
// run without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/progress.h"
#include "engine/convert.h"
#include "engine/settings.h"
#include "server/state/app_state.h"

namespace tessarine::server {

// Converts one job: source, destination, the output folder the destination
// lies below (nothing below it is reached through a link), the job's
// settings, the shared progress and the log sink. Returns the result or
// throws (base::Cancelled for a cancelled conversion). The server's is
// `convert_job`; tests hand in their own.
using JobConverter = std::function<engine::TrackResult(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const std::filesystem::path& destination_root, const engine::Settings& settings,
    base::Progress& progress, const engine::LogSink& log)>;

// engine::convert_track keeping a cancel request made before it starts, and
// writing below `destination_root` by descriptor only.
engine::TrackResult convert_job(const std::filesystem::path& source,
                                const std::filesystem::path& destination,
                                const std::filesystem::path& destination_root,
                                const engine::Settings& settings, base::Progress& progress,
                                const engine::LogSink& log);

// The longest wait for a job before the worker looks at the queue again.
inline constexpr std::chrono::seconds kWorkerWait{2};

// Takes the first waiting job when quiet mode is off: marks it "laeuft",
// clears the cancel flag and returns a copy. Otherwise waits on
// the queue (JobQueue::take_next) until a job can be taken, `stop` is requested or
// `kWorkerWait` has passed, and returns nothing unless a job could be taken.
std::optional<Job> take_next_job(AppState& state, const std::stop_token& stop = {});

// Runs one taken job to its recorded outcome (see above). Never throws.
void run_job(AppState& state, const Job& job, const JobConverter& convert);

// Takes and runs jobs until `stop` is requested (the server's never is).
void run_worker(AppState& state, const JobConverter& convert, const std::stop_token& stop = {});

// Starts the server's worker thread (detached, converting with
// `convert_job`); throws std::system_error when it cannot be started.
void start_worker(const SharedState& state);

// The rate of the result that a job with `settings` writes for a source of
// `source_rate_hz`, as the archive test predicts it: for DSF the base rate of
// the family (44.1 kHz for `Auto`, as the engine writes it) times `dsd`, else
// the target rate. Nothing when the settings give no rate for this source.
std::optional<std::uint32_t> expected_result_rate(const engine::Settings& settings,
                                                  std::uint32_t source_rate_hz);

// The rate that an archived result states: for a ".dsf" file the sampling
// frequency of its format chunk (32-bit little-endian at byte 56, with "DSD "
// at byte 0 and "fmt " at byte 28 of its first 60 bytes), else the rate of
// its track facts. Nothing when the file cannot be read that way.
std::optional<std::uint32_t> archived_result_rate(const std::filesystem::path& file);

}  // namespace tessarine::server
