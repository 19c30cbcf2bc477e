// Ctrl-C and SIGTERM against the built tessarine-cli, and what a killed run
// leaves: the first signal stops the conversion through its cancel path,
// which removes the stage-1 folder and the part file, and the program ends
// through the signal after saying so; a second signal ends it at once; the
// next start removes the stage-1 folders of processes that no longer run.
#include "cli/interrupt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
namespace test = tessarine::test;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStageOnePrefix = "tessarine-stufe1-";

class CliInterrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = (scratch_ = std::make_unique<test::ScratchFolder>())->path();
    fs::create_directories(root_ / "src");
    // Long enough that its stage 1 on disk (two channels of 113 MB) is
    // still being written or read when the signal comes.
    const std::string make = "sox -q -n -r 44100 -b 16 -c 2 " +
                             test::shell_quote((root_ / "src" / "long.flac").string()) +
                             " synth 20 sine 440 sine 660 vol 0.4";
    ASSERT_TRUE(test::run_quietly(make)) << make;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // A folder of the running test's own.
  static fs::path folder(const std::string& name) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path path = root_ / test / name;
    fs::create_directories(path);
    return path;
  }

  // The entries of `dir` whose names begin with `prefix`.
  static std::vector<std::string> entries(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  static inline std::unique_ptr<test::ScratchFolder> scratch_;
  static inline fs::path root_;
};

// The signal comes while stage 1 of the first channel lies on disk
// (TESSARINE_AUSLAGERN, DSF), or while the part file of a WAV result is being
// written: the conversion stops through its cancel path, its stage-1 folder
// and its part file are gone, and the program reports the cancel and ends
// through the same signal, as a shell expects of Ctrl-C.
TEST_F(CliInterrupt, ASignalStopsTheConversionAndLeavesNothingBehind) {
  struct Case {
    int signal;
    std::vector<std::string> options;
    bool wait_for_part_file;  // else for the stage-1 folder
  };
  const std::vector<Case> cases = {
      {SIGINT, {"-f", "dsf", "-g", "-3"}, false},
      {SIGTERM, {"-f", "dsf", "-g", "-3"}, false},
      {SIGINT, {"-f", "wav", "-t", "8fs"}, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string name = std::to_string(++number);
    SCOPED_TRACE(name);
    const fs::path tmp = folder("tmp" + name);
    const fs::path out = folder("out" + name);
    std::vector<std::string> argv = {test::cli_binary().string(),
                                     (root_ / "src" / "long.flac").string(), "-o", out.string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    test::BackgroundChild child(
        argv, {"TMPDIR=" + tmp.string(), "TESSARINE_AUSLAGERN=", "TESSARINE_KANALWEISE"},
        folder("capture" + name));
    const std::string own = std::string(kStageOnePrefix) + std::to_string(child.pid()) + "-";
    const auto begun = [&] {
      return c.wait_for_part_file ? fs::exists(out / "src" / "long.part")
                                  : !entries(tmp, own).empty();
    };
    bool seen = false;
    std::optional<test::BackgroundChild::Ended> early;
    for (int i = 0; i < 12'000 && !seen && !early; ++i) {  // a minute at most
      seen = begun();
      if (!seen) early = child.wait(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(seen) << "the conversion never got that far: "
                      << (early ? early->out + early->err : "still running");
    child.send(c.signal);
    std::optional<test::BackgroundChild::Ended> ended = child.wait(std::chrono::minutes(1));
    ASSERT_TRUE(ended.has_value()) << "the program did not stop";
    EXPECT_EQ(ended->signal, c.signal) << "exit status " << ended->status << "\n" << ended->err;
    EXPECT_THAT(ended->err, HasSubstr("  FEHLER: abgebrochen\n"));
    EXPECT_THAT(ended->err, HasSubstr("Error: abgebrochen\n"));
    EXPECT_THAT(entries(tmp, kStageOnePrefix), ::testing::IsEmpty());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
  }
}

// The handler in a child of this test: the first signal only asks to stop
// (the cancel flag of the run's record), the second ends the process at once
// through the signal.
TEST_F(CliInterrupt, ASecondSignalEndsTheProgramAtOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    tessarine::cli::install_interrupt_handlers();
    ::raise(SIGINT);
    const bool asked = tessarine::cli::interrupting_signal() == SIGINT &&
                       tessarine::cli::run_progress().cancelled() && !tessarine::cli::begin_track();
    if (!asked) ::_exit(3);
    ::raise(SIGINT);
    ::_exit(4);  // still alive after the second signal
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status)) << "exit status " << WEXITSTATUS(status);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// A run that was killed (SIGKILL, or a second Ctrl-C) leaves its stage-1
// folder; the next start removes it, and every other one whose process no
// longer runs, but not one whose process still runs, and says how many.
TEST_F(CliInterrupt, AStartRemovesTheStageOneFoldersOfEndedRuns) {
  const fs::path tmp = folder("tmp");
  const fs::path out = folder("out");
  const fs::path capture = folder("capture");
  {
    test::BackgroundChild killed(
        {test::cli_binary().string(), (root_ / "src" / "long.flac").string(), "-o", out.string(),
         "-f", "dsf", "-g", "-3"},
        {"TMPDIR=" + tmp.string(), "TESSARINE_AUSLAGERN=", "TESSARINE_KANALWEISE"}, capture);
    const std::string own = std::string(kStageOnePrefix) + std::to_string(killed.pid()) + "-";
    for (int i = 0; i < 12'000 && entries(tmp, own).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(entries(tmp, own).empty()) << "no stage-1 folder appeared";
    killed.send(SIGKILL);
    ASSERT_TRUE(killed.wait(std::chrono::minutes(1)).has_value());
  }
  // Left by a process id that no system hands out, and by this test itself.
  fs::create_directories(tmp / (std::string(kStageOnePrefix) + "2147483000-5") / "x");
  const fs::path alive = tmp / (std::string(kStageOnePrefix) + std::to_string(::getpid()) + "-0");
  fs::create_directories(alive);
  ASSERT_EQ(entries(tmp, kStageOnePrefix).size(), 3u);

  test::BackgroundChild next(
      {test::cli_binary().string(), (root_ / "src" / "missing").string(), "-o", out.string()},
      {"TMPDIR=" + tmp.string()}, capture);
  const std::optional<test::BackgroundChild::Ended> ended = next.wait(std::chrono::minutes(1));
  ASSERT_TRUE(ended.has_value());
  EXPECT_THAT(ended->out, HasSubstr("2 liegengebliebene Zwischenordner im Temp-Ordner entfernt\n"));
  EXPECT_THAT(entries(tmp, kStageOnePrefix), ::testing::ElementsAre(alive.filename().string()));
}

}  // namespace
