// The status reply: its keys and nulls, the setup and disk figures, the
// running job's stage and fraction, the copy state, the newest log lines, its
// text laid around the kept queue text, one state of the queue in `current`,
// `queue` and `log` while the queue changes, the next poll (plain or gzip)
// showing progress, a job's end and its removal, and many pollers at once
// while the queue changes under a running worker.
#include "server/jobs/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/http/page.h"
#include "server/jobs/queue.h"
#include "server/router.h"
#include "server/setup/settings_json.h"
#include "server/state/jobs.h"
#include "server/state/log.h"
#include "support/gunzip.h"
#include "support/http_client.h"
#include "support/language.h"
#include "support/queue_state.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"
#include "support/storage_state.h"
#include "support/test_server.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void add_job(AppState& state, std::uint64_t id, JobState job_state) {
  Job job;
  job.id = id;
  job.path = "/m/A/" + std::to_string(id) + ".flac";
  job.state = job_state;
  state.queue.push_back(job);
}

TEST(Status, KeysAndNullsWithoutSetupOrJobs) {
  test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  base::set_stage(state->progress, "Schreiben", 0);  // the last job's stage stays behind
  test::TestServer server(state);
  for (const bool english : {false, true}) {
    const test::Language language(english);
    const test::HttpResponse reply = test::http_exchange(server.port(), "GET", "/api/status?x=1");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body,
              R"({"archiv":false,"can_quit":false,"current":null,)"
              R"("disk":{"free":0,"total":0,"used":0},"host":"test-host","kopie":null,)"
              R"("lang":")" + std::string(english ? "en" : "de") +
                  R"(","lang_set":false,"log":[],"output":"","queue":[],"quiet":false,)"
                  R"("setup_needed":true,"ui":")" +
                  page_fingerprint() + R"("})");
  }
  for (const char* target : {"/api/status/", "/API/status"}) {
    EXPECT_EQ(test::http_exchange(server.port(), "GET", target).status, 404u) << target;
  }
}

TEST(Status, SetupAndDiskFigures) {
  test::StorageFolders folders;
  fs::create_directories(folders.out);
  const SharedState state = test::storage_state({folders.base}, folders.out, folders.archive);
  state->setup.update([](SetupState& setup) { setup.setup.sprache = "de"; });
  json status = status_reply(*state);
  EXPECT_EQ(status["archiv"], true);
  EXPECT_EQ(status["output"], folders.out.string());
  EXPECT_EQ(status["setup_needed"], false);
  EXPECT_EQ(status["lang_set"], true);
  EXPECT_EQ(status["lang"], "de");
  const std::uint64_t total = status["disk"]["total"];
  const std::uint64_t free = status["disk"]["free"];
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  EXPECT_EQ(status["disk"]["used"], total - free);

  state->setup.update([](SetupState& setup) { setup.music_folders.clear(); });  // no music folder: setup is still needed
  EXPECT_EQ(status_reply(*state)["setup_needed"], true);
}

TEST(Status, CurrentShowsTheRunningJobsStageAndCappedFraction) {
  test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  base::set_stage(state->progress, "Modulator", 200);
  state->progress.done = 50;
  add_job(*state, 1, JobState::Done);
  EXPECT_EQ(status_reply(*state)["current"], nullptr);  // nothing "laeuft"

  add_job(*state, 2, JobState::Running);
  EXPECT_EQ(status_reply(*state)["current"],
            json({{"eta", nullptr}, {"fraction", 0.25}, {"held", 0}, {"stage", "Modulator"}}));
  state->progress.done = 300;
  EXPECT_EQ(status_reply(*state)["current"]["fraction"], 1.0);
  state->progress.held = 2;  // two channels' modulators wait out quiet mode
  EXPECT_EQ(status_reply(*state)["current"]["held"], 2);
  state->progress.held = 0;
  base::set_stage(state->progress, "Schreiben", 0);
  EXPECT_EQ(status_reply(*state)["current"],
            json({{"eta", nullptr}, {"fraction", nullptr}, {"held", 0}, {"stage", "Schreiben"}}));

  const json queue = status_reply(*state)["queue"];
  ASSERT_EQ(queue.size(), 2u);
  const std::vector<Job> jobs = test::queue_copy(*state);
  EXPECT_EQ(queue[0], job_json(jobs[0]));
  EXPECT_EQ(queue[1], job_json(jobs[1]));
}

