// The one record of tessarine-server that all its threads share.
//
// `AppState` is created once during start-up and handed to every thread as a
// `std::shared_ptr<AppState>` (the main thread, each request thread, the job
// worker, the library scan threads, the copy thread); it lives until the
// process ends and is never replaced as a whole. Each shared record has its
// own lock, declared beside it; handlers change the contents under that lock.
//
// Lock order (nothing else nests):
//   - the status reply takes the lock of `queue_text` and inside it
//     `queue_mutex`, which it holds while it takes, one after the other and
//     each released before the next, `copy_mutex` and last `log_mutex` (its
//     setup figures and the free-space query come before, holding no lock);
//     nothing else takes the lock of `queue_text`;
//   - the job worker may call `log_line` (which takes `log_mutex`) while it
//     holds `queue_mutex`; the enqueue route reads track facts and file
//     status before it takes `queue_mutex`; the copy thread writes its lines after releasing
//     `copy_mutex`, and a copy's source is measured before that lock is taken,
//     so a status poll never waits for a file system inside it;
//   - `log_mutex`, `setup_mutex`, `settings_mutex`, `eta_mutex`, the cover
//     cache's and the library index's locks are leaves: nothing is taken while
//     one of them is held.
// `save_mutex` serialises the read-modify-save of the setup file (setup,
// language and sound-settings routes); it is taken before any of the above
// and never while one of them is held.
// The flags and `next_id` are atomics read and written without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "engine/settings.h"
#include "server/allowed_hosts.h"
#include "server/cover_cache.h"
#include "server/library_index.h"
#include "server/queue_text.h"

namespace tessarine::server {

// What the user chose in the setup tab, as stored in the setup file. Texts
// stay exactly as entered; they are trimmed, checked and resolved when used.
struct Setup {
  std::vector<std::string> libraries;          // music folders as entered
  std::string output;                          // target folder as entered
  std::optional<engine::Settings> klang;       // sound settings
  std::optional<std::string> archiv;           // archive folder as entered
  bool archiv_auto = false;                    // archive every finished result
  std::optional<std::string> sprache;          // "en" means English
  bool operator==(const Setup&) const = default;
};

// The stored setup with the folders it resolved to (canonical paths). The
// three resolved fields always belong to `setup`: they are computed together
// and the whole record is replaced at once.
struct SetupState {
  Setup setup;
  std::vector<std::filesystem::path> music_folders;   // in `libraries` order, duplicates kept
  std::optional<std::filesystem::path> output_folder;  // absent: not set or not reachable
  std::optional<std::filesystem::path> archive_folder;
};

// The state of a queued job; the order matters ("active" means before Fertig).
enum class JobState { Wartet, Laeuft, Fertig, Fehler, Vorhanden };

// One queue entry.
struct Job {
  std::filesystem::path source;       // canonical source track
  std::filesystem::path destination;  // result file
  std::filesystem::path output_folder;  // the output folder the destination lies below
  std::string path;                   // the source as display text
  std::string title;
  std::string artist;
  std::string album;
  std::string target;   // the target label of `settings`, in the language of queueing
  std::string message;  // last outcome text
  engine::Settings settings;  // copy taken when queued; the worker converts with it
  std::uint64_t id = 0;       // unique for the run, from 1
  double seconds = 0.0;       // track length from its facts; 0 when unknown
  double elapsed = 0.0;       // conversion time; 0 until converted
  JobState state = JobState::Wartet;
};

// The job list, in the order added, guarded by `AppState::queue_mutex`.
// Reading is open (it reads as a `const std::vector<Job>&`); every change
// goes through `change()` or `push_back`, which count it, so what is made
// from the list and kept (the status reply's queue text, queue_text.h) knows
// when it is stale. The reference `change()` returns is for changes within
// the current hold of the queue lock only.
class JobList {
 public:
  const std::vector<Job>& jobs() const { return jobs_; }
  operator const std::vector<Job>&() const { return jobs_; }
  std::vector<Job>::const_iterator begin() const { return jobs_.begin(); }
  std::vector<Job>::const_iterator end() const { return jobs_.end(); }
  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }

  std::vector<Job>& change() {
    ++changes_;
    return jobs_;
  }
  void push_back(Job job) { change().push_back(std::move(job)); }
  void reserve(std::size_t count) { jobs_.reserve(count); }  // changes no job

  // How many changes the list has seen; a kept text made at this count is
  // up to date while it stays the same.
  std::uint64_t changes() const { return changes_; }

 private:
  std::vector<Job> jobs_;
  std::uint64_t changes_ = 0;
};

// Progress fractions seen by recent status requests, for the remaining time.
struct EtaHistory {
  std::string stage;  // the stage text the samples belong to
  std::deque<std::pair<std::chrono::steady_clock::time_point, double>> samples;  // oldest first
};

// The background copy between output folder and archive (one at a time).
struct CopyState {
  std::string text;          // the label while running, the final line at the end
  std::string state;         // "laeuft", "fertig" or "fehler"
  std::uint64_t done = 0;    // bytes copied so far (skipped files included)
  std::uint64_t total = 0;   // size of the source when the copy started
};

struct AppState {
  std::filesystem::path config_path;  // the setup file
  std::string host;                   // name shown at the top of the page
  AllowedHosts allowed_hosts;         // names a request's Host may carry; set at start

  mutable std::shared_mutex setup_mutex;
  SetupState setup;

  mutable std::mutex copy_mutex;
  std::optional<CopyState> copy;  // absent until the first copy starts

  mutable std::mutex settings_mutex;
  engine::Settings settings;  // current sound settings for new jobs

  mutable std::mutex queue_mutex;
  JobList queue;                          // in the order added
  std::condition_variable queue_signal;   // used with queue_mutex
  std::atomic<std::uint64_t> next_id{1};  // taken by fetch-and-add
  QueueTextCache queue_text;              // the status reply's text of `queue`

  base::Progress progress;  // of the running job

  mutable std::mutex eta_mutex;
  EtaHistory eta;

  mutable std::mutex log_mutex;
  std::deque<std::string> log;  // newest 200 lines, oldest first

  CoverCache covers;
  LibraryIndex library;

  std::atomic<bool> can_quit{false};  // nothing sets it on this platform
  std::atomic<bool> quiet{false};

  // Serialises every read-modify-save of the setup file (see above).
  std::mutex save_mutex;
  // The setup file found at start could not be read as a setup: the first
  // save keeps it beside the new one. Guarded by `save_mutex`.
  bool setup_file_unreadable = false;
};

using SharedState = std::shared_ptr<AppState>;

// The resolved folders, copied under the setup read lock (released before
// returning). `setup_output` and `setup_archive` throw the errors of
// `no_target_error` and `no_archive_error` when the folder is absent.
std::vector<std::filesystem::path> setup_libraries(const AppState& state);
std::filesystem::path setup_output(const AppState& state);
std::filesystem::path setup_archive(const AppState& state);
std::optional<std::filesystem::path> try_setup_output(const AppState& state);
std::optional<std::filesystem::path> try_setup_archive(const AppState& state);

// "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)" and
// "kein Archiv …", in the language in force.
base::Error no_target_error();
base::Error no_archive_error();

}  // namespace tessarine::server
