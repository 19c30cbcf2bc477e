/*
 * Checks the choosing of a folder's cover picture: which file names qualify and their rank,
 * reading image width and height from JPEG and PNG headers, and find_folder_cover over a scratch
 * folder. JPEG inputs are built segment by segment with jpeg and frame, PNG inputs come from
 * png_image, and two encoder-made fixtures anchor the real formats. The folder tests show that a
 * lower rank beats listing order, that content rather than extension sets the type, and that
 * unusable files are passed over for the next candidate.
 */
#include "io/cover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/source_files.h"
#include "support/file_bytes.h"
#include "support/images.h"

namespace tessarine::io {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Size = std::pair<std::uint32_t, std::uint32_t>;

using test::png_image;
using test::read_bytes;
using test::ScratchFolder;
using test::write_bytes;

Bytes fixture(const char* name) {
  return read_bytes(fs::path(TESSARINE_TEST_DATA) / "covers" / name);
}

// SOI, then the given segments (marker, body), then 4 bytes of scan data.
Bytes jpeg(const std::vector<std::pair<std::uint8_t, Bytes>>& segments, std::size_t tail = 4) {
  // Each segment is 0xFF, the marker, then a big-endian length that counts its own two bytes plus
  // the body; a body of 9 bytes gives length 11, written as 0x00 0x0B.
  Bytes b = {0xFF, 0xD8};
  for (const auto& [marker, body] : segments) {
    const std::size_t length = body.size() + 2;
    b.insert(b.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length & 0xFF)});
    b.insert(b.end(), body.begin(), body.end());
  }
  b.insert(b.end(), tail, 0x00);
  return b;
}

// A frame header body: precision 8, height, width, one component.
Bytes frame(std::uint16_t width, std::uint16_t height) {
  // Height comes before width, each big-endian, so frame(640, 480) starts 8, 0x01, 0xE0, 0x02,
  // 0x80.
  return {8,
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          1,
          1,
          0x11,
          0};
}

const Bytes app0 = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};

TEST(CoverNames, CandidatesAndRanks) {
  struct Case {
    const char* name;
    bool candidate;
    std::uint32_t rank;
  };
  // Rank goes by the name before the last extension, case-insensitive: cover 0, folder 1, front 2,
  // albumart 3, any other 4. A candidate also needs a jpg, jpeg or png extension, so cover with no
  // extension ranks 0 yet is no candidate, and cover.jpg.bak ranks 4.
  const std::vector<Case> cases = {
      {"cover.jpg", true, 0},      {"COVER.PNG", true, 0},    {"Folder.JPG", true, 1},
      {"front.jpeg", true, 2},     {"AlbumArt.png", true, 3}, {"front.gif", false, 2},
      {"cover.jpg.bak", false, 4}, {"cover1.jpg", false, 4},  {".png", false, 4},
      {"cover", false, 0},         {"cover.", false, 0},      {"back.jpg", false, 4},
      {"cover.tiff", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cover_candidate(fs::path("/some/folder") / c.name), c.candidate);
    EXPECT_EQ(cover_rank(c.name), c.rank);
  }
}

TEST(CoverHeaders, RealEncoderOutput) {
  EXPECT_EQ(jpeg_size(fixture("baseline_38x22.jpg")), (Size{38, 22}));
  EXPECT_EQ(png_size(fixture("rgb_42x18.png")), (Size{42, 18}));
}