TEST(Status, CopyStateAndTheNewestThirtyLogLines) {
  test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  state->copy.start("„A“ ins Archiv", 10);
  state->copy.progress(5);
  for (int i = 1; i <= 250; ++i) log_line(*state, "Zeile " + std::to_string(i));
  const json status = status_reply(*state);
  EXPECT_EQ(status["kopie"],
            json({{"done", 5}, {"state", "laeuft"}, {"text", "„A“ ins Archiv"}, {"total", 10}}));
  std::vector<std::string> expected;
  for (int i = 221; i <= 250; ++i) expected.push_back("Zeile " + std::to_string(i));
  EXPECT_EQ(status["log"].get<std::vector<std::string>>(), expected);
}

// The reply's text is the whole object as json_text writes it, whatever its
// texts and numbers hold: writing the parsed reply again gives the same bytes.
TEST(Status, TextIsTheWholeObjectWrittenCompactWithSortedKeys) {
  test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  base::set_stage(state->progress, "Modulator", 3);
  state->progress.done = 1;
  state->copy.start("„A“ \"ins\" Archiv\\", 10);
  state->copy.progress(5);
  log_line(*state, "Zeile mit \xFF ungültigem UTF-8 und \"Anführung\"");
  {
    Job odd;
    odd.id = std::numeric_limits<std::uint64_t>::max();
    odd.path = "/m/\xC3(/\"x\"\\y\n\t\x01.flac";
    odd.title = "Über „Titel“ – ♪";
    odd.seconds = std::numeric_limits<double>::quiet_NaN();
    odd.elapsed = std::numeric_limits<double>::infinity();
    odd.state = JobState::Running;
    state->queue.push_back(odd);
    Job plain;
    plain.id = 2;
    plain.seconds = 241.5;
    plain.elapsed = 0.1 + 0.2;
    plain.message = "93 s gerechnet · -2.5 dB";
    state->queue.push_back(plain);
  }
  const ComposedBody body = status_text(*state);
  const json parsed = json::parse(body.text);
  EXPECT_EQ(json_text(parsed), body.text);
  ASSERT_EQ(body.kept.size(), 1u);
  EXPECT_EQ(body.kept[0].text->text(), json_text(parsed["queue"]));
  json jobs = json::array();
  for (const Job& job : test::queue_copy(*state)) {
    jobs.push_back(json::parse(json_text(job_json(job))));
  }
  EXPECT_EQ(parsed["queue"], jobs);
  EXPECT_EQ(parsed["queue"][0]["seconds"], nullptr);
  EXPECT_EQ(parsed["current"]["stage"], "Modulator");
}

// A reply shows the queue, the running job and the log as one hold of the
// queue lock left them: here each change of the queue and its log line come
// in one hold, as the worker records an outcome and logs it.
TEST(Status, CurrentQueueAndLogShowOneStateWhileTheQueueChanges) {
  test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  base::set_stage(state->progress, "Modulator", 100);
  add_job(*state, 1, JobState::Waiting);
  for (std::uint64_t id = 2; id < 50; ++id) add_job(*state, id, JobState::Done);
  constexpr int kSteps = 300;
  constexpr int kLeastChecked = 300;  // replies seen while the changes go on
  constexpr int kMostSteps = 20'000;
  constexpr int kPollers = 4;
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::atomic<int> torn{0};
  test::finishes_within(std::chrono::seconds(120), "the consistency test", [&] {
    std::vector<std::thread> pollers;
    pollers.reserve(kPollers);
    for (int p = 0; p < kPollers; ++p) {
      pollers.emplace_back([&] {
        while (!done) {
          const json status = status_reply(*state);
          const json& job = status["queue"][0];
          const std::string step = job["message"];
          const bool running = job["state"] == "laeuft";
          const bool consistent =
              status["log"].empty() ? step.empty() : status["log"].back() == step;
          if (!consistent || (status["current"] != nullptr) != running) ++torn;
          ++checked;
        }
      });
    }
    for (int step = 1; step <= kSteps || (checked < kLeastChecked && step <= kMostSteps); ++step) {
      std::this_thread::yield();
      state->queue.update(1, [step](Job& job) -> std::optional<std::string> {
        job.state = step % 2 == 1 ? JobState::Running : JobState::Waiting;
        job.message = "Schritt " + std::to_string(step);
        return job.message;
      });
    }
    done = true;
    for (std::thread& poller : pollers) poller.join();
  });
  EXPECT_EQ(torn.load(), 0) << "of " << checked.load() << " replies";
  EXPECT_GT(checked.load(), 0);
}

