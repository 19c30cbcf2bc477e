// The queue routes over real sockets: queuing albums, tracks and whole
// folders with their facts and extras, duplicates, results already present,
// refusals, removing, clearing and quiet mode. No worker runs here, so jobs
// stay where the routes put them.
#include "server/jobs/queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "io/types.h"
#include "io/write.h"
#include "server/jobs/worker.h"
#include "server/setup/settings_json.h"
#include "server/state/jobs.h"
#include "support/error_text.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/language.h"
#include "support/queue_state.h"
#include "support/storage_state.h"
#include "support/test_server.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_exchange;
using test::HttpResponse;

json enqueue_body(const std::vector<fs::path>& paths) {
  json list = json::array();
  for (const fs::path& path : paths) list.push_back(path.string());
  return json{{"paths", list}};
}

json json_of(const HttpResponse& reply) { return json::parse(reply.body); }

// Music/Album holds a tagged FLAC, a file that is no audio at all, a cover, a
// booklet and a text file; the output folder exists and is empty.
class QueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_tone_flac(album_ / "01 Eins.flac", 44100, 0.1,
                          {{"TITLE", "Erster Titel"}, {"ARTIST", "Anna"}, {"ALBUM", "Platte"}});
    test::make_file(album_ / "02 Zwei.flac", 100, 'z');  // unreadable as audio
    test::make_file(album_ / "cover.jpg", 3000, 'c');
    test::make_file(album_ / "booklet.pdf", 2000, 'b');
    test::make_file(album_ / "notes.txt", 10, 'n');
    fs::create_directories(folders_.out);
    engine::Settings settings = server_default_settings();
    settings.format = engine::Format::Flac;
    settings.target = "2fs";
    state_->settings.set(settings);
  }

  HttpResponse post(const std::string& target, const std::string& body = {}) {
    return http_exchange(server_.port(), "POST", target, body);
  }

  json enqueue(const std::vector<fs::path>& paths) {
    const HttpResponse reply = post("/api/queue", enqueue_body(paths).dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return json_of(reply);
  }

  void set_states(std::initializer_list<JobState> states) {
    auto it = states.begin();
    for (const Job& job : state_->queue.jobs()) {
      if (it == states.end()) break;
      const JobState s = *it++;
      state_->queue.update(job.id, [s](Job& entry) -> std::optional<std::string> {
        entry.state = s;
        return std::nullopt;
      });
    }
  }

  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> result;
    for (const Job& job : test::queue_copy(*state_)) result.push_back(job.id);
    return result;
  }

  test::StorageFolders folders_;
  fs::path music_ = folders_.base / "music";
  fs::path album_ = music_ / "Album";
  SharedState state_ = test::storage_state({music_}, folders_.out);
  test::TestServer server_{state_};
};

