#include "server/jobs/queue.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "engine/input_plan.h"
#include "engine/path_order.h"
#include "engine/settings.h"
#include "io/tags.h"
#include "server/http/query.h"
#include "server/library/copy.h"
#include "server/library/guard.h"
#include "server/state/jobs.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Pictures and booklets go where nothing lies yet; a link among them is
// followed only to a file inside a music folder, and one that leads elsewhere
// is named in the log. Any other failure is passed over.
void copy_missing_extras(AppState& state, const fs::path& output, std::span<const fs::path> music,
                         const std::vector<engine::PathPair>& extras) {
  for (const auto& [source, destination] : extras) {
    if (is_present(destination) || !is_regular(source)) continue;
    std::uint64_t counter = 0;
    try {
      const CopyReport report = copy_music_file(
          source, music,
          CopyDestination{output, path_below(destination, output).value_or(fs::path())}, counter,
          {UnchangedFiles::Skip, nullptr, &state.claims});
      for (const std::string& note : copy_notes(report)) log_line(state, note);
    } catch (const base::Error&) {
      // Not reported: the tracks are what the user asked for.
    } catch (const std::bad_alloc&) {
    }
  }
}

// The title, artist, album and length of a planned track, from its facts
// when they can be read.
Job job_for_track(const engine::PathPair& track, const engine::Settings& settings,
                  const std::string& label) {
  Job job;
  job.source = track.first;
  job.destination = track.second;
  job.path = shown(track.first);
  job.target = label;
  job.settings = settings;
  std::optional<io::TagsAndLength> facts;
  try {
    facts = io::read_tags_and_length(track.first);
  } catch (const base::Error&) {
    // Queued all the same, with the fallback values.
  }
  const auto tag = [&](std::string_view key) {
    std::optional<std::string> value = facts ? io::tag_value(facts->tags, key) : std::nullopt;
    return value && !value->empty() ? std::move(*value) : std::string();
  };
  job.title = tag("TITLE");
  if (job.title.empty()) job.title = shown(track.first.stem());
  job.artist = tag("ARTIST");
  job.album = tag("ALBUM");
  job.seconds = facts && facts->duration ? *facts->duration : 0.0;
  if (is_present(track.second)) {
    job.state = JobState::Present;
    job.message = "liegt schon im Ziel";
  }
  return job;
}

// The resolved paths without repeats, the first of each kept in order: a
// request that names one folder many times plans it once.
std::vector<fs::path> distinct_paths(std::vector<fs::path> paths) {
  std::unordered_set<std::string> seen;
  std::erase_if(paths, [&](const fs::path& path) { return !seen.insert(path.native()).second; });
  return paths;
}

}  // namespace

json enqueue_route(AppState& state, const Enqueue& request) {
  const engine::Settings settings = state.settings.get();
  engine::check_settings(settings);
  const std::vector<fs::path> music = setup_libraries(state);
  const fs::path output = setup_output(state);
  std::vector<fs::path> inputs;
  inputs.reserve(request.paths.size());
  for (const std::string& text : request.paths) inputs.push_back(resolve_shared_path(text, music));
  const engine::OutputPlan plan =
      engine::plan_outputs(distinct_paths(std::move(inputs)), output, settings);
  for (const std::string& note : engine::plan_notes(plan)) log_line(state, note);

  copy_missing_extras(state, output, music, plan.extras);
  const std::string label = target_label(settings);
  std::vector<Job> jobs;
  std::vector<std::string> keys;
  jobs.reserve(plan.jobs.size());
  keys.reserve(plan.jobs.size());
  std::unordered_set<std::string> planned;  // one destination once per request
  for (const engine::PathPair& track : plan.jobs) {
    std::string key = destination_key(track.second);
    if (!planned.insert(key).second) continue;
    jobs.push_back(job_for_track(track, settings, label));
    jobs.back().output_folder = output;
    keys.push_back(std::move(key));
  }

  const AddedJobs count = state.queue.add(std::move(jobs), keys);
  return json{{"added", count.added}, {"present", count.present}};
}

json remove_route(AppState& state, std::string_view id_text) {
  const std::uint64_t id = parse_job_id(id_text);
  const bool cancelling = state.queue.cancel_or_remove(id, state.progress.cancel);
  return json{{"cancelling", cancelling}, {"ok", true}};
}

json clear_route(AppState& state) {
  std::vector<Job> cleared = state.queue.clear_finished();  // freed after the lock is released
  if (!cleared.empty()) {
    cleared = {};
    // A long queue's records (and what its polls left) go back to the system
    // instead of staying in the allocator's arenas (startup.h).
    ::malloc_trim(0);
  }
  return json{{"ok", true}};
}

json quiet_route(AppState& state, std::string_view on_text) {
  const bool on = parse_on_flag(on_text);
  state.quiet.store(on);
  state.progress.pause.store(on, std::memory_order_relaxed);
  state.queue.wake();
  log_line(state, on ? base::tr("Ruhemodus an", "Quiet mode on")
                     : base::tr("Ruhemodus aus", "Quiet mode off"));
  return json{{"quiet", on}};
}

}  // namespace tessarine::server
