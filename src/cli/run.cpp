#include "cli/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/folder.h"
#include "base/folder_walk.h"
#include "base/messages.h"
#include "base/pool.h"
#include "base/progress.h"
#include "base/thread_start.h"
#include "base/unique_fd.h"
#include "cli/interrupt.h"
#include "cli/progress_line.h"
#include "engine/convert.h"
#include "engine/convert_steps.h"
#include "engine/input_plan.h"
#include "engine/memory_plan.h"
#include "engine/settings.h"
#include "io/source_file.h"
#include "io/utf8.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;

// Prints to standard output and flushes, so that lines reach a pipe or a log
// file in step with the progress line (which flushes on every draw).
template <class... T>
void print_out(fmt::format_string<T...> format, T&&... args) {
  fmt::print(stdout, format, std::forward<T>(args)...);
  std::fflush(stdout);
}

template <class... T>
void print_err(fmt::format_string<T...> format, T&&... args) {
  std::fflush(stdout);
  fmt::print(stderr, format, std::forward<T>(args)...);
  std::fflush(stderr);
}

std::string shown(const fs::path& path) { return io::utf8_lossy(path.string()); }

// Destination exists (anything: file, folder, …). A failed query counts as
// missing, so the track is converted (or the extra copied).
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw base::Error(ec.message());
  return path;
}

// The body of the progress thread. The line is only a display: when drawing
// it runs out of memory the thread ends quietly (nothing ends the process);
// any other failure is handed to the main thread after the join.
void progress_thread(const base::Progress& progress, const TrackEnd& track_end,
                     std::exception_ptr& failure) {
  try {
    progress_loop(progress, track_end, terminal_progress_io());
  } catch (const std::bad_alloc&) {
  } catch (...) {
    failure = std::current_exception();
  }
}

// Runs one conversion with the progress thread beside it; the thread is joined
// before this returns, whatever the conversion did. Where the address space
// has no room for the thread beside the track, or the system refuses it,
// the track is converted without the line rather than the run ended
// (base/thread_start.h). The record is the run's own
// (cli/interrupt.h): Ctrl-C cancels the conversion through it, also before
// the conversion's first test, so the engine keeps a cancel it finds set.
engine::TrackResult convert_with_progress(const fs::path& source, const fs::path& destination,
                                          const fs::path& output_root,
                                          const engine::Settings& settings) {
  if (!begin_track()) throw base::Cancelled();
  base::Progress& progress = run_progress();
  TrackEnd track_end;
  std::exception_ptr thread_failure;
  std::thread thread = base::start_thread([&progress, &track_end, &thread_failure] {
    progress_thread(progress, track_end, thread_failure);
  });
  std::exception_ptr outcome_error;
  std::optional<engine::TrackResult> result;
  try {
    // Below the output folder the user named, folders and the part file are
    // made by descriptor: a link planted there by another user (in /tmp or
    // /dev/shm) fails the track instead of steering the write.
    result = engine::convert_track(
        engine::TrackJob{.source = source,
                         .destination = destination,
                         .settings = settings,
                         .progress = progress,
                         .log = print_log_line,
                         .cancel_at_start = engine::CancelAtStart::Keep,
                         .destination_root = output_root,
                         .destination_links = base::LinksOnTheWay::FollowOwn});
  } catch (...) {
    outcome_error = std::current_exception();
  }
  track_end.set();
  if (thread.joinable()) thread.join();
  if (outcome_error) std::rethrow_exception(outcome_error);
  if (thread_failure) std::rethrow_exception(thread_failure);
  return *result;
}

// One job: the numbered line, the skip test, the conversion and its line.
// Returns false when the track failed.
bool run_job(std::size_t number, std::size_t count, const engine::PathPair& job,
             const engine::SourceSet& sources, const fs::path& output_root,
             const engine::Settings& settings, ExistingAction existing) {
  const auto& [source, destination] = job;
  print_out("\n[{}/{}] {}\n", number, count, shown(source));
  if (exists_following_links(destination) && existing == ExistingAction::Skip) {
    print_out("  übersprungen, existiert schon: {}\n", shown(destination));
    return true;
  }
  try {
    // A conversion that would replace a source of this run is refused.
    engine::check_not_a_source(source, destination, sources);
  } catch (const base::Error& error) {
    print_err("  FEHLER: {}\n", error.short_text());
    return false;
  }
  try {
    const engine::TrackResult result =
        convert_with_progress(source, destination, output_root, settings);
    print_out("  fertig in {:.1f} s ({:.1f} s Musik, {} Hz, {:+.2f} dB) → {}\n", result.elapsed,
              result.seconds, result.rate, result.gain_db, shown(destination));
    return true;
  } catch (const base::Error& error) {
    print_err("  FEHLER: {}\n", error.short_text());
    return false;
  }
}