// The polls of one client over a keep-alive connection, plain or asking for
// gzip: each reply parsed, decompressed first when it came compressed.
class StatusPoller {
 public:
  StatusPoller(std::uint16_t port, bool gzip) : connection_(port), gzip_(gzip) {}

  json poll() {
    const test::HttpResponse reply = connection_.exchange(
        "GET", "/api/status", {},
        gzip_ ? std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "gzip"}}
              : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Encoding"), gzip_ ? "gzip" : "");
    if (!gzip_) return json::parse(reply.body);
    const std::optional<std::string> body = test::inflate_gzip(reply.body);
    EXPECT_TRUE(body) << "the gzip body does not decode";
    return body ? json::parse(*body) : json();
  }

 private:
  test::HttpConnection connection_;
  bool gzip_;
};

// What two polls of one moment share: all but the free space (other
// processes write to the disk) and the remaining time (each poll adds a
// sample to the estimate).
json without_moving_figures(json status) {
  status.erase("disk");
  if (status["current"].is_object()) status["current"].erase("eta");
  return status;
}

// The reply's queue is a kept text: a running job's progress, its end and
// its removal each show in the very next poll, plain and compressed alike.
TEST(Status, NextPollShowsProgressAJobsEndAndItsRemoval) {
  test::StorageFolders folders;
  const fs::path album = folders.base / "music" / "Album";
  test::write_tone_wav(album / "0.wav", 44100, 0.02);
  fs::create_directories(folders.out);
  const SharedState state = test::storage_state({folders.base / "music"}, folders.out);
  state->settings.set(server_default_settings());
  for (std::uint64_t id = 1000; id < 1100; ++id) add_job(*state, id, JobState::Done);

  std::atomic<int> go_ahead{0};  // how far the test lets the conversion go
  std::atomic<int> reached{0};   // how far the conversion got
  const JobConverter convert = [&](const fs::path&, const fs::path&, const fs::path&,
                                   const engine::Settings&, base::Progress& progress,
                                   const engine::LogSink&) -> engine::TrackResult {
    base::set_stage(progress, "Modulator", 1000);
    for (const int step : {1, 2}) {
      progress.done = step == 1 ? 250 : 750;
      reached = step;
      // Bounded: a failed test that never lets it go on still ends.
      test::eventually([&] { return go_ahead >= step; });
    }
    return engine::TrackResult{-1.5, 2.0, 3.0, 88200};
  };
  test::TestServer server(state);
  test::WorkerThread worker(*state, convert);
  struct LetGo {
    std::atomic<int>& go_ahead;
    ~LetGo() { go_ahead = 2; }
  } let_go{go_ahead};  // before the worker is joined

  test::HttpConnection changes(server.port());
  ASSERT_EQ(changes.exchange("POST", "/api/queue", json{{"paths", {album.string()}}}.dump()).status,
            200u);
  StatusPoller plain(server.port(), false);
  StatusPoller packed(server.port(), true);
  const auto both = [&] {
    const json a = plain.poll();
    json b = packed.poll();
    EXPECT_EQ(without_moving_figures(a), without_moving_figures(b));
    return b;
  };
  for (const int step : {1, 2}) {
    ASSERT_TRUE(test::eventually([&] { return reached == step; })) << "step " << step;
    const json status = both();
    EXPECT_EQ(status["current"]["stage"], "Modulator") << "step " << step;
    EXPECT_EQ(status["current"]["fraction"], step == 1 ? 0.25 : 0.75) << "step " << step;
    EXPECT_EQ(status["queue"].back()["state"], "laeuft") << "step " << step;
    go_ahead = step;
  }
  ASSERT_TRUE(
      test::eventually([&] { return test::queue_copy(*state).back().state == JobState::Done; }));
  json status = both();
  EXPECT_EQ(status["current"], nullptr);
  const json& done = status["queue"].back();
  EXPECT_EQ(done["state"], "fertig");
  EXPECT_EQ(done["message"], "3 s gerechnet · -1.5 dB");
  EXPECT_EQ(done["elapsed"], 3.0);
  EXPECT_EQ(done["seconds"], 2.0);
  EXPECT_EQ(status["queue"].size(), 101u);

  const std::uint64_t id = done["id"];
  changes.exchange("POST", "/api/queue/remove?id=" + std::to_string(id));
  status = both();
  ASSERT_EQ(status["queue"].size(), 100u);
  EXPECT_EQ(status["queue"].back()["id"], 1099u);
}

