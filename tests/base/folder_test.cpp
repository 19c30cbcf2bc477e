// The descriptor walk on a real folder tree with links planted in it: the
// walk, the tree removal, the locked temporary file and the removal of
// leftovers nobody holds.
#include "base/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::base {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The error text of `call`, or "no error".
template <class Call>
std::string failure_of(Call call) {
  try {
    call();
  } catch (const Error& error) {
    return error.short_text();
  }
  return "no error";
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(outside_ / "keep.txt", "keep");
    fs::create_directories(root_);
    fs::create_directory_symlink(outside_, root_ / "link");
  }
  test::ScratchFolder scratch_;
  fs::path base_ = fs::canonical(scratch_.path());
  fs::path root_ = base_ / "root";
  fs::path outside_ = base_ / "outside";
};

TEST_F(FolderTest, TheWalkMakesFoldersAndNeverPassesALink) {
  const test::Language english(true);
  const Folder root = Folder::open(root_);
  const Folder made = root.descend("a/./b", MissingFolders::Create);
  EXPECT_EQ(made.path(), root_ / "a" / "b");
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_EQ(failure_of([&] { root.descend("missing", MissingFolders::Fail); }),
            (root_ / "missing").string() + ": No such file or directory");
  for (const char* through : {"link", "link/new"}) {
    for (const MissingFolders missing : {MissingFolders::Fail, MissingFolders::Create}) {
      EXPECT_EQ(failure_of([&] { root.descend(through, missing); }),
                (root_ / "link").string() + ": symbolic link in the way, not followed")
          << through;
    }
  }
  EXPECT_EQ(failure_of([&] { root.descend("a/../b", MissingFolders::Create); }),
            (root_ / "a" / "..").string() + ": Invalid argument");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "keep.txt");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

