// The job worker through a converter of the test's own (success, failures,
// cancelling, exceptions), the archive reuse and automatic archiving, quiet
// mode with a real DSD modulation, and one real job end to end over HTTP in
// the server program.
#include "server/jobs/worker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "server/jobs/queue.h"
#include "server/jobs/status.h"
#include "server/library/copy.h"
#include "server/setup/settings_json.h"
#include "server/state/jobs.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/language.h"
#include "support/queue_state.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/storage_state.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the FLAC settings these tests queue with: the server defaults with the format forced to
// FLAC and the target replaced. The default "2fs" target is the one the copy-back tests pair with
// 88,200 Hz archived FLACs for 44.1 kHz sources.
engine::Settings flac_settings(std::string target = "2fs") {
  engine::Settings settings = server_default_settings();
  settings.format = engine::Format::Flac;
  settings.target = std::move(target);
  return settings;
}

// A converter that stands in for the engine: counts its calls, logs one line
// and does what the test says.
struct FakeEngine {
  // The default behaviour writes a 10-byte file at the destination and reports success. The tests
  // read that size back to tell a fresh conversion from a copied file, and an archived file of the
  // same size from the fresh one.
  std::function<engine::TrackResult(const fs::path& destination)> behaviour =
      [](const fs::path& destination) {
        test::make_file(destination, 10);
        // The tests below show how these figures come out: -2.4988 appears as "-2.5 dB" in the
        // job's message, 12.5 becomes the job's seconds, and 93.4 becomes its elapsed time and
        // shows as "93 s" and as "93.4 s" in the log.
        return engine::TrackResult{-2.4988, 12.5, 93.4, 88200};
      };
  std::atomic<int> calls{0};

  // The returned converter captures `this`, so the FakeEngine must outlive every worker that uses
  // it. Tests may swap `behaviour` between jobs, and `calls` keeps counting across them.
  JobConverter converter() {
    return [this](const fs::path&, const fs::path& destination, const fs::path&,
                  const engine::Settings&, base::Progress&, const engine::LogSink& log) {
      // Counted before the behaviour runs, so a call that throws still counts. The tests use a
      // count of zero to show that a job never reached the converter.
      ++calls;
      log("Zeile der Umwandlung");
      return behaviour(destination);
    };
  }
};

// The first 60 bytes of a DSF file stating `rate_hz`; `dsd` and `fmt` are the
// two chunk identifiers at bytes 0 and 28.
std::vector<std::uint8_t> dsf_head(std::uint32_t rate_hz, std::string_view dsd = "DSD ",
                                   std::string_view fmt = "fmt ") {
  // Every byte that is not set below is filled with 0x11, so only the identifiers and the rate can
  // make the header acceptable or not.
  std::vector<std::uint8_t> bytes(60, 0x11);
  std::copy(dsd.begin(), dsd.end(), bytes.begin());
  std::copy(fmt.begin(), fmt.end(), bytes.begin() + 28);
  // Writes the rate little-endian at bytes 56 to 59. For 2,822,400 (0x002B1100) this gives 0x00,
  // 0x11, 0x2B, 0x00.
  for (int i = 0; i < 4; ++i) bytes[56 + i] = static_cast<std::uint8_t>(rate_hz >> (8 * i));
  return bytes;
}

// Each test gets fresh storage folders and a two-track album of 0.1 s tones at 44.1 kHz. The
// settings in force are flac_settings(), so jobs queued before a settings change keep FLAC at
// "2fs".
class Worker : public ::testing::Test {
 protected:
  // The output and archive folders must exist before anything is queued or archived. The settings
  // are set last, so every queued job copies them.
  void SetUp() override {
    test::write_tone_wav(album_ / "01.wav", 44100, 0.1);
    test::write_tone_wav(album_ / "02.wav", 44100, 0.1);
    fs::create_directories(folders_.out);
    fs::create_directories(folders_.archive);
    state_->settings.set(flac_settings());
  }

  // Queues through the same route the HTTP handler uses, so the jobs get their ids, destinations
  // and extras as in the server. Queuing `album_` yields job 1 for 01.wav and job 2 for 02.wav.
  void enqueue(const fs::path& path) { enqueue_route(*state_, Enqueue{{path.string()}}); }

  // Takes the next job and runs it on this thread.
  void run_next(const JobConverter& convert) {
    // Fails the test when no waiting job is left, rather than running an empty optional.
    const std::optional<Job> job = take_next_job(*state_);
    ASSERT_TRUE(job.has_value());
    run_job(*state_, *job, convert);
  }

  // The log lines from the last "▶" on.
  std::vector<std::string> last_job_lines() {
    // Scans the whole log and keeps the last line starting with "▶ ". If no such line exists,
    // `start` stays at the end and the result is empty.
    const std::vector<std::string> lines = test::log_copy(*state_);
    auto start = lines.end();
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      // Each job's first log line starts with "▶ ", so the last match is where the most recent
      // job's lines begin.
      if (it->starts_with("▶ ")) start = it;
    }
    return {start, lines.end()};
  }

  // Turns automatic archiving on or off in the shared setup. The worker reads this when a job
  // finishes, so it may be changed between jobs.
  void set_archiving(bool on) {
    state_->setup.update([on](SetupState& setup) { setup.setup.archiv_auto = on; });
  }

  // Declaration order matters here: the later members are initialised from `folders_` and
  // `music_`, and `state_` points the library at `music_` with the output and archive folders
  // below `folders_`.
  test::StorageFolders folders_;
  fs::path music_ = folders_.base / "music";
  fs::path album_ = music_ / "Album";
  fs::path first_ = folders_.out / "Album" / "01.flac";
  SharedState state_ = test::storage_state({music_}, folders_.out, folders_.archive);
  // Declared last, so it is destroyed first. Any WorkerThread in a test is a local variable and
  // ends before this member goes away.
  FakeEngine engine_;
};

