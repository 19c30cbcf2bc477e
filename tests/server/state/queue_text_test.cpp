// The job queue's change count and the status reply's kept queue text: made
// once per change of the list, whichever route or worker step made it.
#include "server/state/queue_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "server/jobs/queue.h"
#include "server/jobs/status.h"
#include "server/jobs/worker.h"
#include "server/router.h"
#include "server/state/jobs.h"
#include "server/state/log.h"
#include "support/scratch_folder.h"
#include "support/server_state.h"

namespace tessarine::server {
namespace {

// The title follows the id, so each job's JSON differs.
Job job_with_id(std::uint64_t id) {
  Job job;
  job.id = id;
  job.title = "Titel " + std::to_string(id);
  return job;
}

TEST(JobQueue, CountsEveryChangeAndNoRead) {
  ServerLog log;
  JobQueue list(log);
  EXPECT_EQ(list.changes(), 0u);
  list.push_back(job_with_id(1));
  EXPECT_EQ(list.changes(), 1u);
  const std::vector<Job> jobs = list.jobs();
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().id, 1u);
  EXPECT_EQ(jobs.front().title, "Titel 1");
  // kept_text carries the change count it was made at, and making it does not raise changes().
  EXPECT_EQ(list.kept_text(30).queue->changes, 1u);
  EXPECT_EQ(list.changes(), 1u);
  // An update counts as a change even when its callback returns nothing.
  list.update(1, [](Job& job) -> std::optional<std::string> {
    job.state = JobState::Done;
    return std::nullopt;
  });
  EXPECT_EQ(list.changes(), 2u);
}

// The text of the status reply's queue, and the kept text it came from.
const KeptText& queue_text_of(AppState& state) {
  const ComposedBody body = status_text(state);
  EXPECT_EQ(body.kept.size(), 1u);
  return *body.kept.at(0).text;
}

// Renders the queue again through job_json and json_text, independent of the kept text, for
// comparison.
std::string expected_text(AppState& state) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const Job& job : state.queue.jobs()) jobs.push_back(job_json(job));
  return json_text(jobs);
}

TEST(QueueText, IsKeptUntilTheQueueChanges) {
  const test::ScratchFolder folder;
  const SharedState state = test::fresh_state(folder / "setup.json");
  const KeptText* first = &queue_text_of(*state);
  EXPECT_EQ(first->text(), "[]");
  // With no change, a second status call returns the very same kept object.
  EXPECT_EQ(&queue_text_of(*state), first);
  // These pushes stand for the push_back step below, whose own change does nothing, so its check
  // compares against the empty-queue text.
  for (std::uint64_t id = 1; id <= 3; ++id) state->queue.push_back(job_with_id(id));
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"push_back", [] {}},
      {"worker takes a job", [&] { ASSERT_TRUE(take_next_job(*state)); }},
      {"remove route", [&] { remove_route(*state, "3"); }},
      {"clear route",
       [&] {
         // Marking job 2 failed is a counted change of its own before clear_route runs.
         state->queue.update(2, [](Job& job) -> std::optional<std::string> {
           job.state = JobState::Failed;
           return std::nullopt;
         });
         clear_route(*state);
       }},
  };
  const KeptText* previous = first;
  for (const Step& step : steps) {
    step.change();
    const KeptText* now = &queue_text_of(*state);
    // Each step must yield a new kept text that matches a fresh rendering, and further calls must
    // reuse it until the next change.
    EXPECT_NE(now, previous) << step.what;
    EXPECT_EQ(now->text(), expected_text(*state)) << step.what;
    EXPECT_EQ(&queue_text_of(*state), now) << step.what << ": kept while nothing changes";
    previous = now;
  }
  // After the remove and clear routes, the first job in the queue still shows the running state
  // laeuft.
  EXPECT_EQ(status_reply(*state)["queue"][0]["state"], "laeuft");
}

}  // namespace
}  // namespace tessarine::server
