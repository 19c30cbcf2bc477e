// The status reply: its keys and nulls, the setup and disk figures, the
// running job's stage and fraction, the copy state, the newest log lines, and
// many pollers at once while the queue changes under a running worker.
#include "server/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs.h"
#include "server/log.h"
#include "server/page.h"
#include "server/queue.h"
#include "server/router.h"
#include "server/settings_json.h"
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

// Only the id, a path made from it and the state are set; other fields keep their defaults.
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
  // The same server answers in both languages; only the lang value differs between the two bodies.
  for (const bool english : {false, true}) {
    const test::Language language(english);
    // The query string does not affect routing: ?x=1 still reaches the status reply.
    const test::HttpResponse reply = test::http_exchange(server.port(), "GET", "/api/status?x=1");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    // Without setup or jobs: keys in byte order, disk figures zero, current and kopie null, and
    // setup_needed true, even though a stage is set.
    EXPECT_EQ(reply.body,
              R"({"archiv":false,"can_quit":false,"current":null,)"
              R"("disk":{"free":0,"total":0,"used":0},"host":"test-host","kopie":null,)"
              R"("lang":")" + std::string(english ? "en" : "de") +
                  R"(","lang_set":false,"log":[],"output":"","queue":[],"quiet":false,)"
                  R"("setup_needed":true,"ui":")" +
                  page_fingerprint() + R"("})");
  }
  // The path matches exactly: a trailing slash or a different letter case gives 404.
  for (const char* target : {"/api/status/", "/API/status"}) {
    EXPECT_EQ(test::http_exchange(server.port(), "GET", target).status, 404u) << target;
  }
}

TEST(Status, SetupAndDiskFigures) {
  test::StorageFolders folders;
  fs::create_directories(folders.out);
  // Passing an archive folder makes archiv true; setting sprache then makes lang_set true.
  const SharedState state = test::storage_state({folders.base}, folders.out, folders.archive);
  state->setup.update([](SetupState& setup) { setup.setup.sprache = "de"; });
  json status = status_reply(*state);
  EXPECT_EQ(status["archiv"], true);
  EXPECT_EQ(status["output"], folders.out.string());
  EXPECT_EQ(status["setup_needed"], false);
  EXPECT_EQ(status["lang_set"], true);
  EXPECT_EQ(status["lang"], "de");
  // The disk figures are real, so only their relations are checked: free at most total, used equal
  // to total minus free.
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
  // A stage and count are set, but without a running job current stays null.
  EXPECT_EQ(status_reply(*state)["current"], nullptr);  // nothing "laeuft"

  add_job(*state, 2, JobState::Running);
  // 50 done of 200 gives 0.25.
  EXPECT_EQ(status_reply(*state)["current"],
            json({{"eta", nullptr}, {"fraction", 0.25}, {"stage", "Modulator"}}));
  state->progress.done = 300;
  // 300 of 200 is capped at 1.0.
  EXPECT_EQ(status_reply(*state)["current"]["fraction"], 1.0);
  base::set_stage(state->progress, "Schreiben", 0);
  // A zero total gives a null fraction while the stage name is still shown.
  EXPECT_EQ(status_reply(*state)["current"],
            json({{"eta", nullptr}, {"fraction", nullptr}, {"stage", "Schreiben"}}));

  const json queue = status_reply(*state)["queue"];
  ASSERT_EQ(queue.size(), 2u);
  const std::vector<Job> jobs = test::queue_copy(*state);
  // Queue entries are job_json of each job, in queue order.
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
  // start sets the text and total, progress sets the done count, and the state reads laeuft.
  EXPECT_EQ(status["kopie"],
            json({{"done", 5}, {"state", "laeuft"}, {"text", "„A“ ins Archiv"}, {"total", 10}}));
  std::vector<std::string> expected;
  // Of the 250 lines only the newest 30, 221 to 250, appear, oldest first.
  for (int i = 221; i <= 250; ++i) expected.push_back("Zeile " + std::to_string(i));
  EXPECT_EQ(status["log"].get<std::vector<std::string>>(), expected);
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
  // The fake converter sets a stage at half of 1000, logs a line and ends each job quickly: with
  // Cancelled if the job was cancelled meanwhile, else with the deliberate error the final log
  // check looks for.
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
  // The whole exchange, including joining the pollers, must end within 120 s, so a poll or change
  // that never returns fails the test.
  test::finishes_within(std::chrono::seconds(120), "the polling test", [&] {
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
      pollers.emplace_back([&] {
        test::HttpConnection connection(server.port());
        // Each poller sends at least 10 requests and keeps polling until the changes are over, so
        // polls overlap every change.
        for (int i = 0; i < kLeastPollsEach || !changes_done; ++i) {
          ++sent;
          const test::HttpResponse reply = connection.exchange("GET", "/api/status");
          // Only a 200 reply whose JSON has a queue counts as answered; the final check needs
          // every sent poll answered.
          if (reply.status == 200 && json::parse(reply.body).contains("queue")) ++answered;
        }
      });
    }
    test::HttpConnection changes(server.port());
    const std::string body = json{{"paths", {album.string()}}}.dump();
    // Each of the 30 rounds queues the album, removes jobs with even ids, sets quiet mode on every
    // third round and off otherwise, then clears the queue.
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
  // At least 20 pollers times 10 polls, 200 in all, were sent.
  EXPECT_GE(sent.load(), kPollers * kLeastPollsEach);
  const std::vector<std::string> log = test::log_copy(*state);
  // The worker's error line shows that at least one job ran while the polling went on.
  EXPECT_NE(std::find(log.begin(), log.end(), "  FEHLER: absichtlich"), log.end())
      << "the worker ran no job meanwhile";
}

}  // namespace
}  // namespace tessarine::server
