// A source file's cursor: the one seek rule that the demuxer's callbacks,
// libFLAC's metadata reader and TagLib's stream share; and which exceptions
// of a tag reader count as damaged metadata.
#include "io/source_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "io/tag_readers.h"
#include "io/tags.h"
#include "support/scratch_folder.h"

namespace tessarine::io {
namespace {

using Origin = SourceCursor::Origin;
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// A file of 100 bytes holding 0, 1, … 99.
std::filesystem::path hundred_bytes(const test::ScratchFolder& folder) {
  const std::filesystem::path path = folder.path() / "bytes";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 100; ++i) out.put(static_cast<char>(i));
  return path;
}

TEST(SourceCursor, OneRuleForEveryTarget) {
  const test::ScratchFolder folder;
  const SourceFile file = SourceFile::open(hundred_bytes(folder));
  SourceCursor cursor(file);
  struct Step {
    std::int64_t offset;
    Origin origin;
    bool accepted;
    std::uint64_t position;  // after the step
  };
  const Step steps[] = {
      {10, Origin::Start, true, 10},
      {-20, Origin::Current, false, 10},  // before the start: refused, stays
      {5, Origin::Current, true, 15},
      {-100, Origin::End, true, 0},
      {-101, Origin::End, false, 0},
      {-1, Origin::Start, false, 0},
      {50, Origin::End, true, 150},             // past the end is allowed
      {kLargest, Origin::Current, false, 150},  // no 64-bit position holds it
      {kLargest, Origin::Start, true, static_cast<std::uint64_t>(kLargest)},
      {-kLargest, Origin::Current, true, 0},
      {std::numeric_limits<std::int64_t>::min(), Origin::Current, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.offset) + " from " +
                 std::to_string(static_cast<int>(step.origin)));
    EXPECT_EQ(cursor.seek(step.offset, step.origin), step.accepted);
    EXPECT_EQ(cursor.position(), step.position);
  }
}

TEST(SourceCursor, ReadsAdvanceAndGiveNothingPastTheEnd) {
  const test::ScratchFolder folder;
  const SourceFile file = SourceFile::open(hundred_bytes(folder));
  SourceCursor cursor(file);
  ASSERT_TRUE(cursor.seek(95, Origin::Start));
  std::vector<char> buffer(10);
  EXPECT_EQ(cursor.read(buffer.data(), buffer.size()), 5);
  EXPECT_EQ(buffer[0], 95);
  EXPECT_EQ(cursor.position(), 100u);
  EXPECT_EQ(cursor.read(buffer.data(), buffer.size()), 0);
  ASSERT_TRUE(cursor.seek(10, Origin::End));
  EXPECT_EQ(cursor.read(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(cursor.position(), 110u);
}

TEST(SourceCursor, TheCLibrariesWhenceNamesTheOrigin) {
  // The demuxer's and libFLAC's callbacks both take their origin from here.
  EXPECT_EQ(SourceCursor::origin_of(SEEK_SET), Origin::Start);
  EXPECT_EQ(SourceCursor::origin_of(SEEK_CUR), Origin::Current);
  EXPECT_EQ(SourceCursor::origin_of(SEEK_END), Origin::End);
  EXPECT_EQ(SourceCursor::origin_of(3), std::nullopt);
  EXPECT_EQ(SourceCursor::origin_of(-1), std::nullopt);
}

TEST(SourceStream, TagLibSeeksByTheSameRule) {
  // TagLib's view keeps the position on a target before the start, as
  // TagLib's own file stream does, instead of moving to 0.
  const test::ScratchFolder folder;
  const SourceFile file = SourceFile::open(hundred_bytes(folder));
  SourceStream stream(file, "bytes");
  stream.seek(40, TagLib::IOStream::Beginning);
  stream.seek(-41, TagLib::IOStream::Current);
  EXPECT_EQ(stream.tell(), 40);
  stream.seek(-101, TagLib::IOStream::End);
  EXPECT_EQ(stream.tell(), 40);
  stream.seek(-10, TagLib::IOStream::End);
  EXPECT_EQ(stream.tell(), 90);
  EXPECT_EQ(stream.readBlock(20).size(), 10u);
  EXPECT_EQ(stream.tell(), 100);
  EXPECT_EQ(stream.length(), 100);
}

TEST(SkipUnreadableMetadata, OnlyWhatDamagedMetadataCausesIsSkipped) {
  bool after = false;
  EXPECT_NO_THROW(skip_unreadable_metadata([&] {
    throw std::length_error("vector::_M_default_append");
    after = true;
  }));
  EXPECT_NO_THROW(skip_unreadable_metadata([] { throw std::out_of_range("at"); }));
  EXPECT_FALSE(after);
  // An internal error of a reader is no damaged file, and neither is a
  // shortage of memory or a failure of another kind.
  EXPECT_THROW(skip_unreadable_metadata([] { base::internal_error("broken invariant"); }),
               base::InternalError);
  EXPECT_THROW(skip_unreadable_metadata([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(skip_unreadable_metadata([] { throw std::runtime_error("other"); }),
               std::runtime_error);
  EXPECT_THROW(skip_unreadable_metadata([] { throw base::Error("cannot read"); }), base::Error);
}

}  // namespace
}  // namespace tessarine::io
