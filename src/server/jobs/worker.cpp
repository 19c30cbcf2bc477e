#include "server/jobs/worker.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/folder.h"
#include "base/messages.h"
#include "engine/input_plan.h"
#include "io/tags.h"
#include "server/library/copy.h"
#include "server/library/entry_rules.h"
#include "server/library/file_read.h"
#include "server/library/guard.h"
#include "server/state/jobs.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// The first bytes of a DSF file: the "DSD " chunk (28 bytes) and the "fmt "
// chunk up to and including its sampling frequency.
constexpr std::size_t kDsfHeadBytes = 60;
constexpr std::size_t kFmtChunkAt = 28;
constexpr std::size_t kDsfRateAt = 56;

// A pause after a failure outside any job, so that a lasting one (exhausted
// memory) does not spin the thread.
constexpr std::chrono::milliseconds kRetryPause{100};

struct CancelledJob {};
using Outcome = std::variant<engine::TrackResult, CancelledJob, base::Error>;

// Runs `work`; the failure it ended with, as the job's error. Nothing that
// `work` throws passes: an internal error or exhausted memory is this job's
// failure, not the worker's end.
template <class Work>
std::optional<base::Error> failure_of(Work&& work) {
  try {
    work();
    return std::nullopt;
  } catch (const base::Error& error) {
    return error;  // a Cancelled stays cancelled (its kind travels with the copy)
  } catch (const std::bad_alloc&) {
    return base::Error(base::tr("nicht genug Arbeitsspeicher", "not enough memory"));
  } catch (const std::exception& error) {
    return base::Error(base::tr("interner Fehler: {}", "internal error: {}", error.what()));
  } catch (...) {
    return base::Error(base::tr("interner Fehler", "internal error"));
  }
}

// The output folder a job writes below: the one it was queued for.
fs::path output_root(const AppState& state, const Job& job) {
  if (!job.output_folder.empty()) return job.output_folder;
  return try_setup_output(state).value_or(fs::path());
}

// The destination's path below the job's output folder; nothing when it does
// not lie below it.
std::optional<fs::path> relative_destination(const AppState& state, const Job& job) {
  const fs::path root = output_root(state, job);
  if (root.empty()) return std::nullopt;
  std::optional<fs::path> relative = path_below(job.destination, root);
  if (!relative || relative->empty()) return std::nullopt;
  return relative;
}

// The destination's place in the archive; nothing without an archive or for
// a destination outside the output folder.
std::optional<CopyDestination> archive_place(const AppState& state, const Job& job,
                                             const std::optional<fs::path>& archive) {
  std::optional<fs::path> relative = relative_destination(state, job);
  if (!archive || !relative) return std::nullopt;
  return CopyDestination{*archive, std::move(*relative)};
}

// An archived result of the rate the job would write, reached without
// following a link, or nothing (every failed check is silent: the job is
// converted).
std::optional<CopySource> reusable_archive_copy(const AppState& state, const Job& job) {
  const std::optional<CopyDestination> place =
      archive_place(state, job, state.setup.archive_folder());
  if (!place) return std::nullopt;
  const CopySource archived{place->root, place->relative};
  if (!is_regular_below(archived)) return std::nullopt;
  std::uint32_t source_rate_hz = 0;
  try {
    source_rate_hz = io::read_track_info(job.source).rate;
  } catch (const base::Error&) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> expected = expected_result_rate(job.settings, source_rate_hz);
  if (!expected || archived_result_rate(archived.path()) != expected) return std::nullopt;
  return archived;
}

// The pictures and booklets beside a result (`result`, below the output
// folder), in listing order, into the archived result's folder (left alone
// where unchanged); a link among them is left out and reported. The first
// failure ends the step.
void archive_extras(const CopySource& result, const CopyDestination& archived,
                    const CopyOptions& options, std::uint64_t& counter, CopyReport& report) {
  const fs::path folder = result.relative.parent_path();
  std::optional<base::Folder> listed;
  std::vector<std::string> names;
  try {
    listed = base::Folder::open(result.root).descend(folder, base::MissingFolders::Fail);
    names = listed->names();
  } catch (const base::Error&) {
    return;  // a folder that cannot be listed has no entries
  }
  for (const std::string& name : names) {
    if (!engine::has_extension(name, engine::kExtraExtensions)) continue;
    const std::optional<struct ::stat> status = listed->entry_status(name);
    if (status && S_ISLNK(status->st_mode)) {
      report.left_out.push_back(LeftOut{name, LeftOutKind::Link});
      continue;
    }
    const CopyReport copied =
        copy_tree(CopySource{result.root, folder / name},
                  CopyDestination{archived.root, archived.relative.parent_path() / name}, counter,
                  ignore_progress, options);
    report.skipped_files += copied.skipped_files;
    report.left_out.insert(report.left_out.end(), copied.left_out.begin(), copied.left_out.end());
  }
}

enum class Archiving { NotCancelled, Cancelled };