TEST_F(QueueRoutes, AlbumGivesOneJobPerTrackWithItsFactsAndCopiesTheExtras) {
  EXPECT_EQ(enqueue({album_}), json({{"added", 2}, {"present", 0}}));
  const std::vector<Job> queue = test::queue_copy(*state_);
  ASSERT_EQ(queue.size(), 2u);
  const Job& tagged = queue[0];
  EXPECT_EQ(tagged.id, 1u);
  EXPECT_EQ(tagged.state, JobState::Waiting);
  EXPECT_EQ(tagged.source, album_ / "01 Eins.flac");
  EXPECT_EQ(tagged.destination, folders_.out / "Album" / "01 Eins.flac");
  EXPECT_EQ(tagged.path, (album_ / "01 Eins.flac").string());
  EXPECT_EQ(tagged.title, "Erster Titel");
  EXPECT_EQ(tagged.artist, "Anna");
  EXPECT_EQ(tagged.album, "Platte");
  EXPECT_NEAR(tagged.seconds, 0.1, 1e-9);
  EXPECT_EQ(tagged.elapsed, 0.0);
  EXPECT_EQ(tagged.message, "");
  EXPECT_EQ(tagged.target, "PCM 2fS · FLAC");
  EXPECT_EQ(tagged.settings, state_->settings.get());
  // Without readable facts: the file name without extension, no length.
  const Job& unreadable = queue[1];
  EXPECT_EQ(unreadable.id, 2u);
  EXPECT_EQ(unreadable.state, JobState::Waiting);
  EXPECT_EQ(unreadable.title, "02 Zwei");
  EXPECT_EQ(unreadable.artist, "");
  EXPECT_EQ(unreadable.album, "");
  EXPECT_EQ(unreadable.seconds, 0.0);

  const fs::path copied = folders_.out / "Album";
  EXPECT_EQ(test::read_file(copied / "cover.jpg"), test::read_file(album_ / "cover.jpg"));
  EXPECT_EQ(test::read_file(copied / "booklet.pdf"), test::read_file(album_ / "booklet.pdf"));
  EXPECT_FALSE(fs::exists(copied / "notes.txt"));
  EXPECT_FALSE(fs::exists(copied / ".cover.jpg.kopie"));
}

// A link loop inside an album is skipped with one log line; the album's
// tracks are queued all the same. A folder that a second link leads to is
// planned once, and the second way is named in the log too.
TEST_F(QueueRoutes, ALinkLoopInAnAlbumIsSkippedWithALogLine) {
  fs::create_directory_symlink(".", album_ / "again");
  EXPECT_EQ(enqueue({album_}), json({{"added", 2}, {"present", 0}}));
  EXPECT_EQ(test::log_copy(*state_), std::vector<std::string>{"Ordnerschleife übersprungen: " +
                                                              (album_ / "again").string()});
}

TEST_F(QueueRoutes, AFolderReachedTwiceIsPlannedOnceAndNamed) {
  const fs::path other = music_ / "Other";
  test::write_tone_wav(other / "03.wav", 48000, 0.05);
  fs::create_directory_symlink(other, album_ / "a");
  fs::create_directory_symlink(other, album_ / "b");
  EXPECT_EQ(enqueue({album_}), json({{"added", 3}, {"present", 0}}));
  EXPECT_EQ(test::log_copy(*state_),
            std::vector<std::string>{"Ordner schon auf anderem Weg durchlaufen, übersprungen: " +
                                     (album_ / "b").string()});
}

// The extras of an album follow a link only when its real path lies inside a
// music folder: a private file elsewhere that a link in the album leads to is
// not copied into the output folder (where other users read), and the log
// names the link. A copy keeps its source's permission bits.
TEST_F(QueueRoutes, ExtrasFollowALinkOnlyIntoAMusicFolder) {
  const fs::path secret = folders_.base / "outside" / "secret";
  test::make_file(secret, 6, 's');
  fs::permissions(secret, fs::perms(0600));
  fs::create_symlink(secret, album_ / "scan.pdf");
  test::make_file(music_ / "Shared" / "front.png", 7, 'f');
  fs::create_symlink("../Shared/front.png", album_ / "front.png");
  fs::permissions(album_ / "booklet.pdf", fs::perms(0600));
  const ::mode_t mask = ::umask(022);
  enqueue({album_});
  ::umask(mask);
  const fs::path copied = folders_.out / "Album";
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied / "scan.pdf")));
  EXPECT_EQ(test::read_file(copied / "front.png"), "fffffff");
  EXPECT_EQ(test::read_file(copied / "cover.jpg"), test::read_file(album_ / "cover.jpg"));
  EXPECT_EQ(fs::status(copied / "booklet.pdf").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(copied / "cover.jpg").permissions(), fs::perms(0644));
  EXPECT_EQ(
      test::log_copy(*state_),
      std::vector<std::string>{"ausgelassen (Verknüpfung führt aus den Musikordnern hinaus): " +
                               (album_ / "scan.pdf").string()});
}

