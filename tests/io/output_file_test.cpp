#include "io/output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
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