TEST(CoverHeaders, JpegWalk) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<Size> size;
  };
  const Bytes dht = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
  Bytes fill = jpeg({{0xE0, app0}, {0xC0, frame(5, 6)}});
  fill.insert(fill.begin() + 2, {0xFF, 0xFF});  // fill bytes before the first marker
  Bytes garbage = jpeg({{0xE0, app0}, {0xC0, frame(5, 6)}});
  // Offset 20 is where the second segment's 0xFF would stand: 2 bytes of SOI plus the APP0
  // segment's 4-byte head and 14-byte body.
  garbage[2 + 4 + app0.size()] = 0x00;  // no 0xFF where the next marker must start
  const Bytes sof0 = jpeg({{0xC0, frame(640, 480)}});
  // The frame header starts at offset 20; the walk needs p + 9 < size.
  const Bytes walk = jpeg({{0xE0, app0}, {0xC0, frame(1, 2)}}, 0);
  // Marker segments that are not frame headers are skipped by their length, and the first frame
  // header found gives the size.
  const std::vector<Case> cases = {
      {"APP0 then SOF2", jpeg({{0xE0, app0}, {0xC2, frame(300, 200)}}), Size{300, 200}},
      {"DHT is skipped", jpeg({{0xC4, dht}, {0xC1, frame(7, 9)}}), Size{7, 9}},
      {"JPG and DAC are skipped", jpeg({{0xC8, dht}, {0xCC, dht}, {0xCF, frame(11, 13)}}),
       Size{11, 13}},
      {"fill bytes", fill, Size{5, 6}},
      {"no marker start", garbage, std::nullopt},
      {"frame header beyond the end", Bytes(sof0.begin(), sof0.begin() + 2 + 4 + 5), std::nullopt},
      {"frame header prefix ends at the last byte", Bytes(walk.begin(), walk.begin() + 30),
       Size{1, 2}},
      {"frame header prefix one byte short", Bytes(walk.begin(), walk.begin() + 29), std::nullopt},
      {"shorter than 12 bytes", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1}, std::nullopt},
      {"only SOI", Bytes{0xFF, 0xD8, 0xFF}, std::nullopt},
      {"no frame header at all", jpeg({{0xE0, app0}, {0xE1, app0}}), std::nullopt},
      {"not a JPEG", png_image(1, 1), std::nullopt},
  };
  // Cutting at 30 bytes leaves 20 + 9 = 29 < 30, so the size is read; at 29 bytes the test fails
  // and the result is nullopt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jpeg_size(c.data), c.size);
  }
}

TEST(CoverHeaders, PngLengthAndSignature) {
  // The image of 24 bytes is still read, while one byte fewer is refused, as is a changed
  // signature byte.
  EXPECT_EQ(png_size(png_image(1920, 1080, 24)), (Size{1920, 1080}));
  EXPECT_EQ(png_size(png_image(1920, 1080, 23)), std::nullopt);
  Bytes wrong = png_image(2, 2);
  wrong[1] = 'Q';
  EXPECT_EQ(png_size(wrong), std::nullopt);
}

TEST(CoverHeaders, PictureFromBytes) {
  const auto from_png = cover_picture(png_image(3, 4));
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->mime, "image/png");
  // Both sizes are filled from the header, and picture_type is 3 for each picture built here.
  EXPECT_EQ(from_png->picture_type, 3u);
  EXPECT_EQ(from_png->data, png_image(3, 4));
  EXPECT_EQ(from_png->width, 3u);
  EXPECT_EQ(from_png->height, 4u);

  const auto from_jpeg = cover_picture(fixture("baseline_38x22.jpg"));
  ASSERT_TRUE(from_jpeg);
  EXPECT_EQ(from_jpeg->mime, "image/jpeg");

  // Begins like a JPEG, so it is never read as PNG even though a PNG follows.
  Bytes mixed = {0xFF, 0xD8, 0xFF};
  const Bytes tail = png_image(3, 4);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  EXPECT_EQ(cover_picture(mixed), std::nullopt);
  EXPECT_EQ(cover_picture(Bytes{}), std::nullopt);
}

// cover.png (rank 0) wins over Folder.JPG (rank 1) and albumart.jpeg (rank 3), whatever order the
// folder lists them in.
TEST(CoverSearch, PriorityBeforeListingOrder) {
  ScratchFolder dir;
  write_bytes(dir.path() / "Folder.JPG", fixture("baseline_38x22.jpg"));
  write_bytes(dir.path() / "cover.png", fixture("rgb_42x18.png"));
  write_bytes(dir.path() / "albumart.jpeg", png_image(9, 9));
  const auto picture = find_folder_cover(dir.path());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->mime, "image/png");
  EXPECT_EQ(picture->data, fixture("rgb_42x18.png"));
  EXPECT_EQ(picture->width, 42u);
  EXPECT_EQ(picture->height, 18u);
  EXPECT_EQ(picture->picture_type, 3u);
}

TEST(CoverSearch, ListingOrderWithinOnePriority) {
  ScratchFolder dir;
  write_bytes(dir.path() / "front.png", png_image(2, 2));
  write_bytes(dir.path() / "cover.png", png_image(10, 10));
  write_bytes(dir.path() / "COVER.jpg", png_image(20, 20));
  write_bytes(dir.path() / "Cover.jpeg", png_image(30, 30));
  // The first cover of priority 0 in the folder's own listing order.
  std::uint32_t first_width = 0;
  // The expected width is found from the same directory_iterator order that find_folder_cover
  // meets, since no fixed order between equal ranks is assumed.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "front.png") continue;
    first_width = name == "cover.png" ? 10 : name == "COVER.jpg" ? 20 : 30;
    break;
  }
  const auto picture = find_folder_cover(dir.path());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, first_width);
}

