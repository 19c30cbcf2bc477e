/*
 * Holds the jobs, a change counter and the shared log under one mutex. Every change to the list
 * bumps `changes_`, and `kept_text` compares it with the cached queue text, rebuilding only after
 * a change. The worker sleeps in `take_next` on `signal_`, which `add`, `push_back` and `wake`
 * notify. `kept_text` takes `text_mutex_` before the queue mutex and builds text from a copy after
 * releasing the latter.
 */
#include "server/state/job_queue.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/path_order.h"
#include "server/state/jobs.h"
#include "server/state/log.h"
#include "server/state/queue_text.h"

namespace tessarine::server {

namespace {

// The destinations that hold a new job back: those of the "wartet" and
// "laeuft" jobs hold back any job, those of the "vorhanden" jobs another
// "vorhanden" one (a result that is gone may be queued again).
struct HeldDestinations {
  std::unordered_set<std::string> active;
  std::unordered_set<std::string> present;

  // Built from the queue once per `add`; `take` then records accepted jobs, so duplicates within
  // one batch are caught too.
  explicit HeldDestinations(const std::vector<Job>& queue) {
    for (const Job& job : queue) {
      if (is_active(job.state)) active.insert(destination_key(job.destination));
      if (job.state == JobState::Present) present.insert(destination_key(job.destination));
    }
  }

  // False when `state` for `key` is held back; else notes it as queued.
  bool take(const std::string& key, JobState state) {
    const bool is_present = state == JobState::Present;
    // Example: a running job for key K rejects any new job for K, while a present job for K
    // rejects only another present one, so a waiting job for K is accepted.
    if (active.contains(key) || (is_present && present.contains(key))) return false;
    (is_present ? present : active).insert(key);
    return true;
  }
};

Job* find_job(std::vector<Job>& queue, std::uint64_t id) {
  const auto it =
      std::find_if(queue.begin(), queue.end(), [id](const Job& job) { return job.id == id; });
  return it == queue.end() ? nullptr : &*it;
}

}  // namespace

// Each component is followed by a NUL byte, so differently split paths give different keys: a/bc
// becomes "a\0bc\0" and ab/c becomes "ab\0c\0".
std::string destination_key(const std::filesystem::path& destination) {
  std::string key;
  for (const std::string& part : engine::path_components(destination)) {
    key += part;
    key += '\0';
  }
  return key;
}

AddedJobs JobQueue::add(std::vector<Job> jobs, const std::vector<std::string>& keys) {
  AddedJobs count;
  const std::lock_guard lock(mutex_);
  HeldDestinations held(jobs_);
  jobs_.reserve(jobs_.size() + jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // `keys[i]` must belong to `jobs[i]`, so `keys` needs at least as many entries as `jobs`.
    if (!held.take(keys[i], jobs[i].state)) continue;
    jobs[i].id = next_id_.fetch_add(1);
    if (jobs[i].state == JobState::Present) ++count.present;
    jobs_.push_back(std::move(jobs[i]));
    ++count.added;
  }
  // Only an actual addition invalidates the kept text; the notify runs either way.
  if (count.added > 0) ++changes_;
  signal_.notify_all();
  return count;
}

void JobQueue::push_back(Job job) {
  const std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++changes_;
  signal_.notify_all();
}

bool JobQueue::cancel_or_remove(std::uint64_t id, std::atomic<bool>& cancel) {
  const std::lock_guard lock(mutex_);
  const bool running = std::any_of(jobs_.begin(), jobs_.end(), [id](const Job& job) {
    return job.id == id && job.state == JobState::Running;
  });
  // A running job stays in the list with only its cancel flag set, so the counter is left alone.
  if (running) {
    cancel.store(true, std::memory_order_relaxed);
  } else {
    remove_queued_job(jobs_, id);
    ++changes_;
  }
  return running;
}

std::vector<Job> JobQueue::clear_finished() {
  std::vector<Job> cleared;
  const std::lock_guard lock(mutex_);
  std::vector<Job> kept;
  // Room first, so that nothing can fail once jobs are being moved.
  kept.reserve(jobs_.size());
  cleared.reserve(jobs_.size());
  for (Job& job : jobs_) (is_active(job.state) ? kept : cleared).push_back(std::move(job));
  jobs_ = std::move(kept);
  if (!cleared.empty()) ++changes_;  // nothing cleared: the kept text still holds
  return cleared;
}

void JobQueue::remove(std::uint64_t id, std::string line) {
  const std::lock_guard lock(mutex_);
  // Logged under the queue lock; this is the one nesting of the log's leaf lock.
  log_.add(std::move(line));
  remove_queued_job(jobs_, id);
  ++changes_;
}

void JobQueue::update(std::uint64_t id, const JobChange& change) {
  const std::lock_guard lock(mutex_);
  Job* entry = find_job(jobs_, id);
  if (entry == nullptr) return;
  ++changes_;
  // The counter rises before `change` runs, so the text is rebuilt even when the change alters
  // nothing.
  if (std::optional<std::string> line = change(*entry)) log_.add(std::move(*line));
}

void JobQueue::wake() {
  // Taken so the wake-up cannot fall between the worker's look at the queue
  // (or at quiet mode) and its wait.
  const std::lock_guard lock(mutex_);
  signal_.notify_all();
}

std::optional<Job> JobQueue::take_next(const std::atomic<bool>& quiet, std::atomic<bool>& cancel,
                                       const std::stop_token& stop,
                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto first_waiting = [&] {
    // In quiet mode no job counts as waiting, so the worker sleeps until stopped or the limit
    // passes.
    if (quiet.load()) return jobs_.end();
    return std::find_if(jobs_.begin(), jobs_.end(),
                        [](const Job& job) { return job.state == JobState::Waiting; });
  };
  signal_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
    return stop.stop_requested() || first_waiting() != jobs_.end();
  });
  const auto waiting = first_waiting();
  if (stop.stop_requested() || waiting == jobs_.end()) return std::nullopt;
  Job job = *waiting;  // copied first: a failed copy leaves the job waiting
  job.state = JobState::Running;
  // Both the returned copy and the queue entry become running; clearing `cancel` keeps a cancel
  // aimed at an earlier job from reaching this one.
  waiting->state = JobState::Running;
  ++changes_;
  cancel.store(false, std::memory_order_relaxed);
  return job;
}

std::vector<Job> JobQueue::jobs() const {
  const std::lock_guard lock(mutex_);
  return jobs_;
}

QueueView JobQueue::kept_text(std::size_t log_lines) {
  QueueView view;
  // Serialises rebuilds: after one change, a second status request finds `kept_` already matching
  // the counter and shares it.
  const std::lock_guard text_lock(text_mutex_);
  std::uint64_t changes = 0;
  std::optional<std::vector<Job>> copy;
  {
    const std::lock_guard lock(mutex_);
    view.log = log_.newest(log_lines);
    changes = changes_;
    if (kept_ && kept_->changes == changes) {
      view.queue = kept_;
      return view;
    }
    copy.emplace(jobs_);
  }
  // Built after the queue mutex is released, so adds and updates are not blocked while the text is
  // formed.
  kept_ = make_queue_text(changes, *copy);
  view.queue = kept_;
  return view;
}

std::uint64_t JobQueue::changes() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

// Returns only after any current holder of the queue mutex has let it go.
void JobQueue::wait_for_lock() const { const std::lock_guard lock(mutex_); }

}  // namespace tessarine::server
