// The built tessarine-cli run as a child process against what lies in its
// way: entries under the part file's name, a part file that another
// conversion holds, write failures, sources that are also destinations,
// output folders inside the input, memory limits and odd setup files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "io/source_files.h"
#include "support/child_process.h"
#include "support/deep_tree.h"
#include "support/file_bytes.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace test = tessarine::test;
using test::Outcome;

class Robustness : public ::testing::Test {
 protected:
  // One scratch folder for the suite: the sources, and one output folder per test.
  static void SetUpTestSuite() {
    root_ = (scratch_ = std::make_unique<test::ScratchFolder>())->path();
    fs::create_directories(root_ / "src" / "A");
    // Short noise, so that no output compresses below a few kilobytes.
    const std::string make = "sox -q -n -r 44100 -b 16 -c 2 " +
                             test::shell_quote((root_ / "src" / "A" / "01.flac").string()) +
                             " synth 0.3 whitenoise vol 0.3";
    ASSERT_TRUE(test::run_quietly(make)) << make;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static fs::path src(const std::string& relative) { return root_ / "src" / relative; }

 public:
  static fs::path src_file(const std::string& relative) { return src(relative); }

 protected:
  // Each test writes into its own output folder.
  static fs::path out(const std::string& relative = "") {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return root_ / ("out_" + test) / relative;
  }

  // Runs the program; `prefix` goes before it on the shell's command line.
  static Outcome cli(const std::vector<std::string>& args, const std::string& prefix = "") {
    return test::run_shell(prefix + test::command_line(test::cli_binary(), args), root_);
  }

  static inline std::unique_ptr<test::ScratchFolder> scratch_;
  static inline fs::path root_;
};

TEST_F(Robustness, EntriesUnderThePartFileNameAreNeverWrittenThrough) {
  const fs::path outside = root_ / ("precious_" + out().filename().string());
  std::ofstream(outside) << "keep me";
  struct Case {
    std::string format;
    std::string name;  // what lies under the part file's name
  };
  const std::vector<Case> cases = {{"flac", "symlink"}, {"wav", "hardlink"}, {"dsf", "fifo"}};
  for (const Case& c : cases) {
    const fs::path folder = out(c.name) / "A";
    fs::create_directories(folder);
    const fs::path part = folder / "01.part";
    if (c.name == "symlink") {
      fs::create_symlink(outside, part);
    } else if (c.name == "hardlink") {
      fs::create_hard_link(outside, part);
    } else {
      ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    }
    // A FIFO opened for writing would wait for a reader for ever.
    const Outcome run =
        cli({src("A").string(), "-o", out(c.name).string(), "-f", c.format, "-t", "2fs"},
            "timeout 60 ");
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / ("01." + c.format)))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << c.name;
  }
  EXPECT_EQ(test::read_file(outside), "keep me");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