// The message stays German in both languages, while the "fertig" log line follows the language.
// The first pass runs job 1 and the second runs job 2, so each pass checks its own queue entry.
TEST_F(Worker, ASuccessRecordsTimesAndTheGermanMessageInEitherLanguage) {
  enqueue(album_);
  for (const bool english : {false, true}) {
    const test::Language language(english);
    run_next(engine_.converter());
    const std::vector<Job> queue = test::queue_copy(*state_);
    const Job& job = queue[english ? 1 : 0];
    EXPECT_EQ(job.state, JobState::Done);
    // -2.4988 rounds to one decimal as -2.5, and the elapsed 93.4 shows as whole seconds, 93.
    EXPECT_EQ(job.message, "93 s gerechnet · -2.5 dB");
    EXPECT_EQ(job.seconds, 12.5);
    EXPECT_EQ(job.elapsed, 93.4);
    EXPECT_THAT(last_job_lines(),
                ElementsAre("▶ " + job.source.string(), "  Zeile der Umwandlung",
                            (english ? "  done in 93.4 s → " : "  fertig in 93.4 s → ") +
                                job.destination.string()));
  }
}

// The converter checks its arguments and then throws, which ends the job as failed. That way no
// result file or later step gets in the way of the checks.
TEST_F(Worker, TheConverterGetsTheJobsOwnSettingsAndTheSharedProgress) {
  enqueue(album_);
  engine::Settings changed = state_->settings.get();
  changed.target = "4fs";  // changed after queuing: the job keeps its copy
  state_->settings.set(changed);
  // The unreachable return after the throw gives the lambda its TrackResult return type, so it
  // fits a JobConverter.
  const JobConverter check = [this](const fs::path& source, const fs::path& destination,
                                    const fs::path& root, const engine::Settings& settings,
                                    base::Progress& progress, const engine::LogSink&) {
    EXPECT_EQ(source, album_ / "01.wav");
    EXPECT_EQ(destination, first_);
    EXPECT_EQ(root, folders_.out);
    EXPECT_EQ(settings, flac_settings());
    EXPECT_EQ(&progress, &state_->progress);
    // A base::Error ends the job as a failure without touching the worker.
    throw base::Error("x");
    return engine::TrackResult{};
  };
  run_next(check);
}

// Each case ends its job with a given state, message and optional log line. `elapsed` stays 0 in
// every case, and only the "Zeile der Umwandlung" line precedes the outcome.
TEST_F(Worker, FailuresAndExceptionsEndTheJobAndNotTheWorker) {
  struct Case {
    std::function<void()> fail;
    bool leaves_destination;
    JobState state;
    std::string message;
    std::optional<std::string> log;
  };
  // Adding context puts "außen" in front of "innen", giving the message "außen: innen". When a
  // destination file is left behind, the job instead counts as Present with only the outer text
  // and logs no FEHLER line.
  const auto chained = [] {
    base::Error error("innen");
    error.add_context("außen");
    throw error;
  };
  // Anything other than base::Error ends up as an internal error: exception text after "interner
  // Fehler: " when there is one, bare "interner Fehler" for a thrown int, and a fixed memory
  // message for bad_alloc.
  const std::vector<Case> cases = {
      {chained, false, JobState::Failed, "außen: innen", "  FEHLER: außen: innen"},
      {chained, true, JobState::Present, "außen", std::nullopt},
      {[] { throw std::runtime_error("boom"); }, false, JobState::Failed, "interner Fehler: boom",
       "  FEHLER: interner Fehler: boom"},
      {[] { base::internal_error("broken invariant"); }, false, JobState::Failed,
       "interner Fehler: broken invariant", "  FEHLER: interner Fehler: broken invariant"},
      {[] { throw std::bad_alloc(); }, false, JobState::Failed, "nicht genug Arbeitsspeicher",
       "  FEHLER: nicht genug Arbeitsspeicher"},
      {[] { throw 42; }, false, JobState::Failed, "interner Fehler", "  FEHLER: interner Fehler"},
  };
  // One tone per case in "Many", named 0 to 5, so queue entry i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::write_tone_wav(music_ / "Many" / (std::to_string(i) + ".wav"), 44100, 0.05);
  }
  enqueue(music_ / "Many");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // `c` is captured by reference; `cases` outlives every call because the loop runs each job
    // before moving on.
    engine_.behaviour = [&c](const fs::path& destination) -> engine::TrackResult {
      if (c.leaves_destination) test::make_file(destination, 3);
      c.fail();
      return {};
    };
    run_next(engine_.converter());
    // A copy of the queue entry, taken after the job has ended.
    const Job job = test::queue_copy(*state_)[i];
    EXPECT_EQ(job.state, c.state) << i;
    EXPECT_EQ(job.message, c.message) << i;
    EXPECT_EQ(job.elapsed, 0.0) << i;
    std::vector<std::string> expected = {"▶ " + job.source.string(), "  Zeile der Umwandlung"};
    if (c.log) expected.push_back(*c.log);
    EXPECT_EQ(last_job_lines(), expected) << i;
  }
}

