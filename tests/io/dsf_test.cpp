/*
 * Tests the DSF writer and its ID3 tag builder. The layout test checks every header field at its
 * byte offset and checks that each channel's data is cut into 4096-byte blocks, interleaved block
 * by block and padded with 0x69 in the last block. The ID3 tests check frame bytes, frame order,
 * text rules for track, disc and year, and which frames are dropped under a size budget. The error
 * tests show that bad input is refused before any file is created and that system errors are
 * reported with their text. ffmpeg and ffprobe then read the files back on their own.
 */
#include "io/dsf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "tool_support.h"

namespace tessarine::io {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using test::read_bytes;
using test::run;
using test::ScratchFolder;
using test::shell_quote;
using testing::le32;
using testing::le64;

// Returns n bytes starting at offset `at` as a string, for comparing chunk IDs.
std::string text(const Bytes& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Channel c holds bytes (c + 1) * 16 + i % 16 with a marker in the high
// nibble, so every byte's channel and position can be told apart.
std::vector<Bytes> channel_data(std::size_t channels, std::size_t bytes) {
  // The high nibble is channel + 1 and the low nibble is i % 13. For example, channel 1, byte 14
  // gives 0x21.
  std::vector<Bytes> out(channels, Bytes(bytes));
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < bytes; ++i) {
      out[c][i] = static_cast<std::uint8_t>(((c + 1) << 4) | (i % 13));
    }
  }
  return out;
}

// One layout case: the sample count, the channels, and the per-channel byte and block counts that
// follow from them.
struct LayoutCase {
  std::uint64_t samples;
  std::size_t channels;
  // Samples / 8, rounded up.
  std::uint64_t bytes_per_channel;  // B
  // B / 4096, rounded up.
  std::uint64_t blocks;             // K
};

// Header fields and block interleaving for one, a few and partial blocks;
// the fields are checked one by one at their offsets.
TEST(DsfLayout, HeaderAndBlocks) {
  // For example, 9 samples need 2 bytes in one block, and 32769 samples need 4097 bytes, which
  // spill into a second block. In the last case, 3 MiB + 1 bytes gives 768 full blocks plus 1.
  const std::vector<LayoutCase> cases = {
      {8192, 2, 1024, 1},
      {1, 2, 1, 1},
      {1, 1, 1, 1},
      {9, 1, 2, 1},
      {32768, 2, 4096, 1},
      {32769, 2, 4097, 2},
      {8 * 4096 * 2 + 80, 2, 8202, 3},
      // Larger than the 4 MiB write buffer.
      {8ull * 3 * 1024 * 1024 + 8, 2, 3 * 1024 * 1024 + 1, 769},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.samples);
    ScratchFolder dir;
    // Three bytes more than needed: bytes beyond B must not be written.
    const auto channels = channel_data(c.channels, c.bytes_per_channel + 3);
    // The last two arguments are the empty tag list and picture list, so no ID3 tag is written.
    write_dsf(dir / "t.part", 2822400, c.samples, channels, {}, {});
    const Bytes f = read_bytes(dir / "t.part");
    // Every block is padded to 4096 bytes per channel, so the data size is K × 4096 × channels.
    const std::uint64_t data_bytes = c.blocks * 4096 * c.channels;
    // The header is 92 bytes and nothing follows the data without a tag.
    ASSERT_EQ(f.size(), 92 + data_bytes);
    EXPECT_EQ(text(f, 0, 4), "DSD ");
    EXPECT_EQ(le64(f, 4), 28u);
    // The file-size field counts the whole file.
    EXPECT_EQ(le64(f, 12), 92 + data_bytes);
    // Zero because no tag was written.
    EXPECT_EQ(le64(f, 20), 0u);
    EXPECT_EQ(text(f, 28, 4), "fmt ");
    EXPECT_EQ(le64(f, 32), 52u);
    EXPECT_EQ(le32(f, 40), 1u);
    EXPECT_EQ(le32(f, 44), 0u);
    EXPECT_EQ(le32(f, 48), c.channels);
    EXPECT_EQ(le32(f, 52), c.channels);
    EXPECT_EQ(le32(f, 56), 2822400u);
    EXPECT_EQ(le32(f, 60), 1u);
    EXPECT_EQ(le64(f, 64), c.samples);
    EXPECT_EQ(le32(f, 72), 4096u);
    EXPECT_EQ(le32(f, 76), 0u);
    EXPECT_EQ(text(f, 80, 4), "data");
    // The data chunk size includes its own 12-byte header.
    EXPECT_EQ(le64(f, 84), data_bytes + 12);
    // Rebuild the expected sample data from the rule and compare whole.
    Bytes expected;
    // Block k holds channel 0's bytes k × 4096 up to (k + 1) × 4096, then channel 1's. Positions
    // at or past B take the pad byte; with B = 2, one block holds 2 data bytes and 4094 of 0x69.
    for (std::uint64_t k = 0; k < c.blocks; ++k) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        for (std::uint64_t i = k * 4096; i < (k + 1) * 4096; ++i) {
          expected.push_back(i < c.bytes_per_channel ? channels[ch][i] : 0x69);
        }
      }
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin() + 92));
  }
}