// A PNG named .jpg is given as image/png and a JPEG named .png as image/jpeg: the bytes decide,
// the extension only makes the file a candidate.
TEST(CoverSearch, ContentDecidesTheType) {
  ScratchFolder a;
  write_bytes(a.path() / "cover.jpg", png_image(5, 7));
  const auto png_in_jpg = find_folder_cover(a.path());
  ASSERT_TRUE(png_in_jpg);
  EXPECT_EQ(png_in_jpg->mime, "image/png");

  ScratchFolder b;
  write_bytes(b.path() / "cover.png", fixture("baseline_38x22.jpg"));
  const auto jpg_in_png = find_folder_cover(b.path());
  ASSERT_TRUE(jpg_in_png);
  EXPECT_EQ(jpg_in_png->mime, "image/jpeg");
  EXPECT_EQ(jpg_in_png->width, 38u);
}

TEST(CoverSearch, RejectedFilesFallThroughToTheNextCandidate) {
  ScratchFolder dir;
  const Bytes full = fixture("baseline_38x22.jpg");
  // A truncated JPEG, a PNG too short for its header and a folder with a cover name are all passed
  // over, so front.jpg of rank 2 is taken; front.gif is no candidate at all.
  write_bytes(dir.path() / "cover.jpg", Bytes(full.begin(), full.begin() + 100));  // truncated
  write_bytes(dir.path() / "cover.png", png_image(1, 1, 23));                      // too short
  fs::create_directory(dir.path() / "cover.jpeg");                                 // a folder
  write_bytes(dir.path() / "front.jpg", png_image(8, 6));
  write_bytes(dir.path() / "front.gif", png_image(99, 99));
  const auto picture = find_folder_cover(dir.path());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 8u);
  EXPECT_EQ(picture->height, 6u);
}

TEST(CoverSearch, NoneFound) {
  ScratchFolder dir;
  EXPECT_EQ(find_folder_cover(dir.path()), std::nullopt);
  write_bytes(dir.path() / "cover1.jpg", png_image(1, 1));
  write_bytes(dir.path() / "cover.jpg.bak", png_image(1, 1));
  // Here only cover.jpg is a candidate, and its two bytes are no image, so the folder has no
  // cover.
  write_bytes(dir.path() / "cover.jpg", Bytes{'n', 'o'});
  EXPECT_EQ(find_folder_cover(dir.path()), std::nullopt);
  EXPECT_EQ(find_folder_cover(dir.path() / "missing"), std::nullopt);
  // A missing path or a plain file given as the folder gives nullopt rather than an error.
  EXPECT_EQ(find_folder_cover(dir.path() / "cover.jpg"), std::nullopt);  // not a folder
}

TEST(CoverSearch, OnlyRegularFilesAreRead) {
  ScratchFolder dir;
  // A FIFO and a link to an endless device are both passed over, while a link to a regular file is
  // followed and read.
  ASSERT_EQ(::mkfifo((dir.path() / "cover.jpg").c_str(), 0666), 0);  // would block a plain open
  fs::create_symlink("/dev/zero", dir.path() / "cover.png");         // would never end
  write_bytes(dir.path() / "real.png", png_image(12, 34));
  fs::create_symlink(dir.path() / "real.png", dir.path() / "folder.png");  // links are followed
  const auto picture = find_folder_cover(dir.path());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 12u);
  EXPECT_EQ(picture->height, 34u);
}

TEST(CoverSearch, SizeLimit) {
  ScratchFolder dir;
  Bytes at_limit = png_image(1, 2);
  // A file of exactly kMaxCoverBytes is read, padding and all, while one byte more makes the
  // higher-ranked cover.png be skipped.
  at_limit.resize(kMaxCoverBytes, 0);
  write_bytes(dir.path() / "front.png", at_limit);
  Bytes over_limit = png_image(3, 4);
  over_limit.resize(kMaxCoverBytes + 1, 0);
  write_bytes(dir.path() / "cover.png", over_limit);
  const auto picture = find_folder_cover(dir.path());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1u);
  EXPECT_EQ(picture->data.size(), kMaxCoverBytes);
}

}  // namespace
}  // namespace tessarine::io