TEST_F(Robustness, APartFileThatAnotherConversionHoldsIsLeftAlone) {
  const fs::path folder = out("A");
  fs::create_directories(folder);
  const fs::path part = folder / "01.part";
  std::ofstream(part) << "being written";
  // This process stands for the other conversion: it holds the lock.
  const tessarine::base::UniqueFd holder(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  const Outcome run = cli({src("A").string(), "-o", out().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("  FEHLER: cannot write " + part.string() +
                                 ": another conversion is writing this file\n"));
  EXPECT_EQ(test::read_file(part), "being written");
  EXPECT_FALSE(fs::exists(folder / "01.flac"));
}

TEST_F(Robustness, AFailedWriteNamesItsFileAndLeavesNoPartFile) {
  // A file-size limit makes every write beyond 8 KiB fail ("File too large");
  // the signal that would end the process is ignored, as a full disk sends none.
  for (const std::string format : {"flac", "wav", "dsf"}) {
    const Outcome run = cli({src("A").string(), "-o", out(format).string(), "-f", format},
                            "trap '' XFSZ; ulimit -f 8; ");
    const fs::path part = out(format) / "A" / "01.part";
    EXPECT_EQ(run.status, 1) << format;
    EXPECT_THAT(run.err, HasSubstr("  FEHLER: cannot write " + part.string() + ": File too large"))
        << format;
    EXPECT_FALSE(fs::exists(part)) << format;
    EXPECT_FALSE(fs::exists(out(format) / "A" / ("01." + format))) << format;
  }
}

// Copies the source album into a folder of the test's own (sources that the
// test may see replaced).
fs::path own_copy(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(Robustness::src_file("A/01.flac"), folder / "01.flac");
  return folder;
}

TEST_F(Robustness, NoConversionReplacesASourceOfTheRun) {
  // A folder holding 01.flac and 01.wav, converted to FLAC into the folder
  // that holds it: both jobs have A/01.flac as their destination.
  const fs::path album = own_copy(out("in") / "A");
  ASSERT_TRUE(test::run_quietly("sox " + test::shell_quote((album / "01.flac").string()) + " " +
                                test::shell_quote((album / "01.wav").string())));
  const std::string flac = test::read_file(album / "01.flac");
  const std::string wav = test::read_file(album / "01.wav");

  const Outcome over = cli({album.string(), "-o", out("in").string(), "--existing", "overwrite"});
  EXPECT_EQ(over.status, 1);
  EXPECT_THAT(over.err, HasSubstr("  FEHLER: Ziel wäre die Quelldatei selbst: " +
                                  (album / "01.flac").string()));
  EXPECT_THAT(over.err, HasSubstr("  FEHLER: Ziel wäre eine Quelldatei dieses Laufs: " +
                                  (album / "01.flac").string()));
  EXPECT_THAT(over.err, HasSubstr("Error: 2 Titel fehlgeschlagen"));
  EXPECT_EQ(test::read_file(album / "01.flac"), flac);
  EXPECT_EQ(test::read_file(album / "01.wav"), wav);

  // With the default (skip) nothing is replaced either, and nothing fails:
  // the destination exists.
  const Outcome skip = cli({album.string(), "-o", out("in").string()});
  EXPECT_EQ(skip.status, 0) << skip.err;
  EXPECT_THAT(skip.out,
              HasSubstr("  übersprungen, existiert schon: " + (album / "01.flac").string()));
  EXPECT_EQ(test::read_file(album / "01.flac"), flac);
}

TEST_F(Robustness, TheCurrentFolderIsPlannedLikeItsFiles) {
  const fs::path here = own_copy(out("here"));
  const Outcome run = cli({"-o", out("result").string(), "01.flac", "."},
                          "cd " + test::shell_quote(here.string()) + " && ");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(out("result/01.flac")));
  EXPECT_FALSE(fs::exists(out("result/here")));
  // The second job finds the first one's result.
  EXPECT_THAT(run.out,
              HasSubstr("  übersprungen, existiert schon: " + out("result/01.flac").string()));
}

TEST_F(Robustness, ARerunDoesNotTakeItsOwnResultsForSources) {
  const fs::path album = own_copy(out("Album"));
  for (int run = 0; run < 2; ++run) {
    const Outcome again = cli({album.string(), "-o", (album / "out").string(), "-t", "2fs"});
    EXPECT_EQ(again.status, 0) << run << "\n" << again.err;
    EXPECT_THAT(again.out, HasSubstr("1 Titel, RAM")) << run;
  }
  EXPECT_TRUE(fs::exists(album / "out" / "Album" / "01.flac"));
  EXPECT_FALSE(fs::exists(album / "out" / "Album" / "out"));
}

// A link loop in an album stops nothing: it is skipped with one line, and
// the album's track is converted.
TEST_F(Robustness, ALinkLoopInAnAlbumIsSkippedWithALine) {
  const fs::path album = own_copy(out("in") / "Album");
  fs::create_directory_symlink("..", album / "loop");
  const Outcome run = cli({album.string(), "-o", out("result").string(), "-t", "2fs"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(
      run.out,
      HasSubstr("Ordnerschleife übersprungen: " + (album / "loop" / "Album").string() + "\n"));
  EXPECT_TRUE(fs::exists(out("result/Album/01.flac")));
}

// An album whose folders hold a ladder of links (n0 … n24, each with two
// links a and b to the next: no loop, but 2^24 ways down) is planned in one
// walk of each folder; the second ways are named.
TEST_F(Robustness, ALadderOfLinksInAnAlbumIsWalkedOnceAFolder) {
  const fs::path album = own_copy(out("in") / "Album");
  for (int rung = 0; rung < 25; ++rung) {
    const fs::path here = album / ("n" + std::to_string(rung));
    const fs::path next = album / ("n" + std::to_string(rung + 1));
    fs::create_directories(here);
    fs::create_directories(next);
    fs::create_directory_symlink(next, here / "a");
    fs::create_directory_symlink(next, here / "b");
  }
  const Outcome run =
      cli({album.string(), "-o", out("result").string(), "-t", "2fs"}, "timeout 60 ");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Ordner schon auf anderem Weg durchlaufen, übersprungen: " +
                                 (album / "n0" / "b").string() + "\n"));
  EXPECT_TRUE(fs::exists(out("result/Album/01.flac")));
}

// A track far down a deep tree is planned and converted although the walk
// holds a descriptor a level and the soft descriptor limit is the usual
// 1024: the program raises it to the hard limit at start.
TEST_F(Robustness, ATrackDeeperThanTheSoftDescriptorLimitIsConverted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  fs::create_directories(out("in") / "Album");
  test::make_chain(out("in") / "Album", 1200, "d", "01.flac",
                   test::read_file(src("A/01.flac")));
  const Outcome run = cli({(out("in") / "Album").string(), "-o", out("result").string(), "-t",
                           "2fs"},
                          "ulimit -S -n 1024 && ");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  fs::path result = out("result") / "Album";
  for (int level = 0; level < 1200; ++level) result /= "d";
  EXPECT_TRUE(fs::exists(result / "01.flac"));
}

// Another user made links below the output folder (which lies in /tmp or
// /dev/shm, where anyone may write): to a victim's folder in place of the
// album's folder, and to a victim's file in place of a picture. The track
// fails with a message naming the link, and nothing is written through
// either link. The user's own link there keeps working.
TEST_F(Robustness, LinksOfAnotherUserBelowTheOutputFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  constexpr uid_t kOtherUser = 65534;
  const fs::path album = own_copy(out("in") / "Album");
  std::ofstream(album / "cover.jpg") << "picture";
  const fs::path victim = out("victim");
  fs::create_directories(victim);
  const auto foreign_link = [&](const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  };

  foreign_link(victim, out("planted") / "Album");
  const Outcome refused = cli({album.string(), "-o", out("planted").string(), "-t", "2fs"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err,
              HasSubstr("  FEHLER: " + out("planted/Album").string() +
                        ": symbolische Verknüpfung eines anderen Benutzers im Weg, ihr wird "
                        "nicht gefolgt\n"));
  EXPECT_TRUE(fs::is_empty(victim));

  // A link that leads nowhere yet, under the picture's name.
  foreign_link(victim / "new.jpg", out("picture") / "Album" / "cover.jpg");
  const Outcome picture = cli({album.string(), "-o", out("picture").string(), "-t", "2fs"});
  EXPECT_EQ(picture.status, 0) << picture.out << picture.err;
  EXPECT_TRUE(fs::exists(out("picture/Album/01.flac")));
  EXPECT_TRUE(fs::is_symlink(out("picture/Album/cover.jpg")));
  EXPECT_TRUE(fs::is_empty(victim));

  // The user's own link below the output folder is followed.
  fs::create_directories(out("mine"));
  fs::create_directories(out("own"));
  fs::create_directory_symlink(out("mine"), out("own") / "Album");
  const Outcome own = cli({album.string(), "-o", out("own").string(), "-t", "2fs"});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_TRUE(fs::exists(out("mine/01.flac")));
  EXPECT_EQ(test::read_file(out("mine/cover.jpg")), "picture");
}

TEST_F(Robustness, HugeFiniteSamplesFailTheTrack) {
  // A 64-bit float WAV whose samples are finite but near the largest double:
  // the whole-track transform overflows them.
  const fs::path source = out("huge.wav");
  fs::create_directories(out());
  std::vector<double> samples(4410, 0.0);
  for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = i % 2 == 0 ? 1.7e308 : -1.7e308;
  std::vector<std::uint8_t> data(samples.size() * sizeof(double));
  std::memcpy(data.data(), samples.data(), data.size());
  tessarine::io::testing::write_wav(source, 3, 1, 44100, 64, data);
  fs::create_directories(out("tmp"));

  struct Case {
    std::string env;
    std::vector<std::string> format;
  };
  const std::vector<Case> cases = {
      {"", {"-f", "flac"}},
      {"", {"-f", "wav"}},
      {"", {"-f", "dsf"}},
      {"TESSARINE_KANALWEISE=1 ", {"-f", "dsf"}},
      {"TESSARINE_AUSLAGERN=1 ", {"-f", "dsf", "-g", "-3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {source.string(), "-o", out("result").string()};
    args.insert(args.end(), c.format.begin(), c.format.end());
    const Outcome run = cli(args, "env -u TESSARINE_KANALWEISE -u TESSARINE_AUSLAGERN TMPDIR=" +
                                      test::shell_quote(out("tmp").string()) + " " + c.env);
    EXPECT_EQ(run.status, 1) << c.env << c.format[1] << "\n" << run.out;
    EXPECT_THAT(run.err, HasSubstr("  FEHLER: Stufe 1 ergibt ungültige Werte (unendlich oder keine "
                                   "Zahl): die Samplewerte der Quelle sind zu groß\n"))
        << c.env << c.format[1];
  }
  EXPECT_FALSE(fs::exists(out("result")));
}

TEST_F(Robustness, AChannelCountTheFormatCannotHoldIsRefusedBeforeAnyWork) {
  const fs::path nine = out("nine.wav");
  fs::create_directories(out());
  ASSERT_TRUE(test::run_quietly("sox -n -r 44100 -b 16 -c 9 " + test::shell_quote(nine.string()) +
                                " synth 0.2 sine 440"));
  const Outcome run = cli({nine.string(), "-o", out("result").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("  FEHLER: FLAC output supports 1 to 8 channels\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("Stufe 1")));
  EXPECT_THAT(run.out, Not(HasSubstr("Quelle:")));
}

// Under an address-space limit every allocation can fail: the FFT library's
// own (which would abort the process), a worker thread's stack, the output.
// Whatever the limit, a shortage fails the track it hits and the run goes on
// with the next one. (The address sanitizer does not run under such limits.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Robustness, AMemoryShortageFailsTheTrackNotTheProcess) {
  const fs::path long_track = out("long.flac");
  const fs::path short_track = out("short.flac");
  fs::create_directories(out("tmp"));
  ASSERT_TRUE(
      test::run_quietly("sox -n -r 44100 -b 16 -c 2 " + test::shell_quote(long_track.string()) +
                        " synth 30 sine 440 vol 0.5 && sox -n -r 44100 -b 16 -c 2 " +
                        test::shell_quote(short_track.string()) + " synth 0.2 sine 440 vol 0.5"));
  struct Case {
    std::string env;
    std::vector<std::string> options;
    int first_kib, last_kib;
  };
  const std::vector<Case> cases = {
      {"", {"-t", "8fs"}, 250'000, 600'000},
      {"TESSARINE_AUSLAGERN=1", {"-f", "dsf"}, 250'000, 350'000},
  };
  int recovered = 0;  // runs in which the long track failed and the short one was converted
  for (const Case& c : cases) {
    for (int kib = c.first_kib; kib <= c.last_kib; kib += 50'000) {
      std::vector<std::string> args = {long_track.string(),    short_track.string(), "-o",
                                       out("result").string(), "--existing",         "overwrite"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const std::string where = c.env + " " + std::to_string(kib) + " KiB";
      const Outcome run = cli(args, "ulimit -v " + std::to_string(kib) + "; env TMPDIR=" +
                                        test::shell_quote(out("tmp").string()) + " " + c.env + " ");
      EXPECT_TRUE(run.status == 0 || run.status == 1) << where << ": " << run.status << run.err;
      EXPECT_THAT(run.err, Not(HasSubstr("terminate"))) << where;
      EXPECT_THAT(run.err, Not(HasSubstr("fftw"))) << where;
      EXPECT_THAT(run.err, Not(HasSubstr("internal error"))) << where;
      for (std::size_t at = run.err.find("FEHLER: "); at != std::string::npos;
           at = run.err.find("FEHLER: ", at + 1)) {
        EXPECT_EQ(run.err.substr(at, run.err.find('\n', at) - at),
                  "FEHLER: Nicht genug Arbeitsspeicher für diesen Titel")
            << where;
      }
      const bool long_failed = run.out.find("[2/2]") != std::string::npos &&
                               run.err.find("FEHLER") != std::string::npos &&
                               run.err.find("FEHLER") == run.err.rfind("FEHLER");
      const bool short_done = run.out.find("short.") != run.out.rfind("short.");
      if (long_failed && short_done) ++recovered;
    }
  }
  EXPECT_GT(recovered, 0);
}
#endif

TEST_F(Robustness, TenShortTracksEachEndWithTheirResultLine) {
  // Ten tracks of 0.05 s, each with its progress thread beside it. That the
  // thread ends with its track rather than after its half-second tick is
  // tested in progress_line_test.cpp; the time it saves is measured by
  // bench/bench_cli_short_tracks.
  const fs::path album = out("Ten");
  fs::create_directories(album);
  ASSERT_TRUE(test::run_quietly("sox -n -r 44100 -b 16 -c 2 " +
                                test::shell_quote((album / "00.flac").string()) +
                                " synth 0.05 sine 440"));
  for (int i = 1; i < 10; ++i) {
    fs::copy_file(album / "00.flac", album / ("0" + std::to_string(i) + ".flac"));
  }
  const Outcome run = cli({album.string(), "-o", out("result").string(), "-t", "2fs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("[10/10]"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(fs::is_regular_file(out("result") / "Ten" / ("0" + std::to_string(i) + ".flac")));
  }
}

// A shell prefix that keeps a child from reading an endless device into
// memory unnoticed; none under the address sanitizer, which cannot start
// under such a limit.
#if defined(__SANITIZE_ADDRESS__)
const std::string kAddressSpaceLimit;
#else
const std::string kAddressSpaceLimit = "ulimit -v 4000000; ";
#endif

TEST_F(Robustness, AnOddSetupFileBesideTheProgramIsNoError) {
  // Folder, FIFO and a link to an endless device under the setup file's name:
  // the run goes on in German, at once.
  for (const std::string kind : {"folder", "fifo", "zero"}) {
    const fs::path bin = out("bin_" + kind);
    fs::create_directories(bin);
    fs::copy_file(test::cli_binary(), bin / "tessarine-cli");
    const fs::path setup = bin / "tessarine-einrichtung.json";
    if (kind == "folder") {
      fs::create_directories(setup);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(setup.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", setup);
    }
    const Outcome run =
        test::run_shell(kAddressSpaceLimit + "timeout 20 " +
                            test::command_line(bin / "tessarine-cli",
                                               {src("A").string(), "-o", out(kind).string()}),
                        root_);
    EXPECT_EQ(run.status, 0) << kind << "\n" << run.err;
    EXPECT_THAT(run.out, HasSubstr("1 Titel, RAM")) << kind;
  }
}

TEST_F(Robustness, AnAlbumEntryThatCannotBeReadIsSkipped) {
  // Every listing of the album folder meets one entry that cannot be read.
  const fs::path album = out("Album");
  fs::create_directories(album);
  for (const char* name : {"01.flac", "02.flac"}) {
    ASSERT_TRUE(test::run_quietly("sox -n -r 44100 -b 16 -c 2 " +
                                  test::shell_quote((album / name).string()) +
                                  " synth 0.3 sine 440 vol 0.5"));
  }
  const Outcome run =
      cli({(album / "01.flac").string(), (album / "02.flac").string(), "-o", out("result").string(),
           "--gapless", "-t", "2fs"},
          "env ASAN_OPTIONS=verify_asan_link_order=0 TESSARINE_TEST_UNREADABLE_FOLDER=Album "
          "LD_PRELOAD=" +
              test::shell_quote(TESSARINE_READDIR_FAULT) + " ");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Album am Stück: 2 Stücke vermessen"));
  EXPECT_THAT(run.out, HasSubstr("Album am Stück: Stück 2 von 2"));
}

}  // namespace
