#include "io/part_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "tool_support.h"

namespace tessarine::io {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchFolder;
using ::testing::ElementsAre;

void write_text(const PartFile& part, const std::string& text) {
  OutputFile file(part.target());
  file.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  file.finish();
}

// The error of creating the part file of `destination`, if there is one.
std::optional<base::Error> creation_error(const fs::path& destination) {
  try {
    PartFile part(destination);
  } catch (const base::Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(PartFile, WrittenAndRenamedToTheDestination) {
  ScratchFolder dir;
  const ::mode_t old_mask = ::umask(027);
  {
    PartFile part(dir / "01.flac");
    EXPECT_EQ(part.path(), dir / "01.part");
    EXPECT_EQ(part.destination(), dir / "01.flac");
    struct ::stat info {};
    ASSERT_EQ(::stat((dir / "01.part").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // 0666 before the mask
    write_text(part, "result");
    std::ofstream(dir / "01.flac") << "older result";
    part.commit();
  }
  ::umask(old_mask);
  EXPECT_EQ(read_file(dir / "01.flac"), "result");
  EXPECT_FALSE(fs::exists(dir / "01.part"));
}

TEST(PartFile, DroppedWithoutCommitRemovesItsOwnFile) {
  ScratchFolder dir;
  {
    PartFile part(dir / "a.wav");
    write_text(part, "half");
  }
  EXPECT_FALSE(fs::exists(dir / "a.part"));
  EXPECT_FALSE(fs::exists(dir / "a.wav"));

  // A failed rename (onto a folder that is not empty) names both files; the
  // part file goes when the object is dropped.
  fs::create_directories(dir / "b.wav" / "inside");
  {
    PartFile part(dir / "b.wav");
    write_text(part, "whole");
    try {
      part.commit();
      ADD_FAILURE() << "renamed onto a folder";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.chain().front(),
                "cannot rename " + (dir / "b.part").string() + " to " + (dir / "b.wav").string());
    }
    EXPECT_TRUE(fs::exists(dir / "b.part"));
  }
  EXPECT_FALSE(fs::exists(dir / "b.part"));
}

TEST(PartFile, LeftoversAreRemovedWithoutFollowingThem) {
  ScratchFolder dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  const fs::path outside = dir / "elsewhere" / "precious.txt";
  std::ofstream(outside) << "keep me";

  fs::create_symlink(outside, dir / "out" / "link.part");
  fs::create_hard_link(outside, dir / "out" / "hard.part");
  ASSERT_EQ(::mkfifo((dir / "out" / "fifo.part").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere", dir / "out" / "dangling.part");
  std::ofstream(dir / "out" / "stale.part") << "left by a killed run";

  for (const std::string name : {"link", "hard", "fifo", "dangling", "stale"}) {
    {
      PartFile part(dir / "out" / (name + ".flac"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part.path()))) << name;
      write_text(part, name);
      part.commit();
    }
    EXPECT_EQ(read_file(dir / "out" / (name + ".flac")), name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / (name + ".part")))) << name;
  }
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A folder under the name is nobody's part file and is not touched.
  fs::create_directories(dir / "out" / "folder.part");
  const std::optional<base::Error> error = creation_error(dir / "out" / "folder.flac");
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->chain(),
              ElementsAre("cannot write " + (dir / "out/folder.part").string(), "Is a directory"));
  EXPECT_TRUE(fs::is_directory(dir / "out" / "folder.part"));
}

TEST(PartFile, ASecondWriterFailsAtOnceAndTouchesNothing) {
  ScratchFolder dir;
  const std::string busy = "another conversion is writing this file";
  {
    PartFile first(dir / "t.dsf");
    write_text(first, "first");
    const std::optional<base::Error> error = creation_error(dir / "t.dsf");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->chain(), ElementsAre("cannot write " + (dir / "t.part").string(), busy));
    EXPECT_EQ(read_file(dir / "t.part"), "first");
    first.commit();
  }
  EXPECT_EQ(read_file(dir / "t.dsf"), "first");

  // A part file locked by a writer outside this object (another process) is
  // neither removed nor written.
  std::ofstream(dir / "u.part") << "live";
  const base::UniqueFd holder(::open((dir / "u.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const std::optional<base::Error> error = creation_error(dir / "u.wav");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->chain().back(), busy);
  EXPECT_EQ(read_file(dir / "u.part"), "live");
}

TEST(PartFile, OnlyItsOwnFileIsEverRenamedOrRemoved) {
  ScratchFolder dir;
  {
    PartFile part(dir / "x.flac");
    write_text(part, "mine");
    // Someone else removes the file and puts another one under the name.
    fs::remove(dir / "x.part");
    std::ofstream(dir / "x.part") << "theirs";
    try {
      part.commit();
      ADD_FAILURE() << "renamed a file it did not write";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.chain().back(), "the part file was removed or replaced");
    }
  }
  EXPECT_EQ(read_file(dir / "x.part"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "x.flac"));
}

// The output folder removed while the file was written (by the user, from
// another window): the error names that folder, the outermost one that went,
// whether the part file was made by path or below a folder held open.
TEST(PartFile, AFolderRemovedWhileWritingIsNamed) {
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor);
    ScratchFolder dir;
    const fs::path album = dir / "out" / "Album";
    fs::create_directories(album);
    std::optional<PartFile> part;
    if (by_descriptor) {
      part.emplace(base::Folder::open(album), album / "x.flac");
    } else {
      part.emplace(album / "x.flac");
    }
    write_text(*part, "mine");
    fs::remove_all(dir / "out");
    try {
      part->commit();
      ADD_FAILURE() << "renamed into a folder that is gone";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.chain().back(), "the folder " + (dir / "out").string() +
                                      " was removed while the file was written");
    }
  }
}

}  // namespace
}  // namespace tessarine::io