// Jobs run on the worker's own thread here, so an exception that escaped a job would show as a
// missing later result.
TEST_F(Worker, TheThreadGoesOnAfterExhaustedMemoryAndInternalErrors) {
  for (const char* name : {"03.wav", "04.wav"}) test::write_tone_wav(album_ / name, 44100, 0.05);
  std::atomic<int> call{0};
  engine_.behaviour = [&call](const fs::path& destination) -> engine::TrackResult {
    // The calls are counted across jobs: the first throws bad_alloc, the second an internal error,
    // and the rest write a 1-byte result and succeed.
    switch (call++) {
      case 0: throw std::bad_alloc();
      case 1: base::internal_error("broken invariant");
      default: test::make_file(destination, 1); return engine::TrackResult{0.0, 1.0, 1.0, 88200};
    }
  };
  {
    // The block limits the worker's lifetime; the states are read only after it has closed.
    test::WorkerThread worker(*state_, engine_.converter());
    enqueue(album_);
    ASSERT_TRUE(test::eventually([&] {
      const std::vector<Job> queue = test::queue_copy(*state_);
      return std::none_of(queue.begin(), queue.end(), [](const Job& j) { return is_active(j.state); });
    }));
  }
  std::vector<JobState> states;
  for (const Job& job : test::queue_copy(*state_)) states.push_back(job.state);
  // The four tracks 01 to 04 in queue order: the two failing calls come first, then two successes,
  // so the thread survived both failures.
  EXPECT_THAT(states, ElementsAre(JobState::Failed, JobState::Failed, JobState::Done, JobState::Done));
}

// The destination is checked before converting: an existing file ends the job as Present with a
// language-dependent message and just the "▶" line.
TEST_F(Worker, ADestinationPresentBeforeConvertingEndsThePresentJobWithoutALine) {
  enqueue(album_);
  test::make_file(first_, 5);  // appeared after queuing
  for (const bool english : {false, true}) {
    const test::Language language(english);
    // 02.flac is created only before the second pass, so each pass finds exactly its own
    // destination already there.
    if (english) test::make_file(folders_.out / "Album" / "02.flac", 5);
    run_next(engine_.converter());
    const Job job = test::queue_copy(*state_)[english ? 1 : 0];
    EXPECT_EQ(job.state, JobState::Present);
    EXPECT_EQ(job.message, english ? "already exists" : "existiert schon");
    EXPECT_EQ(last_job_lines(), std::vector<std::string>{"▶ " + job.source.string()});
  }
  // Neither job reached the converter.
  EXPECT_EQ(engine_.calls, 0);
}

// Job 1 is cancelled; job 2 remains queued and can be taken afterwards, so the cancel did not
// stick to the worker.
TEST_F(Worker, ACancelledJobLeavesTheQueueAndTheNextIsTaken) {
  enqueue(album_);
  // A tessarine-cli run writing the same result holds its part file: a
  // cancel here must leave it alone.
  fs::create_directories(first_.parent_path());
  const fs::path part = folders_.out / "Album" / "01.part";
  // The descriptor is held open for the whole test, so the lock below stays in force while the job
  // runs.
  const base::UniqueFd held(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_GE(held.get(), 0);
  // Non-blocking exclusive flock: the assertion fails at once if the file is already locked,
  // instead of waiting.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  engine_.behaviour = [](const fs::path&) -> engine::TrackResult { throw base::Cancelled(); };
  run_next(engine_.converter());
  const std::vector<Job> queue = test::queue_copy(*state_);
  // The cancelled job leaves the queue entirely, so only job 2 remains.
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, 2u);
  EXPECT_EQ(queue[0].state, JobState::Waiting);
  EXPECT_EQ(last_job_lines().back(), "  abgebrochen: " + (album_ / "01.wav").string());
  // The locked part file belongs to another writer and must survive the cancel.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(take_next_job(*state_).has_value());
}

// WAV output with the real convert_job, cancelled midway through its writing.
TEST_F(Worker, ARealConversionCancelledWhileItWritesLeavesNoPartFile) {
  engine::Settings wav = flac_settings();
  wav.format = engine::Format::Wav;
  state_->settings.set(wav);
  enqueue(album_);
  // The remove route, as it answers once the writer has its part file.
  const JobConverter convert = [this](const fs::path& source, const fs::path& destination,
                                      const fs::path& root, const engine::Settings& settings,
                                      base::Progress& progress, const engine::LogSink& log) {
    // Wraps the real log sink so the cancel arrives during the conversion's own work, triggered by
    // one of its log lines. Every line is still passed on to the real log.
    const engine::LogSink cancelling = [&](std::string line) {
      // Job 1 is the running job; the remove route answers by asking it to cancel.
      if (line.starts_with("Quantisierung:")) remove_route(*state_, "1");
      log(std::move(line));
    };
    return convert_job(source, destination, root, settings, progress, cancelling);
  };
  run_next(convert);
  EXPECT_EQ(last_job_lines().back(), "  abgebrochen: " + (album_ / "01.wav").string());
  EXPECT_EQ(test::queue_copy(*state_).size(), 1u);
  // An empty album folder shows that both the partial file and any finished result were removed.
  EXPECT_TRUE(fs::is_empty(folders_.out / "Album")) << "a part file or a result was left";
}

