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
#include "server/page.h"
#include "server/queue_text.h"
#include "server/router.h"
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

// What the reply shows of the queue and the log, read under one hold of the
// queue lock (the worker records an outcome and logs it in one hold); the
// queue as its kept text (queue_text.h), the rest copied.
// Its implicit moves are noexcept; the check reads throwing calls into
// nlohmann::json's noexcept move.
struct QueueView {  // NOLINT(bugprone-exception-escape)
  std::shared_ptr<const QueueText> queue;
  json copy;
  std::vector<std::string> log;
};

QueueView queue_view(AppState& state) {
  QueueView view;
  view.queue = state.queue_text.read(state.queue_mutex, state.queue, [&] {
    view.copy = copy_json(state);
    view.log = newest_log_lines(state);
  });
  return view;
}

}  // namespace

ComposedBody status_text(AppState& state) {
  const ProgressSample sample = sample_progress(state);
  const SetupFacts setup = setup_facts(state);
  QueueView view = queue_view(state);
  // The members before "queue" and those after it in byte order of the keys.
  const json before = {
      {"archiv", setup.has_archive},
      {"can_quit", state.can_quit.load()},
      {"current", view.queue->running ? json{{"eta", optional_number(sample.eta)},
                                             {"fraction", optional_number(sample.fraction)},
                                             {"stage", sample.stage}}
                                      : json(nullptr)},
      {"disk", disk_usage_json(setup.output ? folder_space(*setup.output) : std::nullopt)},
      {"host", state.host},
      {"kopie", std::move(view.copy)},
      {"lang", base::english() ? "en" : "de"},
      {"lang_set", setup.lang_set},
      {"log", std::move(view.log)},
      {"output", setup.output ? shown(*setup.output) : std::string()},
  };
  const json after = {
      {"quiet", state.quiet.load()},
      {"setup_needed", !setup.output || !setup.has_music},
      {"ui", page_fingerprint()},
  };
  // The compact text of the whole object: the members of `before`, the
  // queue, the members of `after`, as json_text would write them.
  std::string head = json_text(before);
  head.back() = ',';
  head += "\"queue\":";
  std::string tail = json_text(after);
  tail.front() = ',';
  ComposedBody body;
  body.text.reserve(head.size() + view.queue->json->text().size() + tail.size());
  body.append(head);
  body.append(view.queue->json);
  body.append(tail);
  return body;
}

json status_reply(AppState& state) { return json::parse(status_text(state).text); }

}  // namespace tessarine::server