// Automatic archiving of a converted result: the fresh result always
// replaces the archived one. Its failure is logged and does not change the
// job's outcome; a cancel stops it (its temporary file removed).
Archiving archive_result(AppState& state, const Job& job) {
  const ArchiveChoice folders = state.setup.archive_choice();
  if (!folders.automatic) return Archiving::NotCancelled;
  const std::optional<CopyDestination> archived = archive_place(state, job, folders.archive);
  if (!archived) return Archiving::NotCancelled;
  const CopySource result{output_root(state, job), archived->relative};
  std::uint64_t counter = 0;
  CopyReport report;
  const std::optional<base::Error> failure = failure_of([&] {
    report = copy_tree(result, *archived, counter, ignore_progress,
                       {UnchangedFiles::Replace, &state.progress.cancel, &state.claims});
    archive_extras(result, *archived, {UnchangedFiles::Skip, &state.progress.cancel, &state.claims},
                   counter, report);
  });
  if (failure && failure->is_cancelled()) {
    log_line(state, base::tr("  Archiv: Kopieren abgebrochen", "  Archive: copy cancelled"));
    return Archiving::Cancelled;
  }
  if (failure) {
    log_line(state, base::tr("  Archiv: Kopieren fehlgeschlagen: {}", "  Archive: copy failed: {}",
                             failure->short_text()));
    return Archiving::NotCancelled;
  }
  for (const std::string& note : copy_notes(report)) {
    log_line(state, base::tr("  Archiv: {}", "  Archive: {}", note));
  }
  log_line(state, base::tr("  ins Archiv kopiert → {}", "  copied to the archive → {}",
                           shown(archived->path())));
  return Archiving::NotCancelled;
}

void record_cancelled(AppState& state, const Job& job) {
  // The part file is the engine's: a cancelled conversion removes its own,
  // and only its own (another conversion may hold one under the same name).
  state.queue.remove(job.id,
                     base::tr("  abgebrochen: {}", "  cancelled: {}", shown(job.source)));
}

void record_copy_back(AppState& state, const Job& job, const CopySource& archived,
                      const std::optional<base::Error>& failure) {
  state.queue.update(job.id, [&](Job& entry) -> std::optional<std::string> {
    if (failure) {
      entry.state = JobState::Failed;
      entry.message = failure->short_text();
      return base::tr("  FEHLER beim Kopieren aus dem Archiv: {}",
                      "  ERROR copying from the archive: {}", failure->short_text());
    }
    entry.state = JobState::Done;
    entry.message = base::tr("aus dem Archiv kopiert, nicht neu gerechnet",
                             "copied from the archive, not computed again");
    return base::tr("  aus dem Archiv kopiert: {}", "  copied from the archive: {}",
                    shown(archived.path()));
  });
}

void record_outcome(AppState& state, const Job& job, const Outcome& outcome) {
  if (std::holds_alternative<CancelledJob>(outcome)) return record_cancelled(state, job);
  // Asked before the lock: a status query may wait on a slow disk.
  const bool destination_present = is_present(job.destination);
  state.queue.update(job.id, [&](Job& entry) -> std::optional<std::string> {
    if (const auto* result = std::get_if<engine::TrackResult>(&outcome)) {
      entry.state = JobState::Done;
      entry.seconds = result->seconds;
      entry.elapsed = result->elapsed;
      // German in both languages.
      entry.message =
          fmt::format("{:.0f} s gerechnet · {:+.1f} dB", result->elapsed, result->gain_db);
      return base::tr("  fertig in {:.1f} s → {}", "  done in {:.1f} s → {}", result->elapsed,
                      shown(job.destination));
    }
    const base::Error& error = std::get<base::Error>(outcome);
    if (destination_present) {
      entry.state = JobState::Present;
      entry.message = error.outermost();
      return std::nullopt;
    }
    entry.state = JobState::Failed;
    entry.message = error.short_text();
    return base::tr("  FEHLER: {}", "  ERROR: {}", error.short_text());
  });
}

Outcome converted(AppState& state, const Job& job, const JobConverter& convert) {
  const engine::LogSink sink = [&state](const std::string& line) { log_line(state, "  " + line); };
  std::optional<engine::TrackResult> result;
  const std::optional<base::Error> failure = failure_of([&] {
    result = convert(job.source, job.destination, output_root(state, job), job.settings,
                     state.progress, sink);
  });
  if (!failure) return *result;
  if (failure->is_cancelled()) return CancelledJob{};
  return *failure;
}

// Copies an archived result back instead of converting; a cancel stops the
// copy and removes the job.
void copy_back(AppState& state, const Job& job, const CopySource& archived) {
  std::uint64_t counter = 0;
  const std::optional<base::Error> failure = failure_of([&] {
    const std::optional<fs::path> relative = relative_destination(state, job);
    if (!relative) throw base::Error(base::tr("kein Ziel", "no target"));
    copy_tree(archived, CopyDestination{output_root(state, job), *relative}, counter,
              ignore_progress, {UnchangedFiles::Skip, &state.progress.cancel, &state.claims});
  });
  if (failure && failure->is_cancelled()) return record_cancelled(state, job);
  record_copy_back(state, job, archived, failure);
}