// Both jobs are taken first, then removed before run_job starts, which is the same as a remove
// arriving while the worker prepares. run_job must notice this before converting or copying back.
TEST_F(Worker, ACancelWhileTheWorkerStillPreparesIsNotLost) {
  enqueue(album_);
  // Job 2 has an archived result of its rate waiting: it would be copied back.
  test::write_tone_flac(folders_.archive / "Album" / "02.flac", 88200, 0.05);
  for (const std::uint64_t id : {1, 2}) {
    const std::optional<Job> job = take_next_job(*state_);
    ASSERT_TRUE(job.has_value());
    // The remove route, as it answers while the worker checks the
    // destination and the archive.
    EXPECT_EQ(remove_route(*state_, std::to_string(id)), json({{"cancelling", true}, {"ok", true}}));
    run_job(*state_, *job, engine_.converter());
    EXPECT_EQ(last_job_lines().back(), "  abgebrochen: " + job->source.string());
  }
  EXPECT_TRUE(test::queue_copy(*state_).empty());
  // Neither job reached the converter, and job 2's archived copy was not copied back.
  EXPECT_EQ(engine_.calls, 0);
  EXPECT_FALSE(fs::exists(folders_.out / "Album" / "02.flac"));
}

// The stale cancel flag is set before the job is taken; the job must still run to the end.
TEST_F(Worker, ACancelMeantForAnEarlierJobDoesNotStopTheNext) {
  enqueue(album_);
  state_->progress.cancel = true;  // left from a job that finished before it was seen
  run_next(engine_.converter());
  // Done rather than cancelled: the earlier request did not carry over to this job.
  EXPECT_EQ(test::queue_copy(*state_)[0].state, JobState::Done);
}

// Calls convert_job directly with a Progress whose cancel flag is already set.
TEST_F(Worker, TheServersConversionKeepsACancelRequestMadeBeforeItStarts) {
  base::Progress progress;
  progress.cancel = true;
  try {
    convert_job(album_ / "01.wav", first_, folders_.out, flac_settings(), progress,
                [](std::string) {});
    // Reached only when convert_job returns normally.
    ADD_FAILURE() << "converted despite the cancel request";
  } catch (const base::Error& error) {
    EXPECT_TRUE(error.is_cancelled()) << error.short_text();
  }
  EXPECT_FALSE(fs::exists(first_));
}

// The album's folder in the output folder is a link planted by someone
// else: the conversion fails naming it, and nothing is written where it leads.
TEST_F(Worker, AnOutputFolderThatIsALinkFailsTheJobAndWritesNothingThere) {
  // The output's album folder is a directory link to `decoy`. The real convert_job must refuse it,
  // and `decoy` must remain empty.
  const fs::path decoy = folders_.base / "decoy";
  fs::create_directories(decoy);
  fs::create_directory_symlink(decoy, folders_.out / "Album");
  enqueue(album_);
  // The real converter is used, since the check lies in how it writes.
  run_next(convert_job);
  const Job job = test::queue_copy(*state_)[0];
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_THAT(job.message, HasSubstr((folders_.out / "Album").string()));
  EXPECT_TRUE(fs::is_empty(decoy));
}

