#include "io/output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "tool_support.h"

namespace tessarine::io {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::read_bytes;
using test::ScratchFolder;

TEST(OutputFile, BufferedBytesArriveInOrderAcrossFlushes) {
  ScratchFolder dir;
  const auto path = dir / "out.bin";
  std::ofstream(path) << std::string(1000, 'x');  // an older, longer file is truncated
  Bytes expected(100);
  std::iota(expected.begin(), expected.end(), std::uint8_t{0});
  {
    BufferedOutput out(path, 16);
    out.append(std::span(expected).first(10));
    // A reservation that does not fit the rest of the buffer flushes first.
    std::uint8_t* p = out.reserve(12);
    for (std::uint8_t i = 10; i < 22; ++i) *p++ = i;
    out.commit(12);
    out.append(std::span(expected).subspan(22));  // larger than the buffer
    out.finish();
  }
  EXPECT_EQ(read_bytes(path), expected);
  EXPECT_THROW(BufferedOutput(path, 16).reserve(17), base::InternalError);
}

// A header written first as a placeholder and completed at the end, across
// more than one write-behind step; positions count from where the file
// began writing, also in an open file that already holds bytes.
TEST(OutputFile, OverwriteReplacesBytesAlreadyWritten) {
  ScratchFolder dir;
  const auto path = dir / "grow.bin";
  const Bytes body(OutputFile::kWriteBehindBytes + 4096, 7);
  {
    OutputFile file(path);
    ASSERT_TRUE(file.seekable());
    file.write(Bytes(4, 0));
    file.write(body);
    file.write(body);
    EXPECT_EQ(file.written(), 4 + 2 * body.size());
    file.overwrite(0, Bytes{1, 2, 3, 4});
    file.overwrite(4 + 2 * body.size() - 1, Bytes{9});
    EXPECT_THROW(file.overwrite(4 + 2 * body.size() - 1, Bytes{9, 9}), base::InternalError);
    file.finish();
  }
  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 4 + 2 * body.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{1, 2, 3, 4, 7}));
  EXPECT_EQ(bytes.back(), 9);

  // An open file whose first bytes are another writer's.
  const auto part = dir / "open.bin";
  base::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::write(fd.get(), "ab", 2), 2);
  {
    OutputFile file(OutputTarget(part, fd.get()));
    file.write(Bytes{0, 0, 5});
    file.overwrite(0, Bytes{8, 8});
    file.finish();
  }
  EXPECT_EQ(read_bytes(part), (Bytes{'a', 'b', 8, 8, 5}));
}

TEST(OutputFile, CreatedWithMode0666BeforeTheMask) {
  ScratchFolder dir;
  const ::mode_t old_mask = ::umask(027);
  {
    OutputFile file(dir / "masked.bin");
    file.finish();
  }
  ::umask(old_mask);
  struct ::stat info {};
  ASSERT_EQ(::stat((dir / "masked.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(OutputFile, FailuresNameTheFileAndCarryTheSystemText) {
  ScratchFolder dir;
  try {
    OutputFile file(dir / "missing" / "x.bin");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_THAT(e.chain(),
                ::testing::ElementsAre("cannot write " + (dir / "missing/x.bin").string(),
                                       "No such file or directory"));
  }
  if (std::filesystem::exists("/dev/full")) {
    BufferedOutput out("/dev/full");
    out.append(Bytes(10, 1));
    try {
      out.finish();  // the buffered bytes meet the full device here
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), "cannot write /dev/full: No space left on device");
    }
  }
  // A special file that cannot be synchronised is no failure.
  OutputFile null("/dev/null");
  null.write(Bytes(10, 1));
  EXPECT_NO_THROW(null.finish());
  EXPECT_THROW(null.finish(), base::InternalError);
}

}  // namespace
}  // namespace tessarine::io