TEST_F(QueueRoutes, TracksOfActiveJobsAreSkippedAndIdsCountOn) {
  const fs::path other = music_ / "Other";
  test::write_tone_wav(other / "03.wav", 48000, 0.05);
  enqueue({album_});
  EXPECT_EQ(enqueue({album_}), json({{"added", 0}, {"present", 0}}));
  EXPECT_EQ(enqueue({album_ / "01 Eins.flac"}), json({{"added", 0}, {"present", 0}}));

  // A whole folder is rebuilt under its own name: new destinations.
  EXPECT_EQ(enqueue({music_}), json({{"added", 3}, {"present", 0}}));
  EXPECT_EQ(enqueue({music_}), json({{"added", 0}, {"present", 0}}));
  std::vector<Job> queue = test::queue_copy(*state_);
  ASSERT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue[2].destination, folders_.out / "music" / "Album" / "01 Eins.flac");
  EXPECT_EQ(queue[4].destination, folders_.out / "music" / "Other" / "03.flac");
  EXPECT_TRUE(fs::exists(folders_.out / "music" / "Album" / "cover.jpg"));

  // A single track lands in the folder named after its own folder.
  EXPECT_EQ(enqueue({other / "03.wav"}), json({{"added", 1}, {"present", 0}}));
  EXPECT_EQ(test::queue_copy(*state_).back().destination, folders_.out / "Other" / "03.flac");

  // Finished, failed or present jobs do not hold their destination.
  set_states({JobState::Done, JobState::Failed});
  EXPECT_EQ(enqueue({album_}), json({{"added", 2}, {"present", 0}}));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(QueueRoutes, AResultInPlaceIsQueuedAsPresent) {
  enqueue({album_});
  set_states({JobState::Done, JobState::Done});
  EXPECT_EQ(json_of(post("/api/queue/clear")), json({{"ok", true}}));
  test::make_file(folders_.out / "Album" / "01 Eins.flac", 10);
  // `added` counts the present job as well; `present` tells it apart.
  EXPECT_EQ(enqueue({album_}), json({{"added", 2}, {"present", 1}}));
  const std::vector<Job> queue = test::queue_copy(*state_);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].id, 3u);  // ids of removed jobs are not reused
  EXPECT_EQ(queue[0].state, JobState::Present);
  EXPECT_EQ(queue[0].message, "liegt schon im Ziel");
  EXPECT_EQ(queue[1].state, JobState::Waiting);
  EXPECT_EQ(queue[1].message, "");
}

TEST_F(QueueRoutes, AnAlbumWhoseResultsAreAllInPlaceIsReportedAsPresent) {
  test::make_file(folders_.out / "Album" / "01 Eins.flac", 10);
  test::make_file(folders_.out / "Album" / "02 Zwei.flac", 10);
  const HttpResponse reply = post("/api/queue", enqueue_body({album_}).dump());
  EXPECT_EQ(reply.body, R"({"added":2,"present":2})");
  for (const Job& job : test::queue_copy(*state_)) EXPECT_EQ(job.state, JobState::Present);
}

// A request that names one track or one folder many times adds each
// destination once, and a result already listed as present is not listed
// again; a missing result is still queued beside its present entry.
TEST_F(QueueRoutes, EachDestinationOncePerRequestAndPresentOnlyOnce) {
  test::make_file(folders_.out / "Album" / "01 Eins.flac", 10);
  const std::vector<fs::path> same_track(40, album_ / "01 Eins.flac");
  EXPECT_EQ(enqueue(same_track), json({{"added", 1}, {"present", 1}}));
  EXPECT_EQ(enqueue(same_track), json({{"added", 0}, {"present", 0}}));
  std::vector<fs::path> same_album(40, album_);
  same_album.push_back(album_.string() + "/");
  EXPECT_EQ(enqueue(same_album), json({{"added", 1}, {"present", 0}}));
  std::vector<Job> queue = test::queue_copy(*state_);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].state, JobState::Present);
  EXPECT_EQ(queue[1].state, JobState::Waiting);
  EXPECT_EQ(queue[1].title, "02 Zwei");

  fs::remove(folders_.out / "Album" / "01 Eins.flac");
  EXPECT_EQ(enqueue(same_track), json({{"added", 1}, {"present", 0}}));
  EXPECT_EQ(test::queue_copy(*state_).back().state, JobState::Waiting);
  EXPECT_EQ(enqueue(std::vector<fs::path>(40, music_)), json({{"added", 2}, {"present", 0}}));
  EXPECT_EQ(test::queue_copy(*state_).size(), 5u);
}

