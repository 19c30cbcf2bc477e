#include "server/library/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/folder.h"
#include "base/unique_fd.h"
#include "server/library/archive_routes.h"
#include "support/deep_tree.h"
#include "support/error_text.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/test_server.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_text;
using test::make_file;

// The temporary file beside `destination` that a copy writes first.
fs::path temporary_copy_path(const fs::path& destination) {
  return destination.parent_path() / base::temporary_copy_name(destination.filename());
}

const json kOk = json::parse(R"({"ok":true})");

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The copy's outcome once it has ended and its log line has been written
// (the copy thread writes the line after it has released the copy lock).
CopyRecord wait_for_copy(const AppState& state) {
  std::optional<CopyRecord> result;
  test::finishes_within(std::chrono::seconds(30), "background copy", [&] {
    for (;;) {
      const std::optional<CopyRecord> copy = state.copy.get();
      if (copy && copy->state != CopyState::Running) result = *copy;
      if (result) {
        const std::vector<std::string> log = state.log.lines();
        if (!log.empty() && log.back().ends_with(result->text)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  return result.value_or(CopyRecord{});
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    make_file(out_ / "Album" / "01.flac", 300, 'a');
    make_file(out_ / "Album" / "CD2" / "02.flac", 200, 'b');
    make_file(out_ / "Album" / ".DS_Store", 11);
    make_file(out_ / "Album" / "@eaDir" / "thumb", 13);
    make_file(out_ / "x.flac", 7);
    fs::create_directories(archive_);
    state_ = test::storage_state({}, out_, archive_);
  }
  test::StorageFolders folders_;
  const fs::path& base_ = folders_.base;
  const fs::path& out_ = folders_.out;
  const fs::path& archive_ = folders_.archive;
  SharedState state_;

  CopyDestination in_archive(const fs::path& relative) const { return {archive_, relative}; }
  CopySource in_output(const fs::path& relative) const { return {out_, relative}; }
};

TEST_F(Copy, TreeCopySkipsHiddenNamesAndUnchangedFiles) {
  make_file(archive_ / "Album" / "01.flac", 300, 'z');  // same size and time: kept
  fs::last_write_time(archive_ / "Album" / "01.flac",
                      fs::last_write_time(out_ / "Album" / "01.flac"));
  make_file(archive_ / "Album" / "CD2" / "02.flac", 5);    // other size: replaced
  make_file(out_ / "Album" / "03.flac", 9, 'n');
  make_file(archive_ / "Album" / "03.flac", 9, 'o');  // same size, other time: replaced
  fs::last_write_time(archive_ / "Album" / "03.flac",
                      fs::last_write_time(out_ / "Album" / "03.flac") - std::chrono::hours(1));
  std::uint64_t counter = 0;
  std::vector<std::uint64_t> seen;
  const CopyReport report = copy_tree(in_output("Album"), in_archive("Album"), counter,
                                      [&](std::uint64_t v) { seen.push_back(v); });
  EXPECT_EQ(report.copied_files, 3u);  // @eaDir/thumb too: only hidden names stay out
  EXPECT_EQ(report.skipped_files, 1u);
  EXPECT_EQ(copy_notes(report), std::vector<std::string>{"1 unveränderte Datei übersprungen"});
  EXPECT_EQ(test::read_file(archive_ / "Album" / "03.flac"), "nnnnnnnnn");
  // Copies keep the source's time, so the next copy finds them unchanged.
  EXPECT_EQ(fs::last_write_time(archive_ / "Album" / "03.flac"),
            fs::last_write_time(out_ / "Album" / "03.flac"));
  EXPECT_EQ(
      copy_tree(in_output("Album"), in_archive("Album"), counter, ignore_progress).skipped_files,
      4u);
  fs::remove(out_ / "Album" / "03.flac");
  fs::remove(archive_ / "Album" / "03.flac");
  counter = 0;
  seen.clear();
  copy_tree(in_output("Album"), in_archive("Album"), counter,
            [&](std::uint64_t v) { seen.push_back(v); });
  EXPECT_EQ(counter, 513u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 513u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(names_below(archive_ / "Album"),
            (std::vector<std::string>{"01.flac", "@eaDir", "@eaDir/thumb", "CD2", "CD2/02.flac"}));
  EXPECT_EQ(test::read_file(archive_ / "Album" / "01.flac"), std::string(300, 'z'));
  EXPECT_EQ(test::read_file(archive_ / "Album" / "CD2" / "02.flac"), std::string(200, 'b'));

  std::uint64_t single = 0;
  copy_tree(in_output("x.flac"), in_archive("x.flac"), single, [](std::uint64_t) {});
  EXPECT_EQ(single, 7u);
  EXPECT_EQ(
      names_below(archive_),
      (std::vector<std::string>{"Album", "Album/01.flac", "Album/@eaDir", "Album/@eaDir/thumb",
                                "Album/CD2", "Album/CD2/02.flac", "x.flac"}));
}

// What lies under the temporary name (a left-over file, a link to a file
// elsewhere, a FIFO) is replaced, never written through or waited on.
TEST_F(Copy, TheTemporaryNameIsNeverWrittenThrough) {
  make_file(base_ / "elsewhere", 4, 'k');
  fs::create_directories(archive_ / "Album");
  fs::create_symlink(base_ / "elsewhere", archive_ / "Album" / ".01.flac.kopie");
  ASSERT_EQ(::mkfifo((archive_ / ".x.flac.kopie").c_str(), 0600), 0);
  test::finishes_within(std::chrono::seconds(20), "copies beside odd temporaries", [&] {
    std::uint64_t counter = 0;
    copy_tree(in_output(fs::path("Album") / "01.flac"), in_archive(fs::path("Album") / "01.flac"),
              counter, [](std::uint64_t) {});
    copy_tree(in_output("x.flac"), in_archive("x.flac"), counter, [](std::uint64_t) {});
  });
  EXPECT_EQ(test::read_file(base_ / "elsewhere"), "kkkk");
  EXPECT_EQ(test::read_file(archive_ / "Album" / "01.flac"), std::string(300, 'a'));
  EXPECT_EQ(test::read_file(archive_ / "x.flac"), std::string(7, 'x'));
  EXPECT_EQ(names_below(archive_), (std::vector<std::string>{"Album", "Album/01.flac", "x.flac"}));
}

TEST_F(Copy, FailuresLeaveTheDestinationIntactAndNoTemporaryFile) {
  make_file(archive_ / "old.flac", 5, 'o');
  std::uint64_t counter = 0;
  // A read error: /proc/self/mem is a regular file whose first page cannot be read.
  EXPECT_EQ(error_text([&] {
              copy_tree(CopySource{"/proc/self", "mem"}, in_archive("old.flac"), counter,
                        [](std::uint64_t) {});
            }),
            "/proc/self/mem: Input/output error");
  // A write error in the middle of a file: the file-size limit of the process.
  make_file(out_ / "big.flac", 3 << 20, 'g');
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limit = before;
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string failure = error_text([&] {
    copy_tree(in_output("big.flac"), in_archive("old.flac"), counter, [](std::uint64_t) {});
  });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(failure, (archive_ / ".old.flac.kopie").native() + ": File too large");
  // A failing rename: the destination is a folder.
  make_file(archive_ / "folder.flac" / "inside", 1);
  EXPECT_EQ(error_text([&] {
              copy_tree(in_output("x.flac"), in_archive("folder.flac"), counter,
                        [](std::uint64_t) {});
            }),
            (archive_ / "folder.flac").native() + ": Is a directory");

  EXPECT_EQ(test::read_file(archive_ / "old.flac"), "ooooo");
  EXPECT_EQ(names_below(archive_), (std::vector<std::string>{"folder.flac", "folder.flac/inside", "old.flac"}));
}

TEST_F(Copy, CyclesAndSpecialFilesAreNotCopied) {
  fs::create_directory_symlink(out_ / "Album", out_ / "Album" / "CD2" / "loop");
  ASSERT_EQ(::mkfifo((out_ / "Album" / "pipe.flac").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", out_ / "Album" / "zero.flac");
  std::uint64_t counter = 0;
  CopyReport report;
  test::finishes_within(std::chrono::seconds(20), "copy_tree over a cycle and special files", [&] {
    report = copy_tree(in_output("Album"), in_archive("Album"), counter, [](std::uint64_t) {});
  });
  EXPECT_EQ(names_below(archive_ / "Album"),
            (std::vector<std::string>{"01.flac", "@eaDir", "@eaDir/thumb", "CD2", "CD2/02.flac"}));
  EXPECT_EQ(counter, 513u);
  EXPECT_EQ(report.left_out, (std::vector<LeftOut>{{"CD2/loop", LeftOutKind::Link},
                                                   {"pipe.flac", LeftOutKind::Odd},
                                                   {"zero.flac", LeftOutKind::Link}}));
}

// What a copy leaves out is named; a source that is neither file nor folder
// fails the copy instead of ending "fertig" with nothing copied.
TEST_F(Copy, LeftOutEntriesAreNamedAndAFifoIsNoSource) {
  ASSERT_EQ(::mkfifo((out_ / "Album" / "pipe.flac").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((out_ / "pipe.flac").c_str(), 0600), 0);
  EXPECT_EQ(archive_save(state_, (out_ / "Album").native()), kOk);
  EXPECT_EQ(wait_for_copy(*state_).state, CopyState::Done);
  const std::vector<std::string> log = state_->log.newest(2);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "„Album“ ins Archiv: ausgelassen (weder Datei noch Ordner): pipe.flac",
                     "„Album“ ins Archiv: fertig"}));

  EXPECT_EQ(archive_save(state_, (out_ / "pipe.flac").native()), kOk);
  const CopyRecord done = wait_for_copy(*state_);
  EXPECT_EQ(done.state, CopyState::Failed);
  EXPECT_EQ(done.text,
            "„pipe.flac“ ins Archiv: weder Datei noch Ordner: " + (out_ / "pipe.flac").native());
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive_ / "pipe.flac")));
}

TEST_F(Copy, SecondWriterOfADestinationWaitsThenSkipsTheEqualSize) {
  const fs::path destination = archive_ / "x.flac";
  std::atomic<bool> finished{false};
  std::uint64_t counter = 0;
  std::thread writer;
  {
    const DestinationClaim first(state_->claims, destination);
    writer = std::thread([&] {
      copy_tree(in_output("x.flac"), in_archive("x.flac"), counter, [](std::uint64_t) {},
                {UnchangedFiles::Skip, nullptr, &state_->claims});
      finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished);
    EXPECT_FALSE(fs::exists(temporary_copy_path(destination)));
    make_file(destination, 7, 'f');  // what the first writer wrote, with the source's time
    fs::last_write_time(destination, fs::last_write_time(out_ / "x.flac"));
  }
  writer.join();
  EXPECT_EQ(counter, 7u);
  EXPECT_EQ(test::read_file(destination), "fffffff");
  EXPECT_EQ(temporary_copy_path(destination), archive_ / ".x.flac.kopie");
}

TEST_F(Copy, SaveAndLoadRunInTheBackgroundAndReportTheOutcome) {
  EXPECT_EQ(archive_save(state_, (out_ / "Album").native()), kOk);
  CopyRecord done = wait_for_copy(*state_);
  EXPECT_EQ(done.state, CopyState::Done);
  EXPECT_EQ(done.text, "„Album“ ins Archiv: fertig");
  EXPECT_EQ(done.total, 524u);  // hidden files count in the total, not in done
  EXPECT_EQ(done.done, 513u);
  EXPECT_EQ(state_->log.lines().back(), "„Album“ ins Archiv: fertig");

  fs::remove_all(out_ / "Album");
  EXPECT_EQ(archive_load(state_, (archive_ / "Album" / "CD2").native()), kOk);
  done = wait_for_copy(*state_);
  EXPECT_EQ(done.text, "„Album/CD2“ auf die RAM-Disk: fertig");
  EXPECT_EQ(names_below(out_ / "Album"), (std::vector<std::string>{"CD2", "CD2/02.flac"}));

  // A link named by the request is not followed: the copy fails naming it.
  fs::create_symlink("/proc/self/mem", out_ / "mem.flac");
  EXPECT_EQ(archive_save(state_, (out_ / "mem.flac").native()), kOk);
  done = wait_for_copy(*state_);
  EXPECT_EQ(done.state, CopyState::Failed);
  const std::string failure = "„mem.flac“ ins Archiv: " + (out_ / "mem.flac").native() +
                              ": symbolische Verknüpfung im Weg, ihr wird nicht gefolgt";
  EXPECT_EQ(done.text, failure);
  EXPECT_EQ(state_->log.lines().back(), "Kopieren fehlgeschlagen: " + failure);
}

TEST_F(Copy, RequestsAreCheckedBeforeACopyStarts) {
  EXPECT_EQ(error_text([&] { archive_save(state_, out_.native() + "/"); }), "bitte ein Album oder Stück wählen");
  EXPECT_EQ(error_text([&] { archive_load(state_, archive_.native()); }), "bitte ein Album oder Stück wählen");
  EXPECT_EQ(error_text([&] { archive_save(state_, (archive_).native()); }),
            "Pfad liegt außerhalb der freigegebenen Ordner");
  EXPECT_EQ(error_text([&] { archive_save(test::storage_state({}, out_), (out_ / "x.flac").native()); }),
            "kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)");
  EXPECT_EQ(error_text([&] { archive_load(test::storage_state({}, {}, archive_), "/x"); }),
            "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)");
  EXPECT_FALSE(state_->copy.get().has_value());
}

TEST_F(Copy, TenSimultaneousSavesStartOneCopy) {
  std::atomic<int> started{0}, refused{0};
  {
    // The copy waits on its destination while the requests arrive.
    const DestinationClaim hold(state_->claims, archive_ / "x.flac");
    std::vector<std::thread> requests;
    for (int i = 0; i < 10; ++i) {
      requests.emplace_back([&] {
        const std::string outcome = error_text([&] { archive_save(state_, (out_ / "x.flac").native()); });
        if (outcome == "no error") ++started;
        if (outcome == "es wird gerade schon kopiert, bitte kurz warten") ++refused;
      });
    }
    for (std::thread& request : requests) request.join();
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 9);
  EXPECT_EQ(wait_for_copy(*state_).state, CopyState::Done);
  // Once it has ended, the next request starts and replaces the record.
  EXPECT_EQ(archive_save(state_, (out_ / "Album").native()), kOk);
  EXPECT_EQ(wait_for_copy(*state_).text, "„Album“ ins Archiv: fertig");
}

TEST_F(Copy, ACopyThreadThatCannotStartEndsInFailure) {
  const CopyLauncher failing = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const std::string failure = error_text([&] { archive_save(state_, (out_ / "x.flac").native(), failing); });
  EXPECT_EQ(failure.rfind("„x.flac“ ins Archiv: ", 0), 0u) << failure;
  const std::optional<CopyRecord> copy = state_->copy.get();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->state, CopyState::Failed);
  EXPECT_EQ(copy->text, failure);
}

// A link planted in the output folder or the archive never steers a copy:
// the copy fails naming the link, and nothing appears where it leads.
TEST_F(Copy, CopiesNeverWriteThroughALinkBelowTheOutputOrTheArchive) {
  const fs::path decoy = base_ / "decoy";
  make_file(decoy / "sub" / "a.flac", 4, 'd');
  make_file(archive_ / "B1" / "a.flac", 9, 'n');
  make_file(archive_ / "B1" / "b.flac", 9, 'n');
  fs::create_directory_symlink("../decoy/sub", out_ / "B1");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(archive_load(state_, (archive_ / "B1").native()), kOk);
    const CopyRecord done = wait_for_copy(*state_);
    EXPECT_EQ(done.state, CopyState::Failed);
    EXPECT_NE(done.text.find((out_ / "B1").native()), std::string::npos) << done.text;
  }
  EXPECT_EQ(names_below(decoy), (std::vector<std::string>{"sub", "sub/a.flac"}));
  EXPECT_EQ(test::read_file(decoy / "sub" / "a.flac"), "dddd");

  // Saving: the album's folder in the archive is such a link.
  fs::create_directory_symlink("../decoy/sub", archive_ / "Album");
  EXPECT_EQ(archive_save(state_, (out_ / "Album").native()), kOk);
  EXPECT_EQ(wait_for_copy(*state_).state, CopyState::Failed);
  EXPECT_EQ(names_below(decoy), (std::vector<std::string>{"sub", "sub/a.flac"}));
}

// A link inside the saved album that leads to the archive (or above it)
// would copy the archive into itself without end: it is left out.
TEST_F(Copy, ALinkFromTheSourceIntoTheDestinationIsLeftOut) {
  fs::create_directory_symlink(archive_, out_ / "Album" / "into-archive");
  fs::create_directory_symlink(base_, out_ / "Album" / "CD2" / "above");
  EXPECT_EQ(archive_save(state_, (out_ / "Album").native()), kOk);
  const CopyRecord done = wait_for_copy(*state_);
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(names_below(archive_ / "Album"),
            (std::vector<std::string>{"01.flac", "@eaDir", "@eaDir/thumb", "CD2", "CD2/02.flac"}));
}

// Another process's copy into the same archive file holds its temporary file
// under a lock: that file is neither removed nor renamed into place.
TEST_F(Copy, ATemporaryFileThatAnotherWriterHoldsIsLeftAlone) {
  fs::create_directories(archive_);
  const fs::path temporary = archive_ / ".x.flac.kopie";
  make_file(temporary, 3, 't');
  const base::UniqueFd holder(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  std::uint64_t counter = 0;
  EXPECT_NE(error_text([&] {
              copy_tree(in_output("x.flac"), in_archive("x.flac"), counter, ignore_progress);
            }),
            "no error");
  EXPECT_EQ(test::read_file(temporary), "ttt");
  EXPECT_FALSE(fs::exists(archive_ / "x.flac"));
}

TEST_F(Copy, OnlyTheWritersOwnTemporaryFileIsRenamedIntoPlace) {
  make_file(out_ / "big.flac", 9 << 20, 'b');
  const fs::path temporary = archive_ / ".big.flac.kopie";
  bool swapped = false;
  std::uint64_t counter = 0;
  const std::string failure = error_text([&] {
    copy_tree(in_output("big.flac"), in_archive("big.flac"), counter, [&](std::uint64_t) {
      if (swapped) return;
      swapped = true;  // another writer took the name over meanwhile
      fs::remove(temporary);
      make_file(temporary, 6, 'o');
    });
  });
  EXPECT_NE(failure, "no error");
  EXPECT_FALSE(fs::exists(archive_ / "big.flac"));
  EXPECT_EQ(test::read_file(temporary), "oooooo");
}

// The routes over real sockets, with a private file of the server's user
// outside every shared folder (mode 0600, as a second local user cannot read
// it) that links planted below the output folder and the archive lead to.
class CopyRoutes : public Copy {
 protected:
  void SetUp() override {
    Copy::SetUp();
    make_file(secret_, 6, 's');
    make_file(base_ / "outside" / "folder" / "secret.flac", 6, 's');
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
    server_.emplace(state_);
  }

  // Starts a save or load over HTTP and gives its outcome once it has ended.
  CopyRecord copy_over_http(std::string_view route, const fs::path& path) {
    const test::HttpResponse reply =
        test::http_exchange(server_->port(), "POST", route, json{{"path", path.native()}}.dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return wait_for_copy(*state_);
  }

  // Every regular file below the output folder and the archive (links not
  // followed) whose bytes are the secret's.
  std::vector<std::string> copies_of_the_secret() const {
    std::vector<std::string> found;
    for (const fs::path& root : {out_, archive_}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            test::read_file(entry.path()) == "ssssss") {
          found.push_back(entry.path().native());
        }
      }
    }
    return found;
  }

  fs::path secret_ = base_ / "outside" / "secret";
  std::optional<test::TestServer> server_;  // over the state that SetUp makes
};

// A link below the output folder or the archive is never read through, in
// both directions: a link named by the request fails the copy naming it, a
// link inside the copied tree is left out and named, and the rest is copied.
TEST_F(CopyRoutes, NoCopyReadsThroughALinkBelowTheOutputOrTheArchive) {
  fs::create_directory_symlink(base_ / "outside" / "folder", out_ / "Leak");
  CopyRecord done = copy_over_http("/api/archive/save", out_ / "Leak");
  EXPECT_EQ(done.state, CopyState::Failed);
  EXPECT_EQ(done.text, "„Leak“ ins Archiv: " + (out_ / "Leak").native() +
                           ": symbolische Verknüpfung im Weg, ihr wird nicht gefolgt");
  // The same link in the middle of the path named.
  done = copy_over_http("/api/archive/save", out_ / "Leak" / "secret.flac");
  EXPECT_EQ(done.state, CopyState::Failed);
  EXPECT_NE(done.text.find("symbolische Verknüpfung im Weg"), std::string::npos) << done.text;

  fs::create_symlink(secret_, out_ / "Album" / "booklet.pdf");
  done = copy_over_http("/api/archive/save", out_ / "Album");
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(state_->log.newest(2).front(),
            "„Album“ ins Archiv: ausgelassen (symbolische Verknüpfung, ihr wird nicht gefolgt): "
            "booklet.pdf");
  EXPECT_EQ(test::read_file(archive_ / "Album" / "01.flac"), std::string(300, 'a'));

  make_file(archive_ / "Alb2" / "01.flac", 5, 'e');
  fs::create_symlink(secret_, archive_ / "Alb2" / "booklet.pdf");
  done = copy_over_http("/api/archive/load", archive_ / "Alb2");
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(test::read_file(out_ / "Alb2" / "01.flac"), "eeeee");

  fs::create_symlink(secret_, archive_ / "secret.flac");
  EXPECT_EQ(copy_over_http("/api/archive/load", archive_ / "secret.flac").state, CopyState::Failed);
  EXPECT_EQ(copies_of_the_secret(), std::vector<std::string>{});
}

// A copy is never readable by more users than its source: files and the
// folders the copy makes keep the source's permission bits (never more than
// the usual 0666 and 0777 before the file-creation mask).
TEST_F(CopyRoutes, ACopyNeverGetsWiderPermissionsThanItsSource) {
  const ::mode_t mask = ::umask(022);
  make_file(out_ / "Album" / "Private" / "p.flac", 4, 'p');
  fs::permissions(out_ / "Album" / "Private" / "p.flac",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(out_ / "Album" / "Private", fs::perms::owner_all);
  fs::permissions(out_ / "Album" / "01.flac", fs::perms(0640));
  fs::permissions(out_ / "x.flac", fs::perms(0755));
  EXPECT_EQ(copy_over_http("/api/archive/save", out_ / "Album").state, CopyState::Done);
  EXPECT_EQ(copy_over_http("/api/archive/save", out_ / "x.flac").state, CopyState::Done);
  ::umask(mask);
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
  EXPECT_EQ(mode(archive_ / "Album" / "Private" / "p.flac"), fs::perms(0600));
  EXPECT_EQ(mode(archive_ / "Album" / "Private"), fs::perms(0700));
  EXPECT_EQ(mode(archive_ / "Album" / "01.flac"), fs::perms(0640));
  EXPECT_EQ(mode(archive_ / "Album" / "CD2" / "02.flac"), fs::perms(0644));
  EXPECT_EQ(mode(archive_ / "x.flac"), fs::perms(0644));
}

// A conversion's part file and a file that a writer holds under its lock are
// unfinished: a copy leaves them out and names them.
TEST_F(CopyRoutes, PartFilesAndFilesAWriterHoldsAreLeftOutAndNamed) {
  make_file(out_ / "Album" / "02.part", 5 << 20, 'p');  // a conversion running now
  make_file(out_ / "Album" / "03.part", 9, 'q');        // one that was killed
  make_file(out_ / "Album" / "04.flac", 9, 'w');        // a writer at work
  const base::UniqueFd conversion(
      ::open((out_ / "Album" / "02.part").c_str(), O_RDONLY | O_CLOEXEC));
  const base::UniqueFd writer(::open((out_ / "Album" / "04.flac").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(conversion.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
  const CopyRecord done = copy_over_http("/api/archive/save", out_ / "Album");
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(state_->log.newest(2).front(),
            "„Album“ ins Archiv: ausgelassen (Teildatei oder gerade geschrieben): 02.part, "
            "03.part, 04.flac");
  EXPECT_EQ(names_below(archive_ / "Album"),
            (std::vector<std::string>{"01.flac", "@eaDir", "@eaDir/thumb", "CD2", "CD2/02.flac"}));
}

// Folders whose names begin with "@", "#" or "$" hold what conversions write
// there and are copied; only hidden names (".…") stay out, as the input plan
// leaves them out.
TEST_F(CopyRoutes, OnlyHiddenNamesAreLeftOutOfACopy) {
  make_file(out_ / "Album" / "@Live" / "03.dsf", 3, 'l');
  make_file(out_ / "Album" / "#1" / "04.dsf", 4, 'h');
  make_file(out_ / "Album" / "$x" / "05.dsf", 5, 'd');
  make_file(out_ / "Album" / ".hidden" / "06.dsf", 6, 'v');
  const CopyRecord done = copy_over_http("/api/archive/save", out_ / "Album");
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(done.done, 525u);
  EXPECT_EQ(state_->log.newest(1).front(), "„Album“ ins Archiv: fertig");
  EXPECT_EQ(
      names_below(archive_ / "Album"),
      (std::vector<std::string>{"#1", "#1/04.dsf", "$x", "$x/05.dsf", "01.flac", "@Live",
                                "@Live/03.dsf", "@eaDir", "@eaDir/thumb", "CD2", "CD2/02.flac"}));
}

// A name of 249 to 255 bytes has no room for ".{name}.kopie": its temporary
// file gets a short name of its own, and the files after it are copied too.
TEST_F(CopyRoutes, ALongNameIsArchived) {
  const std::string long_name = std::string(250, 'l') + ".flac";  // 255 bytes
  make_file(out_ / "Album" / long_name, 8, 'n');
  make_file(out_ / "Album" / "zz.flac", 2, 'z');
  const CopyRecord done = copy_over_http("/api/archive/save", out_ / "Album");
  EXPECT_EQ(done.state, CopyState::Done) << done.text;
  EXPECT_EQ(test::read_file(archive_ / "Album" / long_name), "nnnnnnnn");
  EXPECT_EQ(test::read_file(archive_ / "Album" / "zz.flac"), "zz");

  const fs::path first = temporary_copy_path(archive_ / long_name);
  const fs::path second = temporary_copy_path(archive_ / (std::string(249, 'm') + ".flac"));
  for (const fs::path& temporary : {first, second}) {
    EXPECT_EQ(temporary.parent_path(), archive_);
    EXPECT_LE(temporary.filename().native().size(), 255u);
    EXPECT_TRUE(temporary.filename().native().starts_with('.')) << temporary;
    EXPECT_TRUE(temporary.filename().native().ends_with(".kopie")) << temporary;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(temporary_copy_path(archive_ / long_name), first);  // the same for every writer
  const std::string fitting = std::string(248, 'f');            // 255 bytes with ".…kopie"
  EXPECT_EQ(temporary_copy_path(archive_ / fitting), archive_ / ("." + fitting + ".kopie"));
}

// A copy walks a tree of any depth with a few dozen bytes a level and two
// descriptors, and leaves out what lies deeper than its bound, naming it.
TEST_F(Copy, ATreeDeeperThanTheBoundIsCopiedToTheBoundAndTheRestNamed) {
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  if (descriptors.rlim_max < 8192) GTEST_SKIP() << "descriptor limit " << descriptors.rlim_max;
  descriptors.rlim_cur = descriptors.rlim_max;  // as the server raises it at start
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
  make_file(out_ / "Deep" / "top.flac", 3, 't');
  test::make_chain(out_ / "Deep", 2050, "d", "bottom.flac", "bbbb");
  std::uint64_t counter = 0;
  const CopyReport report =
      copy_tree(in_output("Deep"), in_archive("Deep"), counter, ignore_progress);
  EXPECT_EQ(report.copied_files, 1u);
  EXPECT_EQ(test::chain_depth(archive_ / "Deep", "d"), 2048u);
  fs::path deepest;
  for (int level = 0; level < 2049; ++level) deepest /= "d";
  EXPECT_EQ(report.left_out, (std::vector<LeftOut>{{deepest, LeftOutKind::TooDeep}}));
  const std::vector<std::string> notes = copy_notes(report);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "ausgelassen (zu tief verschachtelt, mehr als 2048 Ebenen): " + deepest.native());
  test::remove_chain(out_ / "Deep", "d");
  test::remove_chain(archive_ / "Deep", "d");
}

// Without links, a folder reached twice is a bind mount: the copy enters it
// once and names the second way (here in a mount namespace of this test's
// own, where the system lets the test make one).
TEST_F(Copy, AFolderMountedTwiceInTheTreeIsCopiedOnce) {
  fs::create_directories(out_ / "Album" / "CD2again");
  fs::create_directories(out_ / "Album" / "CD2" / "up");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount((out_ / "Album" / "CD2").c_str(), (out_ / "Album" / "CD2again").c_str(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  // A mount of the album inside itself: without the guard, a walk without end.
  ASSERT_EQ(::mount((out_ / "Album").c_str(), (out_ / "Album" / "CD2" / "up").c_str(), nullptr,
                    MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  std::uint64_t counter = 0;
  CopyReport report;
  test::finishes_within(std::chrono::seconds(20), "copy_tree over bind mounts", [&] {
    report = copy_tree(in_output("Album"), in_archive("Album"), counter, ignore_progress);
  });
  ::umount2((out_ / "Album" / "CD2" / "up").c_str(), MNT_DETACH);
  ::umount2((out_ / "Album" / "CD2again").c_str(), MNT_DETACH);
  EXPECT_EQ(report.left_out, (std::vector<LeftOut>{{"CD2/up", LeftOutKind::FolderAgain},
                                                   {"CD2again", LeftOutKind::FolderAgain}}));
  EXPECT_EQ(copy_notes(report),
            std::vector<std::string>{"ausgelassen (ein Ordner, der schon kopiert wird oder in die "
                                     "Kopie zurückführt): CD2/up, CD2again"});
  EXPECT_EQ(counter, 513u);
}

}  // namespace
}  // namespace tessarine::server