// Twenty pages poll while another client queues, removes, clears and
// switches quiet mode, and the worker runs the jobs: every poll is answered,
// and nothing waits for ever (run under the asan preset too).
TEST(Status, TwentyPollersWhileJobsAreQueuedAndRemoved) {
  test::StorageFolders folders;
  const fs::path album = folders.base / "music" / "Album";
  for (int i = 0; i < 6; ++i) test::write_tone_wav(album / (std::to_string(i) + ".wav"), 44100, 0.02);
  fs::create_directories(folders.out);
  const SharedState state = test::storage_state({folders.base / "music"}, folders.out);
  state->settings.set(server_default_settings());
  const JobConverter convert = [](const fs::path&, const fs::path&, const fs::path&,
                                  const engine::Settings&, base::Progress& progress,
                                  const engine::LogSink& log) -> engine::TrackResult {
    base::set_stage(progress, "Modulator", 1000);
    progress.done = 500;
    log("eine Zeile");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (progress.cancelled()) throw base::Cancelled();
    throw base::Error("absichtlich");
  };
  test::TestServer server(state);
  test::WorkerThread worker(*state, convert);

  constexpr int kPollers = 20;
  constexpr int kLeastPollsEach = 10;
  std::atomic<bool> changes_done{false};
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  test::finishes_within(std::chrono::seconds(120), "the polling test", [&] {
    std::vector<std::thread> pollers;
    pollers.reserve(kPollers);
    for (int p = 0; p < kPollers; ++p) {
      pollers.emplace_back([&] {
        test::HttpConnection connection(server.port());
        for (int i = 0; i < kLeastPollsEach || !changes_done; ++i) {
          ++sent;
          const test::HttpResponse reply = connection.exchange("GET", "/api/status");
          if (reply.status == 200 && json::parse(reply.body).contains("queue")) ++answered;
        }
      });
    }
    test::HttpConnection changes(server.port());
    const std::string body = json{{"paths", {album.string()}}}.dump();
    for (int round = 0; round < 30; ++round) {
      changes.exchange("POST", "/api/queue", body);
      for (const Job& job : test::queue_copy(*state)) {
        if (job.id % 2 == 0) changes.exchange("POST", "/api/queue/remove?id=" + std::to_string(job.id));
      }
      changes.exchange("POST", round % 3 == 0 ? "/api/quiet?on=1" : "/api/quiet?on=0");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      changes.exchange("POST", "/api/queue/clear");
    }
    changes.exchange("POST", "/api/quiet?on=0");
    changes_done = true;
    for (std::thread& poller : pollers) poller.join();
  });
  EXPECT_EQ(answered.load(), sent.load());
  EXPECT_GE(sent.load(), kPollers * kLeastPollsEach);
  const std::vector<std::string> log = test::log_copy(*state);
  EXPECT_NE(std::find(log.begin(), log.end(), "  FEHLER: absichtlich"), log.end())
      << "the worker ran no job meanwhile";
}

}  // namespace
}  // namespace tessarine::server
