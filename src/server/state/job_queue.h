// The job queue: the records of queued tracks and the one list of them that
// the routes, the status reply and the job worker share.
//
// `JobQueue` owns the list, its lock, the condition variable the worker waits
// on and the id counter. Every method takes the lock for the time of a copy
// or a small change; nothing slow (file system, conversion, JSON) runs under
// it. Methods that record an outcome take the outcome's log line and append
// it to the server log while the queue lock is still held, so that a status
// reply never shows a state without its line. The log is handed in at
// construction and its lock is a leaf (log.h): the order queue → log is the
// only nesting and holds by construction. Callbacks handed to `update` get
// the job only; they must not take another lock.
//
// Every method that may change the list counts the change in the same hold
// of the lock, so the text kept for the status reply (`kept_text`,
// queue_text.h) knows when it is stale. Its own lock is taken before the
// queue lock and by nothing else. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/settings.h"

namespace tessarine::server {

class ServerLog;

// The state of a queued job; the order matters ("active" means before Done).
// The page's words for them come from `job_state_word` (jobs.h) only.
enum class JobState { Waiting, Running, Done, Failed, Present };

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
  JobState state = JobState::Waiting;
};

// How many jobs `JobQueue::add` appended, and how many of them as "vorhanden".
struct AddedJobs {
  std::uint64_t added = 0;
  std::uint64_t present = 0;
};

struct QueueText;

// The queue's kept text with the newest log lines, read in one hold of the
// queue lock.
struct QueueView {
  std::shared_ptr<const QueueText> queue;  // never null
  std::vector<std::string> log;
};

// Changes one job; returns the log line for the change, if any.
using JobChange = std::function<std::optional<std::string>(Job& job)>;

class JobQueue {
 public:
  explicit JobQueue(ServerLog& log) : log_(log) {}
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends, in order, each of `jobs` whose destination (`keys[i]`, see
  // `destination_key`) no "wartet" or "laeuft" job holds, nor, for a
  // "vorhanden" job, another "vorhanden" one; numbers them with fresh ids
  // and wakes the worker.
  AddedJobs add(std::vector<Job> jobs, const std::vector<std::string>& keys);
  // Appends `job` as it is (its id included) and wakes the worker.
  void push_back(Job job);
  // Sets `cancel` when job `id` is "laeuft" and gives true; else removes
  // every job `id` and gives false.
  bool cancel_or_remove(std::uint64_t id, std::atomic<bool>& cancel);
  // Removes the jobs that are no longer active, keeping the others' order,
  // and hands them back, so that the caller frees them after the lock.
  std::vector<Job> clear_finished();
  // Removes every job `id` after appending `line` to the log.
  void remove(std::uint64_t id, std::string line);
  // Applies `change` to job `id` when it is queued and logs its line.
  void update(std::uint64_t id, const JobChange& change);
  // Wakes the worker (quiet mode changed, or a stop was asked).
  void wake();

  // Waits, at most `limit`, until `stop` is requested or, unless `quiet` is
  // set, a job waits; then marks the first waiting job "laeuft", clears
  // `cancel` (a cancel from now on is meant for it) and returns a copy.
  std::optional<Job> take_next(const std::atomic<bool>& quiet, std::atomic<bool>& cancel,
                               const std::stop_token& stop, std::chrono::milliseconds limit);

  std::vector<Job> jobs() const;
  // The queue as its kept text (queue_text.h) and the newest `log_lines`
  // lines of the log, read in one hold of the queue lock. The text is taken
  // as kept when no change came since it was made; else the list is copied
  // under the queue lock and its text made after that lock is released,
  // holding the text lock, so that other readers wait for that one text.
  // Throws what allocating throws; the kept text then stays as it was.
  QueueView kept_text(std::size_t log_lines);
  // How many changes the list has seen; a text made at this count is up to
  // date while it stays the same.
  std::uint64_t changes() const;
  // The id the next added job gets.
  std::uint64_t next_id() const { return next_id_.load(); }
  // A fresh id, for jobs built outside (benchmarks).
  std::uint64_t take_id() { return next_id_.fetch_add(1); }
  // Takes and releases the lock: how long a caller waits for it (benchmarks).
  void wait_for_lock() const;

 private:
  ServerLog& log_;
  mutable std::mutex mutex_;
  std::condition_variable signal_;   // used with mutex_
  std::vector<Job> jobs_;            // in the order added; guarded by mutex_
  std::uint64_t changes_ = 0;        // changes of jobs_; guarded by mutex_
  std::mutex text_mutex_;            // taken before mutex_, by kept_text only
  std::shared_ptr<const QueueText> kept_;  // guarded by text_mutex_; null until read
  std::atomic<std::uint64_t> next_id_{1};
};

// A text that two paths share exactly when they are equal component by
// component (engine::same_path): the components joined by NUL, which no
// component holds.
std::string destination_key(const std::filesystem::path& destination);

}  // namespace tessarine::server
