// Folder server/state: the records that every thread shares, each a class
// that owns its lock (job queue with its kept text, server log, setup,
// settings, copy status, remaining time, destination claims, cover cache,
// library index), the job records, the text forms of the replies, and
// `AppState` that holds them. It includes only from server/http.
//
// The one record of tessarine-server that all its threads share.
//
// `AppState` is created once during start-up and handed to every thread as a
// `std::shared_ptr<AppState>` (the main thread, each request thread, the job
// worker, the library scan threads, the copy thread); it lives until the
// process ends and is never replaced as a whole. It holds no lock of its own:
// each shared record is a class that owns its lock and takes it in its
// methods, so no caller touches a mutex.
//
// Lock order, by construction: the only nesting is inside the job queue,
// whose text lock is taken before its queue lock, and which appends to the
// server log while it holds its queue lock (job_queue.h); the log's lock is a
// leaf. Every other record (setup, settings, copy status, remaining
// time, cover cache, library index) is a leaf. The save hold (`saves`) is
// taken before any of them, by the routes that save the setup file, and
// their locks are taken only inside it, one at a time.
// The flags are atomics read and written without a lock; `progress` is the
// running job's (base/progress.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "engine/settings.h"
#include "server/http/allowed_hosts.h"
#include "server/state/copy_status.h"
#include "server/state/cover_cache.h"
#include "server/state/destination_claims.h"
#include "server/state/eta.h"
#include "server/state/job_queue.h"
#include "server/state/library_index.h"
#include "server/state/log.h"
#include "server/state/setup_store.h"

namespace tessarine::server {

struct AppState {
  // Log lines go to the memory log and to `printer` (standard output in the
  // server; nothing by default).
  explicit AppState(LinePrinter printer = {}) : log(std::move(printer)) {}

  std::filesystem::path config_path;  // the setup file
  std::string host;                   // name shown at the top of the page
  AllowedHosts allowed_hosts;         // names a request's Host may carry; set at start

  SetupStore setup;
  SettingsStore settings;  // current sound settings for new jobs
  CopyStatus copy;
  ServerLog log;
  JobQueue queue{log};
  base::Progress progress;  // of the running job
  EtaTracker eta;
  CoverCache covers;
  LibraryIndex library;

  std::atomic<bool> can_quit{false};  // nothing sets it on this platform
  std::atomic<bool> quiet{false};

  SaveGate saves;  // serialises every read-modify-save of the setup file
  DestinationClaims claims;  // the destinations copies are writing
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