TEST(DsfLayout, ExampleOfTwoChannelsOf8192Samples) {
  ScratchFolder dir;
  // The existing file is longer than the output, so it must be truncated rather than overwritten
  // in place.
  std::ofstream(dir / "t.part") << std::string(100000, 'x');  // an older, longer part file
  write_dsf(dir / "t.part", 2822400, 8192, channel_data(2, 1024), {}, {});
  const Bytes f = read_bytes(dir / "t.part");
  // 8192 samples per channel is 1024 bytes, one block each, for 8192 data bytes after the header.
  ASSERT_EQ(f.size(), 92u + 8192u);
  EXPECT_EQ(le64(f, 84), 8204u);
  // Each block: 1024 data bytes, then 3072 bytes of 0x69.
  for (std::size_t ch = 0; ch < 2; ++ch) {
    // Channel ch's only block starts at 92 + ch × 4096.
    const std::size_t block = 92 + ch * 4096;
    // Byte 0 of channel ch is (ch + 1) << 4, because 0 % 13 is 0.
    EXPECT_EQ(f[block], ((ch + 1) << 4));
    EXPECT_EQ(f[block + 1023] >> 4, ch + 1);
    EXPECT_TRUE(std::all_of(f.begin() + static_cast<std::ptrdiff_t>(block + 1024),
                            f.begin() + static_cast<std::ptrdiff_t>(block + 4096),
                            [](std::uint8_t b) { return b == 0x69; }));
  }
}

TEST(DsfLayout, TagAtTheEndAndMetadataPointer) {
  ScratchFolder dir;
  const TagList tags = {{"TITLE", "t"}};
  // The last three fields are the picture type, width and height.
  const Picture picture{"image/png", Bytes{1, 2, 3}, 3, 1, 1};
  const std::vector<Picture> pictures = {picture};
  const auto report = write_dsf(dir / "t.part", 5644800, 16, channel_data(1, 2), tags, pictures);
  EXPECT_TRUE(report.left_out_pictures.empty());
  const Bytes f = read_bytes(dir / "t.part");
  const Bytes tag = build_id3_tag(tags, pictures).bytes;
  // The ID3 tag follows the single data block, byte for byte as `build_id3_tag` returns it.
  ASSERT_EQ(f.size(), 92 + 4096 + tag.size());
  EXPECT_EQ(le64(f, 12), f.size());
  // The metadata pointer holds the tag's offset, directly after the data.
  EXPECT_EQ(le64(f, 20), 92u + 4096u);
  EXPECT_EQ(le32(f, 56), 5644800u);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), f.begin() + 92 + 4096));
}