TEST_F(QueueRoutes, RefusalsQueueAndCopyNothing) {
  const auto error_of = [](const HttpResponse& reply) {
    EXPECT_EQ(reply.status, 400u);
    return json_of(reply).value("error", std::string("(none)"));
  };
  // FLAC holds no 32-bit samples: the settings check refuses.
  engine::Settings flac32 = state_->settings.get();
  flac32.bits = 32;
  state_->settings.set(flac32);
  EXPECT_EQ(error_of(post("/api/queue", enqueue_body({album_}).dump())),
            test::error_text([&] { engine::check_settings(flac32); }));
  flac32.bits = 24;
  state_->settings.set(flac32);

  EXPECT_EQ(error_of(post("/api/queue", enqueue_body({"/etc"}).dump())),
            "Pfad liegt außerhalb der freigegebenen Ordner");
  EXPECT_EQ(error_of(post("/api/queue", enqueue_body({album_, music_ / "missing"}).dump())),
            "Pfad nicht gefunden: No such file or directory");
  EXPECT_EQ(post("/api/queue", R"({"paths": "x"})").status, 400u);
  state_->setup.update([](SetupState& setup) { setup.output_folder.reset(); });
  EXPECT_EQ(error_of(post("/api/queue", enqueue_body({album_}).dump())),
            "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)");

  EXPECT_TRUE(test::queue_copy(*state_).empty());
  EXPECT_FALSE(fs::exists(folders_.out / "Album"));
  EXPECT_EQ(state_->queue.next_id(), 1u);
}

// Writing beyond the process's file-size limit fails with EFBIG (SIGXFSZ
// ignored) for as long as the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(QueueRoutes, AFailedExtraCopyLeavesNothingThatALaterRequestTakesAsPresent) {
  test::make_file(album_ / "cover.jpg", std::size_t{64} * 1024, 'c');
  {
    const FileSizeLimit limit(rlim_t{16} * 1024);
    EXPECT_EQ(enqueue_route(*state_, Enqueue{{album_.string()}}), json({{"added", 2}, {"present", 0}}));
  }
  const fs::path cover = folders_.out / "Album" / "cover.jpg";
  EXPECT_FALSE(fs::exists(cover)) << "a truncated cover was left under its name";
  EXPECT_FALSE(fs::exists(folders_.out / "Album" / ".cover.jpg.kopie"));
  EXPECT_EQ(fs::file_size(folders_.out / "Album" / "booklet.pdf"), 2000u);
  // The next request for the album copies the cover whole (its tracks are
  // still waiting and are not queued twice).
  EXPECT_EQ(enqueue_route(*state_, Enqueue{{album_.string()}}), json({{"added", 0}, {"present", 0}}));
  EXPECT_EQ(test::read_file(cover), test::read_file(album_ / "cover.jpg"));
}

TEST_F(QueueRoutes, AnExistingExtraIsNeverReplaced) {
  test::make_file(folders_.out / "Album" / "cover.jpg", 5, 'o');
  enqueue({album_});
  EXPECT_EQ(test::read_file(folders_.out / "Album" / "cover.jpg"), "ooooo");
}