void run_job_steps(AppState& state, const Job& job, const JobConverter& convert) {
  log_line(state, fmt::format("▶ {}", shown(job.source)));
  if (!is_present(job.destination)) {
    if (const std::optional<CopySource> archived = reusable_archive_copy(state, job)) {
      if (state.progress.cancelled()) return record_cancelled(state, job);
      return copy_back(state, job, *archived);
    }
  }
  if (state.progress.cancelled()) return record_cancelled(state, job);
  const Outcome outcome =
      is_present(job.destination)
          ? Outcome(base::Error(base::tr("existiert schon", "already exists")))
          : converted(state, job, convert);
  if (std::holds_alternative<engine::TrackResult>(outcome) &&
      archive_result(state, job) == Archiving::Cancelled) {
    return record_cancelled(state, job);
  }
  record_outcome(state, job, outcome);
}

// The job failed outside the conversion (memory ran out around it): it must
// not stay "laeuft" for ever.
void record_stray_failure(AppState& state, const Job& job, const base::Error& error) {
  state.queue.update(job.id, [&](Job& entry) -> std::optional<std::string> {
    if (entry.state != JobState::Running) return std::nullopt;
    entry.state = JobState::Failed;
    entry.message = error.short_text();
    return base::tr("  FEHLER: {}", "  ERROR: {}", error.short_text());
  });
}

}  // namespace

engine::TrackResult convert_job(const fs::path& source, const fs::path& destination,
                                const fs::path& destination_root, const engine::Settings& settings,
                                base::Progress& progress, const engine::LogSink& log) {
  return engine::convert_track(engine::TrackJob{.source = source,
                                                .destination = destination,
                                                .settings = settings,
                                                .progress = progress,
                                                .log = log,
                                                .cancel_at_start = engine::CancelAtStart::Keep,
                                                .destination_root = destination_root});
}

std::optional<Job> take_next_job(AppState& state, const std::stop_token& stop) {
  return state.queue.take_next(state.quiet, state.progress.cancel, stop, kWorkerWait);
}

void run_job(AppState& state, const Job& job, const JobConverter& convert) {
  const std::optional<base::Error> failure =
      failure_of([&] { run_job_steps(state, job, convert); });
  if (!failure) return;
  try {
    record_stray_failure(state, job, *failure);
  } catch (...) {
    // Out of memory even for that: the next job may still fit.
  }
}

void run_worker(AppState& state, const JobConverter& convert, const std::stop_token& stop) {
  const std::stop_callback wake(stop, [&state] { state.queue.wake(); });
  bool worked = false;
  while (!stop.stop_requested()) {
    try {
      if (const std::optional<Job> job = take_next_job(state, stop)) {
        run_job(state, *job, convert);
        worked = true;
      } else if (worked) {
        // The queue ran empty: what the jobs and the polls freed goes back to
        // the system instead of staying in the allocator's arenas (startup.h).
        ::malloc_trim(0);
        worked = false;
      }
    } catch (...) {
      // Thread top: copying a job ran out of memory; it stays waiting.
      std::this_thread::sleep_for(kRetryPause);
    }
  }
}

void start_worker(const SharedState& state) {
  std::thread([state] { run_worker(*state, convert_job); }).detach();
}

std::optional<std::uint32_t> expected_result_rate(const engine::Settings& settings,
                                                  std::uint32_t source_rate_hz) {
  try {
    if (settings.format != engine::Format::Dsf) {
      return engine::parse_target_rate(settings.target, source_rate_hz, settings.family);
    }
    // The engine writes the 44.1 kHz family's DSD rates unless 48 kHz is chosen.
    const engine::Family family =
        settings.family == engine::Family::Auto ? engine::Family::F44k1 : settings.family;
    const std::uint64_t rate =
        std::uint64_t{engine::family_base_rate(source_rate_hz, family)} * settings.dsd;
    if (rate > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(rate);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> archived_result_rate(const fs::path& file) {
  if (!is_regular(file)) return std::nullopt;
  if (!engine::has_extension(file, kDsfExtension)) {
    try {
      return io::read_track_info(file).rate;
    } catch (const base::Error&) {
      return std::nullopt;
    }
  }
  const std::optional<io::SourceFile> opened = open_regular_file(file);
  if (!opened) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> head = read_at(*opened, 0, kDsfHeadBytes);
  if (!head || head->size() < kDsfHeadBytes) return std::nullopt;
  const auto chunk_is = [&head](std::size_t at, std::string_view id) {
    return std::equal(id.begin(), id.end(), head->begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (!chunk_is(0, "DSD ") || !chunk_is(kFmtChunkAt, "fmt ")) return std::nullopt;
  return static_cast<std::uint32_t>(little_endian(*head, kDsfRateAt, 4));
}

}  // namespace tessarine::server