TEST(DsfId3, FrameBytes) {
  Bytes frame;
  // The frame header is a 4-byte ID, a 4-byte big-endian size and two flag bytes. The body is
  // encoding byte 1, the BOM FF FE, and UTF-16LE text. The emoji becomes the surrogate pair D83D
  // DE00, so the size is 1 + 2 + 2 + 2 + 4 = 11.
  id3_text_frame(frame, "TIT2", "A\xC3\xA9\xF0\x9F\x98\x80");  // "Aé😀"
  EXPECT_EQ(frame, (Bytes{'T',  'I',  'T', '2', 0,    0, 0,    11,   0,    0,   0x01,
                          0xFF, 0xFE, 'A', 0,   0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}));

  Bytes empty;
  // Empty text still carries the encoding byte and BOM, a size of 3.
  id3_text_frame(empty, "TCON", "");
  EXPECT_EQ(empty, (Bytes{'T', 'C', 'O', 'N', 0, 0, 0, 3, 0, 0, 0x01, 0xFF, 0xFE}));

  Bytes invalid;
  // An invalid UTF-8 byte becomes U+FFFD, stored as FD FF.
  id3_text_frame(invalid, "TPE1", "\xFF");
  EXPECT_EQ(invalid, (Bytes{'T', 'P', 'E', '1', 0, 0, 0, 5, 0, 0, 0x01, 0xFF, 0xFE, 0xFD, 0xFF}));

  Bytes big;
  // The size 0x012345 appears as plain big-endian bytes 01 23 45, not split into 7-bit groups.
  id3_frame(big, "APIC", Bytes(0x012345, 0));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 10),
            (Bytes{'A', 'P', 'I', 'C', 0, 1, 0x23, 0x45, 0, 0}));
}

TEST(DsfId3, PictureBodyAndTypeCap) {
  // The body is encoding byte 0, the MIME type, a 0 terminator, the picture type, an empty
  // description ended by 0, and then the image data.
  EXPECT_EQ(id3_picture_body(Picture{"image/png", Bytes{7, 8}, 3, 0, 0}),
            (Bytes{0, 'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g', 0, 3, 0, 7, 8}));
  EXPECT_EQ(id3_picture_body(Picture{"", Bytes{}, 20, 0, 0}), (Bytes{0, 0, 20, 0}));
  // Any type above 20 is written as 20, including values past the range of a byte.
  EXPECT_EQ(id3_picture_body(Picture{"", Bytes{}, 21, 0, 0}), (Bytes{0, 0, 20, 0}));
  EXPECT_EQ(id3_picture_body(Picture{"", Bytes{}, 4000000000u, 0, 0}), (Bytes{0, 0, 20, 0}));
}

TEST(DsfId3, HeaderAndFrameOrder) {
  // Given in shuffled order, with a duplicate TITLE, a COMMENT and a lower-case key, to show the
  // fixed order, that the first value wins, and that only exact keys are mapped.
  const TagList tags = {{"DATE", "1999"},       {"COPYRIGHT", "c"},       {"CONDUCTOR", "d"},
                        {"GENRE", "g"},         {"COMPOSER", "m"},        {"ALBUMARTIST", "b"},
                        {"ALBUM", "a"},         {"ARTIST", "p"},          {"TITLE", "t"},
                        {"TITLE", "second"},    {"DISCNUMBER", "1"},      {"TRACKNUMBER", "2"},
                        {"COMMENT", "ignored"}, {"title", "case matters"}};
  const Bytes tag = build_id3_tag(tags, {}).bytes;
  ASSERT_GE(tag.size(), 10u);
  // "ID3", version bytes 3 and 0, and flags 0.
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 6), (Bytes{'I', 'D', '3', 3, 0, 0}));
  const std::size_t frames = tag.size() - 10;
  // The tag size covers the frames only, stored 7 bits per byte. For example, 200 becomes 00 00 01
  // 48.
  EXPECT_EQ(Bytes(tag.begin() + 6, tag.begin() + 10),
            (Bytes{static_cast<std::uint8_t>(frames >> 21 & 0x7F),
                   static_cast<std::uint8_t>(frames >> 14 & 0x7F),
                   static_cast<std::uint8_t>(frames >> 7 & 0x7F),
                   static_cast<std::uint8_t>(frames & 0x7F)}));
  ASSERT_GT(frames, 127u);  // the synchsafe split is exercised
  std::vector<std::string> ids;
  std::vector<std::string> values;
  for (std::size_t p = 10; p < tag.size();) {
    ids.push_back(text(tag, p, 4));
    const std::size_t size = static_cast<std::size_t>(tag[p + 4] << 24 | tag[p + 5] << 16 |
                                                      tag[p + 6] << 8 | tag[p + 7]);
    std::string value;
    // Text starts at p + 13, after the 10-byte header, the encoding byte and the BOM. Taking the
    // low byte of each UTF-16 unit recovers ASCII.
    for (std::size_t i = p + 13; i + 1 < p + 10 + size; i += 2)
      value.push_back(static_cast<char>(tag[i]));
    values.push_back(value);
    p += 10 + size;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"TIT2", "TPE1", "TALB", "TPE2", "TCOM", "TCON", "TPE3",
                                           "TCOP", "TRCK", "TPOS", "TYER"}));
  EXPECT_EQ(values,
            (std::vector<std::string>{"t", "p", "a", "b", "m", "g", "d", "c", "2", "1", "1999"}));
  // When no key maps to a frame, the result is empty, without even a header.
  EXPECT_TRUE(build_id3_tag({{"COMMENT", "x"}}, {}).bytes.empty());
}

