/*
 * Checks UniqueFd and write_all in a scratch folder. A 3,000,000-byte buffer is written and read
 * back, and reset must close only once. Ownership must pass over by move and by release. write_all
 * returns 0 on success and otherwise the errno of the failed write.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/scratch_folder.h"

namespace tessarine::base {
namespace {

TEST(UniqueFd, WritesEverythingAndClosesOnce) {
  const test::ScratchFolder scratch;
  const auto path = scratch / "out.bin";
  std::vector<unsigned char> data(3'000'000);
  // The i * 7 pattern varies from byte to byte, so dropped, repeated or shifted chunks show in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(write_all(fd.get(), data.data(), data.size()), 0);
  // A zero-length write is a success that writes nothing.
  EXPECT_EQ(write_all(fd.get(), data.data(), 0), 0);
  EXPECT_EQ(fd.reset(), 0);
  // After reset the object holds -1, which is why a second reset has nothing to close and still
  // returns 0.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.reset(), 0);  // nothing left to close
  EXPECT_EQ(test::read_bytes(path), std::vector<std::uint8_t>(data.begin(), data.end()));

  // A descriptor that is not open reports the write's errno.
  EXPECT_EQ(write_all(fd.get(), data.data(), 1), EBADF);
}

TEST(UniqueFd, MoveAndReleaseHandOverOwnership) {
  const test::ScratchFolder scratch;
  UniqueFd a(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int raw = a.get();
  ASSERT_GE(raw, 0);
  UniqueFd b(std::move(a));
  // The moved-from object holds -1 and so will not close the descriptor that b now owns.
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), raw);
  UniqueFd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  const int released = c.release();
  EXPECT_EQ(released, raw);
  EXPECT_EQ(c.get(), -1);
  // FD_CLOEXEC comes from the O_CLOEXEC of open; getting it back proves that release left the
  // descriptor open.
  EXPECT_EQ(::fcntl(released, F_GETFD), FD_CLOEXEC);  // still open
  EXPECT_EQ(UniqueFd(released).reset(), 0);
  // fcntl on a closed descriptor returns -1, so the temporary's reset did close it.
  EXPECT_EQ(::fcntl(released, F_GETFD), -1);  // closed now
}

}  // namespace
}  // namespace tessarine::base
