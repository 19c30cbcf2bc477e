#include "server/state/queue_text.h"

#include <algorithm>
#include <string>
#include <utility>

#include "server/state/jobs.h"
#include "server/state/text.h"

namespace tessarine::server {

// Byte for byte what json_text writes for the array of job_json values,
// written job by job (no JSON tree of the whole list is built).
std::shared_ptr<const QueueText> make_queue_text(std::uint64_t changes,
                                                 const std::vector<Job>& jobs) {
  std::string text = "[";
  for (const Job& job : jobs) {
    if (text.size() > 1) text += ',';
    text += json_text(job_json(job));
  }
  text += ']';
  const bool running = std::any_of(jobs.begin(), jobs.end(),
                                    [](const Job& job) { return job.state == JobState::Running; });
  return std::make_shared<const QueueText>(
      QueueText{changes, running, std::make_shared<const KeptText>(std::move(text))});
}

}  // namespace tessarine::server