// Below a folder the user named, the user's own links are followed (their
// text read once, from the link whose owner was checked); another user's
// link never is, and no folder is made through a link.
TEST_F(FolderTest, OwnLinksAreFollowedWhenAskedAndOthersNever) {
  const test::Language english(true);
  const Folder root = Folder::open(root_);
  const Folder through = root.descend("link", MissingFolders::Create, LinksOnTheWay::FollowOwn);
  EXPECT_EQ(through.path(), root_ / "link");
  EXPECT_EQ(through.names(), std::vector<std::string>{"keep.txt"});
  fs::create_symlink(outside_ / "nowhere", root_ / "dangling");
  EXPECT_EQ(failure_of([&] {
              root.descend("dangling/new", MissingFolders::Create, LinksOnTheWay::FollowOwn);
            }),
            (root_ / "dangling").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(outside_ / "nowhere"));
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  ASSERT_EQ(::lchown((root_ / "link").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure_of([&] {
              root.descend("link/new", MissingFolders::Create, LinksOnTheWay::FollowOwn);
            }),
            (root_ / "link").string() +
                ": symbolic link of another user in the way, not followed");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

TEST_F(FolderTest, ATreeIsRemovedByDescriptorAndItsLinksGoThemselves) {
  write_text(root_ / "tree" / "x" / "y.flac", "y");
  fs::create_directory_symlink(outside_, root_ / "tree" / "x" / "away");
  fs::create_symlink(outside_ / "keep.txt", root_ / "tree" / "file-link");
  const Folder root = Folder::open(root_);
  root.remove_tree("tree");
  root.remove_tree("link");
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_EQ(test::read_file(outside_ / "keep.txt"), "keep");
  EXPECT_EQ(failure_of([&] { root.remove_tree("gone"); }),
            (root_ / "gone").string() + ": No such file or directory");
}

TEST_F(FolderTest, ALockedFileIsHeldRenamedOnlyWhileItsOwnAndRemovedWhenDropped) {
  const Folder root = Folder::open(root_);
  std::error_code error;
  {
    std::optional<LockedFile> first = LockedFile::create(root, ".a.kopie", error);
    ASSERT_TRUE(first.has_value()) << error.message();
    // A second writer finds it held and leaves it alone.
    EXPECT_FALSE(LockedFile::create(root, ".a.kopie", error).has_value());
    EXPECT_EQ(error.value(), EWOULDBLOCK);
    EXPECT_FALSE(remove_unheld_file(root, ".a.kopie"));
    EXPECT_TRUE(fs::exists(root_ / ".a.kopie"));
    // Someone else replaces it: it is not renamed into place.
    fs::remove(root_ / ".a.kopie");
    write_text(root_ / ".a.kopie", "theirs");
    EXPECT_EQ(first->rename_to("a", error), LockedFile::Renamed::NotOurs);
  }
  EXPECT_EQ(test::read_file(root_ / ".a.kopie"), "theirs");  // dropped: theirs stays
  EXPECT_FALSE(fs::exists(root_ / "a"));

  // What nobody holds is a leftover: removed itself (a link is not followed)
  // and made anew.
  fs::create_symlink(outside_ / "keep.txt", root_ / ".b.kopie");
  {
    std::optional<LockedFile> second = LockedFile::create(root, ".a.kopie", error);
    ASSERT_TRUE(second.has_value()) << error.message();
    std::optional<LockedFile> third = LockedFile::create(root, ".b.kopie", error);
    ASSERT_TRUE(third.has_value()) << error.message();
    EXPECT_EQ(second->rename_to("a", error), LockedFile::Renamed::Done);
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "a"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".a.kopie")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".b.kopie")));  // dropped: removed
  EXPECT_EQ(test::read_file(outside_ / "keep.txt"), "keep");

  fs::create_directories(root_ / ".c.kopie");
  EXPECT_FALSE(LockedFile::create(root, ".c.kopie", error).has_value());
  EXPECT_EQ(error.value(), EISDIR);

  // Renamed only where nothing lies under the target: a link stays a link.
  fs::create_symlink(outside_ / "new.txt", root_ / "d");
  {
    std::optional<LockedFile> fourth = LockedFile::create(root, ".d.kopie", error);
    ASSERT_TRUE(fourth.has_value()) << error.message();
    EXPECT_EQ(fourth->rename_to("d", error, LockedFile::Existing::Keep),
              LockedFile::Renamed::Failed);
    EXPECT_EQ(error.value(), EEXIST);
    EXPECT_EQ(fourth->rename_to("e", error, LockedFile::Existing::Keep),
              LockedFile::Renamed::Done);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "d"));
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "e"));
  EXPECT_FALSE(fs::exists(root_ / ".d.kopie"));
}

// A file made narrower than 0666 has its bits from the moment it exists:
// nobody can open it more widely before its first byte is written.
TEST_F(FolderTest, ALockedFileIsMadeWithTheModeAskedFor) {
  const Folder root = Folder::open(root_);
  const ::mode_t mask = ::umask(022);
  std::error_code error;
  std::optional<LockedFile> made = LockedFile::create(root, ".f.kopie", error, 0600);
  ::umask(mask);
  ASSERT_TRUE(made.has_value()) << error.message();
  struct stat status {};
  ASSERT_EQ(::fstat(made->fd(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(FolderTest, OnlyUnheldRegularFilesAreRemovedAsLeftovers) {
  write_text(root_ / "free.part", "x");
  write_text(root_ / "held.part", "x");
  fs::create_symlink(outside_ / "keep.txt", root_ / "link.part");
  const UniqueFd holder(::open((root_ / "held.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const Folder root = Folder::open(root_);
  EXPECT_TRUE(remove_unheld_file(root, "free.part"));
  EXPECT_FALSE(remove_unheld_file(root, "held.part"));
  EXPECT_FALSE(remove_unheld_file(root, "link.part"));
  EXPECT_FALSE(remove_unheld_file(root, "gone.part"));
  EXPECT_FALSE(fs::exists(root_ / "free.part"));
  EXPECT_TRUE(fs::exists(root_ / "held.part"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link.part"));
}

}  // namespace
}  // namespace tessarine::base
