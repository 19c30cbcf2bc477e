#include "server/queue_text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.h"
#include "server/jobs.h"
#include "server/router.h"

namespace tessarine::server {

namespace {

// Byte for byte what json_text writes for the array of job_json values,
// written job by job (no JSON tree of the whole list is built).
std::shared_ptr<const QueueText> make_text(std::uint64_t changes, const std::vector<Job>& jobs) {
  std::string text = "[";
  for (const Job& job : jobs) {
    if (text.size() > 1) text += ',';
    text += json_text(job_json(job));
  }
  text += ']';
  const bool running = std::any_of(jobs.begin(), jobs.end(),
                                    [](const Job& job) { return job.state == JobState::Laeuft; });
  return std::make_shared<const QueueText>(
      QueueText{changes, running, std::make_shared<const KeptText>(std::move(text))});
}

}  // namespace

std::shared_ptr<const QueueText> QueueTextCache::read(
    std::mutex& queue_mutex, const JobList& queue, const std::function<void()>& under_queue_lock) {
  const std::lock_guard lock(mutex_);
  std::uint64_t changes = 0;
  std::optional<std::vector<Job>> copy;
  {
    const std::lock_guard queue_lock(queue_mutex);
    under_queue_lock();
    changes = queue.changes();
    if (kept_ && kept_->changes == changes) return kept_;
    copy.emplace(queue.jobs());
  }
  kept_ = make_text(changes, *copy);
  return kept_;
}

}  // namespace tessarine::server