// Copies `source` to `destination` below `output_root`, into a folder that
// exists, reached by descriptor as the conversions reach it (base/folder.h:
// only the user's own links followed), written under a temporary name of its
// own and renamed only where nothing lies under the destination's name
// (never through it), with the source's permission bits. False when it was
// not copied; a failure leaves nothing behind.
bool copy_extra(const fs::path& source, const fs::path& destination, const fs::path& output_root) {
  const fs::path relative = destination.parent_path().lexically_relative(output_root);
  if (relative.empty() || *relative.begin() == "..") return false;
  const base::Folder folder =
      base::Folder::open(output_root)
          .descend(relative, base::MissingFolders::Fail, base::LinksOnTheWay::FollowOwn);
  const std::string name = destination.filename();
  if (folder.entry_status(name)) return false;
  const base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (in.get() < 0 || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::error_code error;
  std::optional<base::LockedFile> copy = base::LockedFile::create(
      folder, base::temporary_copy_name(name), error, status.st_mode & 0666);
  if (!copy) return false;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (base::write_all(copy->fd(), buffer.data(), static_cast<std::size_t>(got)) != 0) {
      return false;
    }
  }
  return copy->rename_to(name, error, base::LockedFile::Existing::Keep) ==
         base::LockedFile::Renamed::Done;
}

// Extras are copied only where nothing exists yet, into folders that exist,
// and never onto a source of the run; a failed copy is passed over without a
// word.
void copy_extras(const std::vector<engine::PathPair>& extras, const engine::SourceSet& sources,
                 const fs::path& output_root) {
  for (const auto& [source, destination] : extras) {
    if (exists_following_links(destination) || sources.contains(destination)) continue;
    try {
      copy_extra(source, destination, output_root);
    } catch (const base::Error&) {
      // A folder missing or a link refused on the way: not copied.
    }
  }
}

}  // namespace

std::optional<std::string> read_language(const fs::path& path) {
  const std::optional<std::string> text = io::read_small_file(path, kSetupFileMaxBytes);
  if (!text || !io::is_valid_utf8(*text)) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("sprache");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

fs::path setup_file_beside(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return {};
  return folder / kSetupFileName;
}

void print_log_line(std::string line) { print_out("  {}\n", line); }

std::string memory_summary(std::size_t jobs, std::uint64_t total_bytes,
                           std::uint64_t available_bytes) {
  const double total_gb = static_cast<double>(total_bytes) / 1e9;
  const double available_gb = static_cast<double>(available_bytes) / 1e9;
  return base::tr("{} Titel, RAM {:.0f} GB, davon frei {:.1f} GB",
                  "{} tracks, RAM {:.0f} GB, free {:.1f} GB", jobs, total_gb, available_gb);
}

void cli_main(const Args& args) {
  const engine::Settings settings = settings_from_args(args);
  engine::check_settings(settings);  // before the language: its messages are German
  engine::check_level_finite(engine::parse_gain(settings.gain));

  const fs::path setup_file = setup_file_beside(executable_path());
  base::set_english(read_language(setup_file) == std::optional<std::string>("en"));
  // What a run that was killed left in the temporary folders.
  if (const std::uint64_t removed = engine::remove_leftover_intermediates(); removed > 0) {
    print_out("{}\n", engine::leftover_intermediates_note(removed));
  }

  const engine::OutputPlan plan = engine::plan_outputs(args.inputs, args.output, settings);
  for (const std::string& note : engine::plan_notes(plan)) print_out("{}\n", note);
  if (plan.jobs.empty()) {
    throw base::Error(base::tr("keine Audiodateien gefunden", "no audio files found"));
  }
  const engine::MemInfo memory = engine::read_meminfo();
  print_out("{}\n", memory_summary(plan.jobs.size(), memory.total_bytes, memory.available_bytes));

  const engine::SourceSet sources(plan.jobs);
  std::size_t failed = 0;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    if (interrupting_signal() != 0) break;
    if (!run_job(i + 1, plan.jobs.size(), plan.jobs[i], sources, args.output, settings,
                 args.existing)) {
      ++failed;
    }
  }
  // Stopped by Ctrl-C or SIGTERM: nothing more is done.
  if (interrupting_signal() != 0) throw base::Cancelled();
  copy_extras(plan.extras, sources, args.output);
  if (failed > 0) {
    throw base::Error(base::tr("{} Titel fehlgeschlagen", "{} tracks failed", failed));
  }
}

int run_program(int argc, const char* const* argv) {
  const base::cmdline::ParseOutcome parsed =
      base::cmdline::parse(cli_command(), base::cmdline::arguments_of(argc, argv));
  if (const std::optional<int> status = base::cmdline::print_unless_parsed(parsed)) return *status;
  const Args args = args_from_parsed(parsed.args);
  try {
    install_interrupt_handlers();
    // The input walk holds a descriptor a folder level (base/folder_walk.h).
    base::raise_open_file_limit();
    // The worker threads start now, while memory is plenty (base/pool.h).
    base::start_pool();
    cli_main(args);
    return 0;
  } catch (const base::Error& error) {
    print_err("Error: {}\n", error.long_text());
    if (const int signal = interrupting_signal(); signal != 0) end_by_signal(signal);
    return 1;
  } catch (const std::exception& error) {
    // Broken invariants and failures outside any track (a thread that cannot
    // be started, memory exhausted outside a conversion).
    print_err("internal error: {}\n", error.what());
    return kInternalFailureStatus;
  }
}

}  // namespace tessarine::cli
