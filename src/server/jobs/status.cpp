#include "server/jobs/status.h"

#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/progress.h"
#include "server/http/page.h"
#include "server/library/disk_space.h"
#include "server/state/eta.h"
#include "server/state/jobs.h"
#include "server/state/queue_text.h"
#include "server/state/text.h"

namespace tessarine::server {

using nlohmann::json;

namespace {

struct ProgressSample {
  std::string stage;
  std::optional<double> fraction;
  std::optional<double> eta;
  std::uint32_t held = 0;
};

// Reads the running stage and records it in the remaining-time history.
ProgressSample sample_progress(AppState& state) {
  ProgressSample sample;
  sample.stage = base::stage_text(state.progress);
  const std::uint64_t total = state.progress.total.load(std::memory_order_relaxed);
  const std::uint64_t done = state.progress.done.load(std::memory_order_relaxed);
  sample.fraction = stage_fraction(done, total);
  sample.eta = state.eta.update(sample.stage, sample.fraction, state.quiet.load(), SteadyClock::now());
  sample.held = state.progress.held.load(std::memory_order_relaxed);
  return sample;
}

struct SetupFacts {
  std::optional<std::filesystem::path> output;
  bool has_music = false;
  bool has_archive = false;
  bool lang_set = false;
};

SetupFacts setup_facts(const AppState& state) {
  const SetupState setup = state.setup.get();
  return {setup.output_folder, !setup.music_folders.empty(), setup.archive_folder.has_value(),
          setup.setup.sprache.has_value()};
}

json optional_number(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

json copy_json(const AppState& state) {
  const std::optional<CopyRecord> copy = state.copy.get();
  if (!copy) return nullptr;
  return json{{"done", copy->done},
              {"state", copy_state_word(copy->state)},
              {"text", copy->text},
              {"total", copy->total}};
}

}  // namespace

ComposedBody status_text(AppState& state) {
  const ProgressSample sample = sample_progress(state);
  const SetupFacts setup = setup_facts(state);
  // The copy status first, then the queue and the log from one hold of the
  // queue lock (the worker records an outcome and logs it in one hold).
  json copy = copy_json(state);
  QueueView view = state.queue.kept_text(kStatusLogLines);
  // The members before "queue" and those after it in byte order of the keys.
  const json before = {
      {"archiv", setup.has_archive},
      {"can_quit", state.can_quit.load()},
      {"current", view.queue->running ? json{{"eta", optional_number(sample.eta)},
                                             {"fraction", optional_number(sample.fraction)},
                                             {"held", sample.held},
                                             {"stage", sample.stage}}
                                      : json(nullptr)},
      {"disk", disk_usage_json(setup.output ? folder_space(*setup.output) : std::nullopt)},
      {"host", state.host},
      {"kopie", std::move(copy)},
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