TEST_F(QueueRoutes, RemoveCancelsTheRunningJobAndDropsAWaitingOne) {
  enqueue({album_});
  ASSERT_TRUE(take_next_job(*state_).has_value());  // job 1 now "laeuft", as the worker leaves it
  EXPECT_FALSE(state_->progress.cancelled());

  for (const char* target : {"/api/queue/remove", "/api/queue/remove?id=-1", "/api/queue/remove?id=1.0",
                             "/api/queue/remove?id=abc", "/api/queue/remove?id=99"}) {
    EXPECT_EQ(json_of(post(target)), json({{"cancelling", false}, {"ok", true}})) << target;
  }
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(state_->progress.cancelled());

  EXPECT_EQ(json_of(post("/api/queue/remove?id=%2B1")), json({{"cancelling", true}, {"ok", true}}));
  EXPECT_TRUE(state_->progress.cancelled());
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));  // the worker removes it

  EXPECT_EQ(json_of(post("/api/queue/remove?id=2")), json({{"cancelling", false}, {"ok", true}}));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1}));
}

TEST_F(QueueRoutes, ClearKeepsTheActiveJobsInOrder) {
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    test::write_tone_wav(music_ / "Other" / name, 44100, 0.05);
  }
  enqueue({album_, music_ / "Other"});
  set_states({JobState::Done, JobState::Running, JobState::Failed, JobState::Present,
              JobState::Waiting});
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(json_of(post("/api/queue/clear")), json({{"ok", true}}));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2, 5}));
}

TEST_F(QueueRoutes, QuietSetsTheModeAndThePauseFlagAndLogs) {
  struct Case {
    const char* target;
    bool on;
  };
  const Case cases[] = {{"/api/quiet?on=true", true}, {"/api/quiet?on=yes", false},
                        {"/api/quiet?on=1", true},    {"/api/quiet", false},
                        {"/api/quiet?on=TRUE", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(post(c.target)), json({{"quiet", c.on}})) << c.target;
    EXPECT_EQ(state_->quiet.load(), c.on) << c.target;
    EXPECT_EQ(state_->progress.pause.load(), c.on) << c.target;
    EXPECT_EQ(test::log_copy(*state_).back(), c.on ? "Ruhemodus an" : "Ruhemodus aus");
  }
  const test::Language english(true);
  post("/api/quiet?on=true");
  EXPECT_EQ(test::log_copy(*state_).back(), "Quiet mode on");
}

// Tracks without tags are named from their file and folder names: a FLAC
// with an embedded cover (read without its picture) and a WAV.
TEST_F(QueueRoutes, UntaggedTracksAreNamedFromTheirNames) {
  const fs::path folder = music_ / "Bert - Sammlung (2003)";
  io::Picture cover;
  cover.mime = "image/jpeg";
  cover.data.assign(300'000, 0xAB);
  test::write_tone_flac(folder / "03 - Lied.flac", 44100, 0.1);
  io::write_flac(folder / "04 - Bild.flac", 48000, 24, test::tone_channels(48000, 0.2), {},
                 std::span(&cover, 1));
  test::write_tone_wav(folder / "05 - Welle.wav", 44100, 0.3);
  EXPECT_EQ(enqueue({folder}), json({{"added", 3}, {"present", 0}}));
  const std::vector<Job> queue = test::queue_copy(*state_);
  ASSERT_EQ(queue.size(), 3u);
  const std::vector<std::string> titles = {"Lied", "Bild", "Welle"};
  const std::vector<double> seconds = {0.1, 0.2, 0.3};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    SCOPED_TRACE(queue[i].path);
    EXPECT_EQ(queue[i].title, titles[i]);
    EXPECT_EQ(queue[i].artist, "Bert");
    EXPECT_EQ(queue[i].album, "Sammlung");
    EXPECT_NEAR(queue[i].seconds, seconds[i], 1e-9);
  }
}

}  // namespace
}  // namespace tessarine::server
