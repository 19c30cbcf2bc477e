/*
 * Assembles the JSON status reply: setup facts, free disk space of the output folder, the running
 * stage with its fraction and remaining time, the job queue with recent log lines, and the copy
 * record. Each shared piece is taken as a copy or snapshot through its own accessor before any
 * JSON is built from the queue and copy. Every call also feeds the remaining-time history, even
 * when no job is running.
 */
#include "server/status.h"

#include <algorithm>
#include <mutex>
#include <optional>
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

// Fraction and remaining time are empty when unknown; the reply shows them as null.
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
  sample.eta = state.eta.update(sample.stage, sample.fraction, state.quiet.load(), SteadyClock::now());
  return sample;
}

struct SetupFacts {
  std::optional<std::filesystem::path> output;
  bool has_music = false;
  bool has_archive = false;
  bool lang_set = false;
};

SetupFacts setup_facts(const AppState& state) {
  // One copy of the setup, so the four facts come from the same moment.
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

json status_reply(AppState& state) {
  const ProgressSample sample = sample_progress(state);
  const SetupFacts setup = setup_facts(state);
  // Setup is needed without an output folder or without any music folder; a missing archive folder
  // does not count. Disk usage is looked up only when an output folder is set.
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
  // Copied under the locks, turned into JSON after them: the locks are held
  // only for the copies. The queue and the log come from one hold of the
  // queue lock (the worker records an outcome and logs it in one hold).
  json copy = copy_json(state);
  QueueSnapshot view = state.queue.snapshot(kStatusLogLines);
  // With no job running, "current" is null although the sample above was still taken.
  reply["current"] = view.running ? json{{"eta", optional_number(sample.eta)},
                                         {"fraction", optional_number(sample.fraction)},
                                         {"stage", sample.stage}}
                                  : json(nullptr);
  json queue = json::array();
  for (const Job& job : view.jobs) queue.push_back(job_json(job));
  reply["queue"] = std::move(queue);
  reply["quiet"] = state.quiet.load();
  reply["kopie"] = std::move(copy);
  reply["log"] = std::move(view.log);
  return reply;
}

}  // namespace tessarine::server
