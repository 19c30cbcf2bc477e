/*
 * Tests the stage-one disk intermediate. write_intermediate runs a generator that emits samples
 * phase by phase and stores the requested range in one file per phase inside a fresh private
 * folder. next_sample reads the range back in time order. The tests fix file sizes, folder naming
 * and permissions, and move and drop behaviour. They also check cleanup after cancel or a failed
 * create or write, and read errors that yield 0.0. Further tests cover the resampler's phase
 * count, agreement of reconstruct_to_disk with the in-memory reconstruction, and
 * remove_stale_intermediates.
 */
#include "core/intermediate.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/assert.h"
#include "support/assertion_text.h"
#include "support/scratch_folder.h"

namespace tessarine::core {
namespace {

namespace fs = std::filesystem;

using test::ScratchFolder;

// The names in `folder`, sorted.
std::vector<std::string> entries(const ScratchFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Emits indices 0 .. total − 1 the way the resampler does: phase by phase of
// the upsampled time index + offset, each phase in increasing time.
std::function<void(SampleSink)> phase_order(std::uint64_t phases, std::uint64_t total,
                                            std::uint64_t offset) {
  // A sample's phase is (index + offset) mod phases; with phases 4 and offset 1, phase 0 emits
  // indices 3, 7, 11. Values are 0.5·index, so a read-back value reveals its index.
  return [=](SampleSink sink) {
    for (std::uint64_t p = 0; p < phases; ++p) {
      for (std::uint64_t t = p; t < total + offset; t += phases) {
        if (t >= offset) sink(t - offset, 0.5 * static_cast<double>(t - offset));
      }
    }
  };
}

std::uint64_t counter_of(const fs::path& folder) {
  const std::string name = folder.filename().string();
  // The counter is the text after the last '-', and std::stoull throws if it has no digits.
  return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST(Intermediate, FolderNames) {
  EXPECT_EQ(stage_one_folder_name(4242, 0), "tessarine-stufe1-4242-0");
  EXPECT_EQ(stage_one_folder_name(4242, 1), "tessarine-stufe1-4242-1");
}

TEST(Intermediate, SixtyFourPhaseFilesHoldTheRangeInTimeOrder) {
  ScratchFolder temp;
  for (std::uint64_t start : {0u, 37u, 64u}) {
    // The generator emits indices 0..start + 1099, more than the 1000 requested from start, so the
    // writer must keep only start..start + 999.
    DiskIntermediate d = write_intermediate(temp.path() / "a" / "b", 64, start, 1000, nullptr,
                                            phase_order(64, start + 1100, 5));
    const fs::path folder = d.folder();
    EXPECT_EQ(folder.parent_path(), temp.path() / "a" / "b");
    EXPECT_THAT(folder.filename().string(),
                testing::StartsWith(fmt::format("tessarine-stufe1-{}-", ::getpid())));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (int j = 0; j < 64; ++j) {
      // 1000 samples over 64 files is 15 each plus 40 left over. Files 0..39 therefore hold 16
      // eight-byte records and files 40..63 hold 15, whatever start is.
      EXPECT_EQ(fs::file_size(folder / std::to_string(j)), j < 40 ? 16u * 8 : 15u * 8) << j;
    }
    EXPECT_EQ(d.count(), 1000u);
    EXPECT_EQ(d.phases(), 64u);
    for (std::uint64_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(next_sample(d), 0.5 * static_cast<double>(start + i)) << i;
    }
    // Reads past the end give 0.0 and leave pos at the count.
    EXPECT_EQ(next_sample(d), 0.0);
    EXPECT_EQ(next_sample(d), 0.0);
    EXPECT_EQ(d.pos(), 1000u);
    EXPECT_FALSE(d.read_error().has_value());
    drop_disk_intermediate(d);
    EXPECT_FALSE(fs::exists(folder));
    drop_disk_intermediate(d);  // idempotent
  }
}

TEST(Intermediate, OnePhaseIsOneFileInTimeOrder) {
  ScratchFolder temp;
  fs::path folder;
  {
    DiskIntermediate d = write_intermediate(temp.path(), 1, 3, 10, nullptr, phase_order(1, 20, 0));
    folder = d.folder();
    EXPECT_EQ(entries(temp).size(), 1u);
    EXPECT_EQ(fs::file_size(folder / "0"), 80u);
    // The move hands the folder over and empties the source. The folder is removed when moved is
    // destroyed at the end of the block.
    DiskIntermediate moved = std::move(d);
    EXPECT_TRUE(d.folder().empty());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next_sample(moved), 0.5 * (3 + i));
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(entries(temp).empty());
}

TEST(Intermediate, ExistingNamesTakeTheNextCounterValue) {
  ScratchFolder temp;
  DiskIntermediate first = write_intermediate(temp.path(), 1, 0, 1, nullptr, phase_order(1, 1, 0));
  const std::uint64_t c = counter_of(first.folder());
  // Someone else already holds the next two names (a folder and a link).
  fs::create_directory(temp.path() / stage_one_folder_name(::getpid(), c + 1));
  fs::create_directory_symlink(temp.path(), temp.path() / stage_one_folder_name(::getpid(), c + 2));
  DiskIntermediate second = write_intermediate(temp.path(), 1, 0, 1, nullptr, phase_order(1, 1, 0));
  // The two taken names, a directory and a symlink, are both skipped.
  EXPECT_EQ(counter_of(second.folder()), c + 3);
  // Index 0 holds 0.5·0 = 0.0, so with no read error this 0.0 is the stored sample.
  EXPECT_EQ(next_sample(second), 0.0);
  EXPECT_FALSE(second.read_error().has_value());
}

TEST(Intermediate, CancelLeavesNothingBehind) {
  ScratchFolder temp;
  std::atomic<bool> cancel{false};
  try {
    // The generator emits 50 of the 100 samples and only then sets cancel. The interruption must
    // still be raised after the transform and the folder removed.
    write_intermediate(temp.path(), 4, 0, 100, &cancel, [&](SampleSink sink) {
      phase_order(4, 50, 0)(sink);
      cancel = true;
    });
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_interrupted());
    EXPECT_EQ(e.short_text(), "cancelled");
  }
  EXPECT_TRUE(entries(temp).empty());
}

TEST(Intermediate, CreationFailureLeavesNothingBehind) {
  ScratchFolder temp;
  // A regular file in the path makes creating the folder fail.
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_THROW(
      write_intermediate(temp.path() / "file" / "sub", 2, 0, 4, nullptr, phase_order(2, 4, 0)),
      base::Error);
  EXPECT_EQ(entries(temp), std::vector<std::string>{"file"});
}

TEST(Intermediate, WriteErrorIsReturnedAfterTheTransformAndNothingIsLeft) {
  ScratchFolder temp;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes writes past the 64 KiB file size limit fail with EFBIG instead of
  // ending the process. The limit and the handler are restored at the end.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ran_to_end = false;
  std::string message;
  for (std::uint64_t total : {20000u, 200000u}) {  // fails at the last flush / mid-way
    ran_to_end = false;
    try {
      write_intermediate(temp.path(), 1, 0, total, nullptr, [&](SampleSink sink) {
        phase_order(1, total, 0)(sink);
        ran_to_end = true;
      });
    } catch (const base::Error& e) {
      message = e.short_text();
    }
    // The generator still runs to its end, the write error is raised only after it, and no folder
    // remains.
    EXPECT_TRUE(ran_to_end);
    EXPECT_THAT(message, testing::HasSubstr(std::strerror(EFBIG)));
    EXPECT_TRUE(entries(temp).empty());
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
}

TEST(Intermediate, ReadErrorIsKeptAndTheSampleIsZero) {
  ScratchFolder temp;
  DiskIntermediate d = write_intermediate(temp.path(), 4, 0, 40, nullptr, phase_order(4, 40, 0));
  // Phase 3 holds samples 3, 7, …, 39, and after the cut only sample 3 is left.
  fs::resize_file(d.folder() / "3", 8);  // file 3 keeps only its first record
  std::vector<double> got;
  for (int i = 0; i < 40; ++i) got.push_back(next_sample(d));
  EXPECT_EQ(d.pos(), 40u);
  ASSERT_TRUE(d.read_error().has_value());
  EXPECT_THAT(d.read_error()->short_text(), testing::HasSubstr("too short"));
  for (int i = 0; i < 40; ++i) {
    // Missing records read as 0.0 while pos keeps advancing and the error is kept.
    const double want = (i % 4 == 3 && i > 3) ? 0.0 : 0.5 * i;
    EXPECT_EQ(got[static_cast<std::size_t>(i)], want) << i;
  }
}

TEST(Intermediate, ReadingADroppedOrMovedFromIntermediateIsAReadError) {
  ScratchFolder temp;
  DiskIntermediate d = write_intermediate(temp.path(), 4, 0, 8, nullptr, phase_order(4, 8, 0));
  DiskIntermediate moved = std::move(d);
  // Reading a moved-from intermediate gives 0.0 and a read error, but pos still advances.
  EXPECT_EQ(next_sample(d), 0.0);
  EXPECT_EQ(d.pos(), 1u);
  EXPECT_TRUE(d.read_error().has_value());
  EXPECT_EQ(next_sample(moved), 0.0);
  drop_disk_intermediate(moved);
  EXPECT_EQ(next_sample(moved), 0.0);
  EXPECT_EQ(moved.pos(), 2u);
  ASSERT_TRUE(moved.read_error().has_value());
  EXPECT_THAT(moved.read_error()->short_text(), testing::HasSubstr("closed"));
}

TEST(Intermediate, RecordsOutOfPhaseOrderAreRefused) {
  ScratchFolder temp;
  // Indices 2 and 0 are both phase 0 and arrive in decreasing time. The writer refuses this as an
  // internal error and leaves no folder.
  EXPECT_THROW(write_intermediate(temp.path(), 2, 0, 4, nullptr,
                                  [](SampleSink sink) {
                                    sink(2, 1.0);
                                    sink(0, 1.0);
                                  }),
               base::InternalError);
  EXPECT_TRUE(entries(temp).empty());
}

TEST(Intermediate, PhaseCountOfTheResampler) {
  struct Case {
    std::uint64_t up, down, padding, frames, phases;
  };
  for (const Case& c : {Case{2, 1, 88200, 1000, 64}, Case{160, 147, 88200, 1000, 64},
                        Case{147, 40, 192000, 1000, 63}, Case{1, 1, 88200, 1000, 1}}) {
    // Equal rates expect a single phase; the other rate pairs expect 64 or 63.
    const ReconstructionPlan plan{std::nullopt, c.up, c.down, c.padding};
    EXPECT_EQ(resampler_phase_count(c.frames, plan), c.phases) << c.up << "/" << c.down;
  }
}

std::vector<double> tone(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.7 * std::sin(0.05 * static_cast<double>(i));
  return x;
}

TEST(ReconstructToDisk, ReadsBackWhatTheResamplerGivesInMemory) {
  ScratchFolder temp;
  const std::vector<double> x = tone(1000);
  struct Case {
    std::uint32_t from, to;
    std::uint64_t start, count, files;
  };
  for (const Case& c : {Case{44100, 88200, 500, 1000, 64}, Case{44100, 88200, 0, 2000, 64},
                        Case{44100, 44100, 10, 900, 1}, Case{44100, 48000, 7, 1000, 64}}) {
    const ReconstructionPlan plan = plan_reconstruction(c.from, c.to, std::nullopt);
    // The in-memory result is the expected value, and the disk read-back must equal it exactly.
    const std::vector<double> want = reconstruct_range(x, plan, c.start, c.count);
    DiskIntermediate d = reconstruct_to_disk(x, plan, c.start, c.count, temp.path(), nullptr);
    EXPECT_EQ(d.phases(), c.files);
    if (c.files == 64 && c.count == 1000) {
      for (int j = 0; j < 64; ++j) {
        // 128 and 120 bytes are 16 and 15 eight-byte records, since 1000 = 64·15 + 40.
        EXPECT_EQ(fs::file_size(d.folder() / std::to_string(j)), j < 40 ? 128u : 120u) << j;
      }
    }
    for (std::uint64_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(next_sample(d), want[i]) << c.to << " " << i;
    }
    EXPECT_FALSE(d.read_error().has_value());
  }
  // Each intermediate is destroyed at the end of its loop iteration, taking its folder with it.
  EXPECT_TRUE(entries(temp).empty());
}

TEST(ReconstructToDisk, CancelledBeforehandAndRangeOutside) {
  ScratchFolder temp;
  const std::vector<double> x = tone(1000);
  const ReconstructionPlan plan = plan_reconstruction(44100, 88200, std::nullopt);
  // With cancel already set, the call throws the interruption and leaves nothing behind.
  std::atomic<bool> cancel{true};
  try {
    reconstruct_to_disk(x, plan, 0, 2000, temp.path(), &cancel);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.is_interrupted());
  }
  EXPECT_TRUE(entries(temp).empty());
  EXPECT_EQ(
      test::assertion_text([&] { reconstruct_to_disk(x, plan, 1001, 1000, temp.path(), nullptr); }),
      "range outside the output");
  EXPECT_TRUE(entries(temp).empty());
}

// A process id that no process has now.
std::uint64_t dead_pid() {
  // Walks down from 4000000 in steps of 7919. kill with signal 0 only checks existence, and ESRCH
  // means no such process. The function returns 0 if no tried id gives ESRCH.
  for (pid_t pid = 4000000; pid > 1000; pid -= 7919) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return static_cast<std::uint64_t>(pid);
  }
  return 0;
}

TEST(Intermediate, RemoveStaleIntermediates) {
  ScratchFolder temp;
  const fs::path& dir = temp.path();
  const std::uint64_t dead = dead_pid();
  ASSERT_NE(dead, 0u);
  const auto own = static_cast<std::uint64_t>(::getpid());
  const auto parent = static_cast<std::uint64_t>(::getppid());

  fs::create_directories(dir / stage_one_folder_name(dead, 3) / "deep");
  std::ofstream(dir / stage_one_folder_name(dead, 3) / "deep" / "0") << "data";
  fs::create_directory(dir / "tessarine-stufe1-");
  fs::create_directory(dir / stage_one_folder_name(own, 9));
  std::ofstream(dir / "tessarine-stufe1-x") << "";
  fs::create_directory(dir / "tessarine-stufe1");
  fs::create_directory(dir / "x-tessarine-stufe1-1-1");
  fs::create_directory(dir / stage_one_folder_name(parent, 1));  // alive: kept
  // A link with the prefix is removed itself; what it points to stays.
  fs::create_directory(dir / "target");
  std::ofstream(dir / "target" / "keep") << "keep";
  fs::create_directory_symlink(dir / "target", dir / stage_one_folder_name(dead, 4));

  // Five entries are removed: the dead id's folder with its contents, the prefix with nothing
  // after it, this process's own folder, the plain file with a non-numeric suffix, and the dead
  // id's symlink.
  EXPECT_EQ(remove_stale_intermediates(dir), 5u);
  std::vector<std::string> kept{stage_one_folder_name(parent, 1), "target", "tessarine-stufe1",
                                "x-tessarine-stufe1-1-1"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(temp), kept);
  EXPECT_TRUE(fs::exists(dir / "target" / "keep"));
  // A folder that does not exist removes nothing and reports 0.
  EXPECT_EQ(remove_stale_intermediates(dir / "missing"), 0u);
}

}  // namespace
}  // namespace tessarine::core
