#include "server/status.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/progress.h"
#include "server/disk_space.h"
#include "server/eta.h"
#include "server/jobs.h"
#include "server/page.h"
#include "server/text.h"

namespace tessarine::server {

using nlohmann::json;

namespace {

struct ProgressSample {
  std::string stage;
  std::optional<double> fraction;
  std::optional<double> eta;
};

// Reads the running stage and records it in the remaining-time history.
ProgressSample sample_progress(AppState& state) {
  ProgressSample sample;
  sample.stage = base::stage_text(state.progress);
  const std::uint64_t total = state.progress.total.load(std::memory_order_relaxed);
  const std::uint64_t done = state.progress.done.load(std::memory_order_relaxed);
  sample.fraction = stage_fraction(done, total);
  const std::lock_guard lock(state.eta_mutex);
  sample.eta = update_eta(state.eta, sample.stage, sample.fraction, state.quiet.load(),
                          SteadyClock::now());
  return sample;
}

struct SetupFacts {
  std::optional<std::filesystem::path> output;
  bool has_music = false;
  bool has_archive = false;
  bool lang_set = false;
};

SetupFacts setup_facts(const AppState& state) {
  const std::shared_lock lock(state.setup_mutex);
  return {state.setup.output_folder, !state.setup.music_folders.empty(),
          state.setup.archive_folder.has_value(), state.setup.setup.sprache.has_value()};
}

json optional_number(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json copy_json(const AppState& state) {
  const std::lock_guard lock(state.copy_mutex);
  if (!state.copy) return nullptr;
  return json{{"done", state.copy->done},
              {"state", state.copy->state},
              {"text", state.copy->text},
              {"total", state.copy->total}};
}

std::vector<std::string> newest_log_lines(const AppState& state) {
  const std::lock_guard lock(state.log_mutex);
  const std::size_t kept = std::min(state.log.size(), kStatusLogLines);
  return {state.log.end() - static_cast<std::ptrdiff_t>(kept), state.log.end()};
}

// What the reply shows of the queue and the log, copied under one hold of
// the queue lock (the worker records an outcome and logs it in one hold).
// Its implicit moves are noexcept; the check reads throwing calls into
// nlohmann::json's noexcept move.
struct QueueView {  // NOLINT(bugprone-exception-escape)
  bool running = false;
  std::vector<Job> jobs;
  json copy;
  std::vector<std::string> log;
};

QueueView queue_view(AppState& state) {
  QueueView view;
  const std::lock_guard lock(state.queue_mutex);
  view.running = std::any_of(state.queue.begin(), state.queue.end(),
                             [](const Job& job) { return job.state == JobState::Laeuft; });
  view.jobs = state.queue;
  view.copy = copy_json(state);
  view.log = newest_log_lines(state);
  return view;
}

}  // namespace

json status_reply(AppState& state) {
  const ProgressSample sample = sample_progress(state);
  const SetupFacts setup = setup_facts(state);
  json reply = {
      {"archiv", setup.has_archive},
      {"can_quit", state.can_quit.load()},
      {"disk", disk_usage_json(setup.output ? folder_space(*setup.output) : std::nullopt)},
      {"host", state.host},
      {"lang", base::english() ? "en" : "de"},
      {"lang_set", setup.lang_set},
      {"output", setup.output ? shown(*setup.output) : std::string()},
      {"setup_needed", !setup.output || !setup.has_music},
      {"ui", page_fingerprint()},
  };
  // Copied under the lock, turned into JSON after it: the lock is held only
  // for the copies.
  QueueView view = queue_view(state);
  reply["current"] = view.running ? json{{"eta", optional_number(sample.eta)},
                                         {"fraction", optional_number(sample.fraction)},
                                         {"stage", sample.stage}}
                                  : json(nullptr);
  json queue = json::array();
  for (const Job& job : view.jobs) queue.push_back(job_json(job));
  reply["queue"] = std::move(queue);
  reply["quiet"] = state.quiet.load();
  reply["kopie"] = std::move(view.copy);
  reply["log"] = std::move(view.log);
  return reply;
}

}  // namespace tessarine::server