// The text of the first frame in the tag built from `tags` (ASCII shown as
// itself, anything else as '?').
std::string frame_text(const TagList& tags) {
  const Bytes tag = build_id3_tag(tags, {}).bytes;
  std::u16string units;
  // Offset 23 is the 10-byte tag header, the 10-byte frame header, the encoding byte and the
  // 2-byte BOM. Reading runs to the end of the tag, so only single-frame tags give one frame's
  // text.
  for (std::size_t i = 23; i + 1 < tag.size(); i += 2) {
    units.push_back(static_cast<char16_t>(tag[i] | tag[i + 1] << 8));
  }
  std::string out;
  for (char16_t u : units) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return out;
}

TEST(DsfId3, TrackDiscAndYearTexts) {
  struct Case {
    TagList tags;
    std::string text;
  };
  // A TRACKTOTAL is appended only to a track without its own "/", and a DISCTOTAL only to a disc.
  // A date is cut to its first four characters, and "99" is kept whole. The last case cuts four
  // two-byte characters, not four bytes.
  const std::vector<Case> cases = {
      {{{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}, "3/12"},
      {{{"TRACKNUMBER", "3/10"}, {"TRACKTOTAL", "12"}}, "3/10"},
      {{{"TRACKNUMBER", "3"}}, "3"},
      {{{"TRACKNUMBER", "3"}, {"DISCTOTAL", "2"}}, "3"},
      {{{"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}}, "1/2"},
      {{{"DISCNUMBER", "1"}, {"TRACKTOTAL", "9"}}, "1"},
      {{{"DATE", "2001-05-03"}}, "2001"},
      {{{"DATE", "99"}}, "99"},
      {{{"DATE", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4x"}}, "????"},  // characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(frame_text(c.tags), c.text);
  }
  // The first argument is the tag list searched for the total key; without that key, the number is
  // returned unchanged.
  EXPECT_EQ(track_with_total({{"TRACKTOTAL", "12"}}, "TRACKTOTAL", "3"), "3/12");
  EXPECT_EQ(track_with_total({}, "TRACKTOTAL", "3"), "3");
}

TEST(DsfId3, FramesThatCannotFitAreLeftOutAndReported) {
  const TagList tags = {{"TITLE", "title"}, {"ARTIST", std::string(100, 'a')}};
  const std::vector<Picture> pictures = {
      Picture{"image/png", Bytes(50, 1), 3, 0, 0},   // 10 + 4 + 9 + 50 = 73 bytes
      Picture{"image/png", Bytes(500, 2), 4, 0, 0},  // too big
      Picture{"image/png", Bytes(5, 3), 6, 0, 0},    // 28 bytes, still fits
  };
  // TIT2 takes 10 + 3 + 10 = 23 bytes; TPE1 would take 213.
  const Id3Tag tag = build_id3_tag(tags, pictures, 23 + 73 + 28);
  // The third argument is a byte budget for frames, excluding the 10-byte header. TPE1 does not
  // fit in what is left after TIT2, yet later frames are still tried, so pictures 0 and 2 fit and
  // only index 1 is reported.
  EXPECT_EQ(tag.report.left_out_frames, std::vector<std::string>{"TPE1"});
  EXPECT_EQ(tag.report.left_out_pictures, std::vector<std::size_t>{1});
  EXPECT_EQ(tag.bytes.size(), 10u + 23 + 73 + 28);

  // A 20-byte budget fits no picture, so all three indices are reported and no header is written.
  const Id3Tag none = build_id3_tag({}, pictures, 20);
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_EQ(none.report.left_out_pictures, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(DsfErrors, RefusedBeforeTheFileIsTouched) {
  struct Case {
    std::size_t channels;
    std::uint64_t samples;
    std::size_t bytes;
    const char* message;
  };
  // 9 samples need 2 bytes but 1 is given, and 32769 samples need 4097 bytes but 4096 are given.
  const std::vector<Case> cases = {
      {3, 8, 1, "DSF output supports mono or stereo"},
      {0, 8, 1, "DSF output supports mono or stereo"},
      {2, 0, 1, "no DSD samples to write"},
      {2, 9, 1, "channel data shorter than sample count"},
      {1, 8 * 4096 + 1, 4096, "channel data shorter than sample count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScratchFolder dir;
    try {
      write_dsf(dir / "t.part", 2822400, c.samples, channel_data(c.channels, c.bytes), {}, {});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), c.message);
    }
    // Each refusal happens before the output path is created.
    EXPECT_FALSE(fs::exists(dir / "t.part"));
  }
  // The channel check on its own allows only 1 or 2 channels.
  EXPECT_THROW(check_dsf_channels(3), base::Error);
  EXPECT_THROW(check_dsf_channels(0), base::Error);
  EXPECT_NO_THROW(check_dsf_channels(1));
  EXPECT_NO_THROW(check_dsf_channels(2));
}

TEST(DsfErrors, FileFailureNamesTheFileAndCarriesTheSystemText) {
  ScratchFolder dir;
  try {
    write_dsf(dir / "missing/t.part", 2822400, 8, channel_data(1, 1), {}, {});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(),
              "cannot write " + (dir / "missing/t.part").string() + ": No such file or directory");
  }
  // Writes to /dev/full fail with ENOSPC; the case is skipped where the device does not exist.
  if (fs::exists("/dev/full")) {
    try {
      write_dsf("/dev/full", 2822400, 8, channel_data(1, 1), {}, {});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), "cannot write /dev/full: No space left on device");
    }
  }
}

// An independent reader of the sample data: ffmpeg's DSF demuxer hands out
// the blocks as planar packets, cut at the sample count of each channel, so
// its raw output is the channel bytes block after block, without padding.
TEST(DsfFfmpeg, SampleDataReadsBackBlockByBlock) {
  ScratchFolder dir;
  struct Case {
    std::uint64_t samples;
    std::size_t channels;
  };
  // The first case ends in a partial third block, the second in exactly three full mono blocks,
  // and the third in a single 100-byte block.
  for (const Case c : {Case{8 * 4096 * 2 + 80, 2}, Case{8 * 4096 * 3, 1}, Case{8 * 100, 2}}) {
    SCOPED_TRACE(c.samples);
    const std::uint64_t bytes = c.samples / 8;
    const auto channels = channel_data(c.channels, bytes);
    const fs::path file = dir / "t.dsf";
    write_dsf(file, 2822400, c.samples, channels, {{"TITLE", "t"}}, {});
    const fs::path raw = dir / "t.raw";
    const auto copy = run("ffmpeg -v error -y -i " + shell_quote(file) +
                          " -map 0:a -c:a copy -f data " + shell_quote(raw));
    ASSERT_EQ(copy.status, 0) << copy.output;
    Bytes expected;
    // For each 4096-byte range, every channel's bytes in turn, with the last range cut at B and no
    // padding, matching what the demuxer emits.
    for (std::uint64_t begin = 0; begin < bytes; begin += 4096) {
      for (const Bytes& channel : channels) {
        const std::uint64_t end = std::min(bytes, begin + 4096);
        expected.insert(expected.end(), channel.begin() + static_cast<std::ptrdiff_t>(begin),
                        channel.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
    EXPECT_TRUE(read_bytes(raw) == expected);
  }
}

// An independent reader: ffprobe's DSF demuxer and ID3v2 parser.
TEST(DsfFfprobe, RateChannelsTagsAndPicture) {
  ScratchFolder dir;
  const TagList tags = {{"TITLE",
                         "Gr\xC3\xBC\xC3\x9F"
                         "e \xF0\x9F\x98\x80"},
                        {"ARTIST", "Artist"},
                        {"ALBUM", "Album"},
                        {"ALBUMARTIST", "Band"},
                        {"GENRE", "Jazz"},
                        {"COMPOSER", "Composer"},
                        {"CONDUCTOR", "Conductor"},
                        {"COPYRIGHT", "(c) 2001"},
                        {"TRACKNUMBER", "3"},
                        {"TRACKTOTAL", "12"},
                        {"DISCNUMBER", "1"},
                        {"DATE", "2001-05-03"}};
  const Bytes png = read_bytes(fs::path(TESSARINE_TEST_DATA) / "covers" / "rgb_42x18.png");
  const std::vector<Picture> pictures = {Picture{"image/png", png, 3, 42, 18}};
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const Case c : {Case{2822400, 2}, Case{11289600, 1}}) {
    SCOPED_TRACE(c.rate);
    const fs::path file = dir / (std::to_string(c.rate) + ".dsf");
    // One tenth of a second: at 2822400 Hz, 282240 samples, or 35280 bytes per channel.
    const std::uint64_t samples = c.rate / 10;
    write_dsf(file, c.rate, samples, channel_data(c.channels, samples / 8), tags, pictures);
    const auto out =
        run("ffprobe -v error -show_format -show_streams -of json " + shell_quote(file));
    ASSERT_EQ(out.status, 0) << out.output;
    const auto probe = nlohmann::json::parse(out.output);
    const auto& audio = probe["streams"][0];
    EXPECT_EQ(audio["codec_name"], "dsd_lsbf_planar");
    // ffmpeg counts DSD in bytes per channel: its rate is the bit rate / 8.
    EXPECT_EQ(std::stoul(audio["sample_rate"].get<std::string>()) * 8, c.rate);
    EXPECT_EQ(audio["channels"], c.channels);
    const auto& meta = probe["format"]["tags"];
    EXPECT_EQ(meta["title"],
              "Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x98\x80");
    EXPECT_EQ(meta["artist"], "Artist");
    EXPECT_EQ(meta["album"], "Album");
    EXPECT_EQ(meta["album_artist"], "Band");
    EXPECT_EQ(meta["genre"], "Jazz");
    EXPECT_EQ(meta["composer"], "Composer");
    // CONDUCTOR is written as TPE3, which ffprobe reports as "performer".
    EXPECT_EQ(meta["performer"], "Conductor");  // ffmpeg's name for TPE3
    EXPECT_EQ(meta["copyright"], "(c) 2001");
    // TRACKTOTAL was folded into the track frame as "3/12".
    EXPECT_EQ(meta["track"], "3/12");
    EXPECT_EQ(meta["disc"], "1");
    EXPECT_EQ(meta["date"], "2001");
    // The attached picture appears as the second stream; type 3 is reported with the comment
    // shown.
    const auto& cover = probe["streams"][1];
    EXPECT_EQ(cover["codec_name"], "png");
    EXPECT_EQ(cover["width"], 42);
    EXPECT_EQ(cover["height"], 18);
    EXPECT_EQ(cover["disposition"]["attached_pic"], 1);
    EXPECT_EQ(cover["tags"]["comment"], "Cover (front)");
    // Eleven keys: every mapped field once, so nothing else in the tag was read as text.
    EXPECT_EQ(meta.size(), 11u);  // nothing else was read as a tag
    const fs::path image = dir / "cover.png";
    // Copies the picture stream out unchanged, so the embedded PNG must match the source bytes
    // exactly.
    const auto copy = run("ffmpeg -v error -y -i " + shell_quote(file) +
                          " -map 0:v -c copy -frames:v 1 -f image2 " + shell_quote(image));
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_TRUE(read_bytes(image) == png);
  }
}

}  // namespace
}  // namespace tessarine::io