TEST_F(Worker, ExpectedRateOfAnArchivedResult) {
  struct Case {
    engine::Format format;
    std::string target;
    engine::Family family;
    std::uint32_t dsd;
    std::uint32_t source_hz;
    std::optional<std::uint32_t> expected;
  };
  using engine::Family;
  using engine::Format;
  // Expected output rates per format, family, DSD multiple and source rate. DSF gives DSD multiple
  // × base rate: 64 × 44,100 = 2,822,400, 128 × 48,000 = 6,144,000 with F48k, and 512 × 44,100 =
  // 22,579,200 with F44k1, even from a 96 kHz source. FLAC "8fs" gives 8 × 44,100 = 352,800 or 8 ×
  // 48,000 = 384,000. A plain number is taken as Hz, and the unknown "9fs" has no rate.
  const Case cases[] = {
      {Format::Dsf, "8fs", Family::Auto, 64, 44100, 2'822'400},
      {Format::Dsf, "8fs", Family::Auto, 128, 48000, 5'644'800},  // Auto writes 44.1 kHz multiples
      {Format::Dsf, "8fs", Family::F48k, 128, 44100, 6'144'000},
      {Format::Dsf, "8fs", Family::F44k1, 512, 96000, 22'579'200},
      {Format::Flac, "8fs", Family::Auto, 128, 44100, 352'800},
      {Format::Flac, "8fs", Family::Auto, 128, 48000, 384'000},
      {Format::Wav, "dxd", Family::F48k, 128, 44100, 384'000},
      {Format::Wav, "96000", Family::Auto, 128, 44100, 96'000},
      {Format::Flac, "9fs", Family::Auto, 128, 44100, std::nullopt},
  };
  // Each case starts from flac_settings(target) and overrides the format, family and DSD multiple.
  for (const Case& c : cases) {
    engine::Settings settings = flac_settings(c.target);
    settings.format = c.format;
    settings.family = c.family;
    settings.dsd = c.dsd;
    EXPECT_EQ(expected_result_rate(settings, c.source_hz), c.expected) << c.target << " " << c.dsd;
  }
}

// An archived file is copied back only if its header states the expected rate; otherwise the track
// is converted.
TEST_F(Worker, ArchivedResultsOfTheExpectedRateAreCopiedBack) {
  struct Case {
    engine::Format format;
    engine::Family family;
    std::uint32_t dsd;
    std::uint32_t source_hz;
    std::function<void(const fs::path& archived)> make;  // the archived file
    std::string extension;
    bool copied_back;
  };
  using engine::Family;
  using engine::Format;
  // Returns a maker that writes exactly the given header bytes as the archived file.
  const auto dsf = [](std::vector<std::uint8_t> head) {
    return [head](const fs::path& archived) {
      fs::create_directories(archived.parent_path());
      test::write_bytes(archived, head);
    };
  };
  const auto flac_at = [](std::uint32_t rate_hz) {
    return [rate_hz](const fs::path& archived) { test::write_tone_flac(archived, rate_hz, 0.02); };
  };
  // One byte short of 60, so the header cannot be read whole and the case expects no copy-back.
  std::vector<std::uint8_t> short_head = dsf_head(2'822'400);
  short_head.pop_back();
  // DSF 64 at 44.1 kHz expects 2,822,400 and matches. DSD128 at 44.1 kHz expects 5,644,800, so a
  // 2,822,400 file is converted anew. At 48 kHz with Auto, 5,644,800 matches and 6,144,000 does
  // not. A wrong identifier at byte 0 or 28, or a short header, is rejected. FLAC "8fs" at 44.1
  // kHz matches 352,800 but not 384,000.
  const std::vector<Case> cases = {
      {Format::Dsf, Family::Auto, 64, 44100, dsf(dsf_head(2'822'400)), "dsf", true},
      {Format::Dsf, Family::Auto, 128, 44100, dsf(dsf_head(2'822'400)), "dsf", false},
      {Format::Dsf, Family::Auto, 128, 48000, dsf(dsf_head(6'144'000)), "dsf", false},
      {Format::Dsf, Family::Auto, 128, 48000, dsf(dsf_head(5'644'800)), "dsf", true},
      {Format::Dsf, Family::Auto, 64, 44100, dsf(dsf_head(2'822'400, "RIFF")), "dsf", false},
      {Format::Dsf, Family::Auto, 64, 44100, dsf(dsf_head(2'822'400, "DSD ", "data")), "dsf", false},
      {Format::Dsf, Family::Auto, 64, 44100, dsf(short_head), "dsf", false},
      {Format::Flac, Family::Auto, 128, 44100, flac_at(352'800), "flac", true},
      {Format::Flac, Family::Auto, 128, 44100, flac_at(384'000), "flac", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path folder = music_ / ("Case" + std::to_string(i));
    test::write_tone_wav(folder / "t.wav", c.source_hz, 0.05);
    engine::Settings settings = flac_settings("8fs");
    settings.format = c.format;
    settings.family = c.family;
    settings.dsd = c.dsd;
    state_->settings.set(settings);
    enqueue(folder);
    // The archive mirrors the output layout: "CaseN/t.dsf" or "CaseN/t.flac" under both folders.
    const fs::path relative = fs::path(folder.filename()) / ("t." + c.extension);
    const fs::path archived = folders_.archive / relative;
    c.make(archived);
    // The converter count is compared before and after each job, since it keeps rising across the
    // cases.
    const int calls_before = engine_.calls;
    run_next(engine_.converter());
    const Job job = test::queue_copy(*state_).back();
    EXPECT_EQ(job.state, JobState::Done) << i;
    // A copy-back skips the converter; any other case converts once.
    EXPECT_EQ(engine_.calls - calls_before, c.copied_back ? 0 : 1) << i;
    if (!c.copied_back) continue;
    EXPECT_EQ(job.message, "aus dem Archiv kopiert, nicht neu gerechnet") << i;
    // The seconds come from the 0.05 s tone measured at queuing. Elapsed stays 0 because nothing
    // was computed.
    EXPECT_NEAR(job.seconds, 0.05, 1e-9) << i;  // from the facts at queuing
    EXPECT_EQ(job.elapsed, 0.0) << i;
    EXPECT_EQ(test::read_file(folders_.out / relative), test::read_file(archived)) << i;
    EXPECT_EQ(last_job_lines(), (std::vector<std::string>{
                                    "▶ " + job.source.string(),
                                    "  aus dem Archiv kopiert: " + archived.string()}))
        << i;
  }
}

// The archive holds a matching 88,200 Hz result for 01, so the worker tries to copy it back. The
// blocked temporary name makes that copy fail.
TEST_F(Worker, AFailedCopyBackFailsTheJob) {
  enqueue(album_);
  test::write_tone_flac(folders_.archive / "Album" / "01.flac", 88200, 0.05);
  // A folder under the copy's temporary name: the copy cannot be written.
  fs::create_directories(folders_.out / "Album" / ".01.flac.kopie");
  run_next(engine_.converter());
  const Job job = test::queue_copy(*state_)[0];
  // The failure names the file it concerns.
  const std::string failure =
      (folders_.out / "Album" / ".01.flac.kopie").string() + ": Is a directory";
  // The failed copy ends the job; it does not fall back to converting.
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.message, failure);
  EXPECT_EQ(last_job_lines().back(), "  FEHLER beim Kopieren aus dem Archiv: " + failure);
  EXPECT_EQ(engine_.calls, 0);
}

// The picture and booklet are copied into the output when queued. notes.txt appears in the output
// afterwards and is left out of the archive, while the other two are archived beside the result.
TEST_F(Worker, AutomaticArchivingCopiesTheResultWithItsPicturesAndBooklets) {
  test::make_file(album_ / "cover.jpg", 300, 'c');
  test::make_file(album_ / "booklet.PDF", 200, 'b');
  enqueue(album_);  // copies the extras into the output folder
  // A file that was not among the extras at queuing.
  test::make_file(folders_.out / "Album" / "notes.txt", 10);
  set_archiving(true);
  run_next(engine_.converter());
  const fs::path archived = folders_.archive / "Album";
  EXPECT_TRUE(fs::exists(archived / "01.flac"));
  EXPECT_EQ(test::read_file(archived / "cover.jpg"), test::read_file(album_ / "cover.jpg"));
  EXPECT_EQ(test::read_file(archived / "booklet.PDF"), test::read_file(album_ / "booklet.PDF"));
  // Only the result and the extras known at queuing reach the archive.
  EXPECT_FALSE(fs::exists(archived / "notes.txt"));
  EXPECT_THAT(last_job_lines(),
              ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                          "  ins Archiv kopiert → " + (archived / "01.flac").string(),
                          HasSubstr("  fertig in 93.4 s → ")));
  EXPECT_EQ(test::queue_copy(*state_)[0].state, JobState::Done);

  // The result's own copy fails: no picture follows, the job is still done.
  fs::create_directories(archived / ".02.flac.kopie");
  // Removing the archived cover shows whether the second job archives any extras after its result
  // copy failed.
  fs::remove(archived / "cover.jpg");
  run_next(engine_.converter());
  EXPECT_FALSE(fs::exists(archived / "02.flac"));
  EXPECT_FALSE(fs::exists(archived / "cover.jpg"));
  EXPECT_THAT(last_job_lines(),
              ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                          "  Archiv: Kopieren fehlgeschlagen: " +
                              (archived / ".02.flac.kopie").string() + ": Is a directory",
                          HasSubstr("  fertig in ")));
  EXPECT_EQ(test::queue_copy(*state_)[1].state, JobState::Done);
}

// Links planted below the output folder and the archive are never read
// through: one beside the result is left out of the archiving and named, and
// an archived result that is a link is not copied back (the track is
// converted instead).
TEST_F(Worker, ArchivingAndCopyingBackReadNothingThroughALink) {
  // A file outside the music, output and archive folders, readable only by its owner. Its contents
  // must not reach the archive.
  const fs::path secret = folders_.base / "outside" / "secret";
  test::make_file(secret, 6, 's');
  // Owner-only permissions on the file behind the link.
  fs::permissions(secret, fs::perms(0600));
  test::make_file(album_ / "cover.jpg", 30, 'c');
  enqueue(album_);
  // Planted after queuing, under a name the archiving would otherwise take as a booklet.
  fs::create_symlink(secret, folders_.out / "Album" / "booklet.pdf");
  set_archiving(true);
  run_next(engine_.converter());
  const fs::path archived = folders_.archive / "Album";
  EXPECT_TRUE(fs::exists(archived / "01.flac"));
  EXPECT_EQ(test::read_file(archived / "cover.jpg"), std::string(30, 'c'));
  // symlink_status also finds a dangling link, so this shows that neither a copy nor a link was
  // made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(archived / "booklet.pdf")));
  EXPECT_THAT(last_job_lines(),
              ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                          "  Archiv: ausgelassen (symbolische Verknüpfung, ihr wird nicht "
                          "gefolgt): booklet.pdf",
                          "  ins Archiv kopiert → " + (archived / "01.flac").string(),
                          HasSubstr("  fertig in ")));

  set_archiving(false);
  // A FLAC at 88,200 Hz, the rate job 2 would accept, placed outside the archive and reached only
  // through a link.
  test::write_tone_flac(folders_.base / "outside" / "02.flac", 88200, 0.05);
  fs::permissions(folders_.base / "outside" / "02.flac", fs::perms(0600));
  // The archived 02.flac is a link, so it is not copied back even though its rate would match.
  fs::create_symlink(folders_.base / "outside" / "02.flac", archived / "02.flac");
  run_next(engine_.converter());
  // Two converter calls, one for each job, so job 2 was converted.
  EXPECT_EQ(engine_.calls, 2);
  EXPECT_EQ(fs::file_size(folders_.out / "Album" / "02.flac"), 10u);  // converted
}

// An archived result of the same size is no proof of the same result (a
// 32-bit WAV at 264.6 kHz and a 24-bit one at 352.8 kHz have the same size):
// the fresh result always replaces it. A picture that is unchanged is
// skipped, and the log says so.
TEST_F(Worker, AFreshResultReplacesTheArchivedOneAndASkipIsLoggedAsASkip) {
  // The first job archives over an archived result of the same 10-byte size. The second finds the
  // cover already archived unchanged and logs one skip.
  test::make_file(album_ / "cover.jpg", 30, 'c');
  enqueue(album_);
  set_archiving(true);
  const fs::path archived = folders_.archive / "Album";
  // Same size as the fake engine's result, but filled with 'o'.
  test::make_file(archived / "01.flac", 10, 'o');
  run_next(engine_.converter());
  // The fake's 10-byte result, 'x' throughout, has replaced the archived bytes.
  EXPECT_EQ(test::read_file(archived / "01.flac"), std::string(10, 'x'));
  EXPECT_THAT(last_job_lines(),
              ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                          "  ins Archiv kopiert → " + (archived / "01.flac").string(),
                          HasSubstr("  fertig in ")));
  run_next(engine_.converter());
  // The cover archived by job 1 is unchanged, so job 2 skips it and says so in the log.
  EXPECT_THAT(last_job_lines(),
              ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                          "  Archiv: 1 unveränderte Datei übersprungen",
                          "  ins Archiv kopiert → " + (archived / "02.flac").string(),
                          HasSubstr("  fertig in ")));
}

// A cancel that reaches the automatic archiving stops it: the job is
// answered as cancelling, so it ends cancelled, not "fertig", and no
// temporary file stays in the archive.
TEST_F(Worker, ACancelDuringTheArchivingStopsItAndTheJob) {
  enqueue(album_);
  set_archiving(true);
  // The flag is set after the result is written, so the cancel reaches only the archiving step
  // that follows.
  engine_.behaviour = [this](const fs::path& destination) {
    test::make_file(destination, 10);
    state_->progress.cancel = true;  // the remove route, after the conversion's last test
    return engine::TrackResult{0.0, 1.0, 1.0, 88200};
  };
  // The log shows the archive copy stopping, then the job's cancel line; there is no "fertig"
  // line.
  run_next(engine_.converter());
  EXPECT_THAT(last_job_lines(), ElementsAre(HasSubstr("▶ "), "  Zeile der Umwandlung",
                                            "  Archiv: Kopieren abgebrochen",
                                            "  abgebrochen: " + (album_ / "01.wav").string()));
  EXPECT_EQ(test::queue_copy(*state_).size(), 1u);
  EXPECT_FALSE(fs::exists(folders_.archive / "Album" / "01.flac"));
  // The temporary copy was removed as well as never finished.
  EXPECT_FALSE(fs::exists(folders_.archive / "Album" / ".01.flac.kopie"));
}

// The same for a copy back from the archive: the copy stops, the job leaves
// the queue, and nothing stays in the output folder.
TEST_F(Worker, ACancelDuringTheCopyBackStopsItAndTheJob) {
  // The archived 88,200 Hz FLAC makes job 1 a copy-back; the test holds the claim on its
  // destination so the remove can arrive meanwhile.
  enqueue(album_);
  test::write_tone_flac(folders_.archive / "Album" / "01.flac", 88200, 0.05);
  const std::optional<Job> job = take_next_job(*state_);
  ASSERT_TRUE(job.has_value());
  std::thread running;
  {
    // The copy back waits for this claim on its destination while the
    // remove route answers.
    const DestinationClaim hold(state_->claims, first_);
    // run_job runs on its own thread because it blocks on the claim held in this block.
    running = std::thread([&] { run_job(*state_, *job, engine_.converter()); });
    // Gives the job time to reach its wait on the claim before the remove is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The remove arrives while the claim is still held; the claim is released as the block ends.
    EXPECT_EQ(remove_route(*state_, "1"), json({{"cancelling", true}, {"ok", true}}));
  }
  // Joined after the claim is released, so run_job can return.
  running.join();
  EXPECT_EQ(last_job_lines().back(), "  abgebrochen: " + (album_ / "01.wav").string());
  EXPECT_EQ(test::queue_copy(*state_).size(), 1u);
  // Neither a copy nor its temporary file stayed in the output album folder.
  EXPECT_TRUE(fs::is_empty(folders_.out / "Album"));
  EXPECT_EQ(engine_.calls, 0);
}

TEST_F(Worker, WithoutAutomaticArchivingNothingGoesToTheArchive) {
  enqueue(album_);
  run_next(engine_.converter());
  EXPECT_TRUE(fs::is_empty(folders_.archive));
}

// Quiet mode is switched on before the worker starts, so neither job may begin until it is
// switched off.
TEST_F(Worker, QuietModeHoldsTheQueueUntilItIsSwitchedOff) {
  quiet_route(*state_, "true");
  test::WorkerThread worker(*state_, engine_.converter());
  enqueue(album_);
  // Time enough for a running worker to have started a job if quiet mode did not hold it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine_.calls, 0);
  EXPECT_EQ(test::queue_copy(*state_)[0].state, JobState::Waiting);
  quiet_route(*state_, "false");
  // Both tracks of the album run once quiet mode is off.
  EXPECT_TRUE(test::eventually([&] { return engine_.calls == 2; }));
}

// A real DSD64 conversion of a 1 s tone. Quiet mode comes on inside the converter, so the job is
// already Running when the modulation meets it.
TEST_F(Worker, QuietModePausesARunningDsdModulation) {
  test::write_tone_wav(music_ / "Long" / "long.wav", 44100, 1.0);
  engine::Settings dsd64 = server_default_settings();
  dsd64.dsd = 64;
  state_->settings.set(dsd64);
  // Quiet mode comes on while the job is already running, before the
  // modulation starts.
  const JobConverter convert = [this](const fs::path& source, const fs::path& destination,
                                      const fs::path& root, const engine::Settings& settings,
                                      base::Progress& progress, const engine::LogSink& log) {
    // Quiet mode is switched on inside the job, just before the real conversion starts.
    quiet_route(*state_, "true");
    return convert_job(source, destination, root, settings, progress, log);
  };
  test::WorkerThread worker(*state_, convert);
  // Declared after the worker, so it ends quiet mode before the worker is
  // joined, whatever the test's outcome: a paused modulation would never end.
  struct QuietOff {
    AppState& state;
    // Runs at the end of scope before the worker's destructor, so the paused modulation can finish
    // and the worker can be joined.
    ~QuietOff() { quiet_route(state, "false"); }
  } quiet_off{*state_};
  enqueue(music_ / "Long");
  base::Progress& progress = state_->progress;
  // Waits until the modulation has a total and has made some progress.
  ASSERT_TRUE(test::eventually([&] { return progress.total > 0 && progress.done > 0; }));
  // Every channel's modulator reaches its first pause test within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The progress at the pause; it must not move in the next 600 ms.
  const std::uint64_t paused_at = progress.done;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // No progress during the wait and not yet complete, so the job is paused rather than finished.
  EXPECT_EQ(progress.done, paused_at);
  EXPECT_LT(progress.done, progress.total);
  const json status = status_reply(*state_);
  EXPECT_EQ(status["current"]["stage"], "Modulator");
  EXPECT_EQ(status["current"]["eta"], nullptr);
  EXPECT_EQ(status["quiet"], true);

  quiet_route(*state_, "false");
  ASSERT_TRUE(test::eventually([&] { return test::queue_copy(*state_)[0].state != JobState::Running; }));
  EXPECT_EQ(test::queue_copy(*state_)[0].state, JobState::Done);
  // The result's DSF header states 2,822,400 Hz, which is 64 × 44,100.
  EXPECT_EQ(archived_result_rate(folders_.out / "Long" / "long.dsf"), 2'822'400u);
}

// Starts the real server program on an ephemeral port with this folder's library and output,
// queues one album over HTTP, and polls /api/status until the job has left "wartet" and "laeuft".
TEST(WorkerEndToEnd, AnAlbumQueuedOverHttpConvertsUntilTheStatusSaysDone) {
  test::ScratchFolder folder;
  const fs::path music = folder / "music";
  const fs::path out = folder / "out";
  test::write_tone_wav(music / "Album" / "01 Ton.wav", 44100, 0.2);
  fs::create_directories(folder / "tmp");
  test::ServerProcess::Options options;
  // Points the server's TMPDIR at the scratch folder.
  options.environment = {"TMPDIR=" + (folder / "tmp").string()};
  options.working_folder = folder.path();
  // "--port 0" lets the system pick a free port; server.port() supplies the one actually bound.
  test::ServerProcess server({"--config", (folder / "setup.json").string(), "--bind", "127.0.0.1",
                              "--port", "0", "--library", music.string(), "--output", out.string()},
                             options);

  // The queue request and the later comparisons of the log and result use canonical paths, so both
  // name the files the same way.
  const json body = {{"paths", {(fs::canonical(music) / "Album").string()}}};
  const test::HttpResponse queued =
      test::http_exchange(server.port(), "POST", "/api/queue", body.dump());
  ASSERT_EQ(queued.status, 200u) << queued.body;
  EXPECT_EQ(json::parse(queued.body), json({{"added", 1}, {"present", 0}}));

  json status;
  // Polls every 50 ms for up to 120 s; on timeout the assertion prints the last status.
  ASSERT_TRUE(test::eventually(
      [&] {
        status = json::parse(test::http_exchange(server.port(), "GET", "/api/status").body);
        // Done once the first job is neither waiting nor running, whatever its outcome; the
        // outcome is checked afterwards.
        return status["queue"][0]["state"] != "wartet" && status["queue"][0]["state"] != "laeuft";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(50)))
      << status.dump();
  const json& job = status["queue"][0];
  EXPECT_EQ(job["state"], "fertig") << status.dump();
  EXPECT_TRUE(std::regex_match(job["message"].get<std::string>(),
                               std::regex(R"(\d+ s gerechnet · [+-]\d+\.\d dB)")))
      << job["message"];
  // The title is the file name "01 Ton.wav" without the number and extension.
  EXPECT_EQ(job["title"], "Ton");
  EXPECT_EQ(job["target"], "DSD128");
  EXPECT_NEAR(job["seconds"].get<double>(), 0.2, 1e-9);
  EXPECT_EQ(status["current"], nullptr);
  const fs::path result = fs::canonical(out) / "Album" / "01 Ton.dsf";
  // The default settings give DSD128 here: 128 × 44,100 = 5,644,800 Hz in the result's header.
  EXPECT_EQ(archived_result_rate(result), 5'644'800u);
  const std::vector<std::string> log = status["log"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "▶ " + (fs::canonical(music) / "Album" / "01 Ton.wav").string()),
            log.end());
  // The "fertig" line names the canonical result path at its end.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.starts_with("  fertig in ") && line.ends_with(" → " + result.string());
  }));
}

}  // namespace
}  // namespace tessarine::server
