/*
 * Checks the FLAC byte-level helpers one at a time: the two checksums, the frame-number coding,
 * the sample-rate codes, rewriting an existing frame with a new number and rate, STREAMINFO
 * packing and parsing, and the comment and picture block bodies. Expected frames are assembled in
 * the tests with crc8 and crc16 themselves. A rewrite test therefore only passes if the header
 * bytes are right and both checksums are recomputed over them.
 */
#include "io/flac_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessarine::io::flac {
namespace {

using ::testing::ElementsAreArray;

// Views the characters in place without copying. The span is only valid while the text lives; the
// literals passed here are static.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bit-at-a-time CRC-16 (0x8005, init 0), the textbook form.
std::uint16_t reference_crc16(std::span<const std::uint8_t> data) {
  // Each byte enters the top of the register, then eight shifts apply the polynomial whenever the
  // bit shifted out was set. The mask keeps the wider unsigned type at 16 bits.
  unsigned crc = 0;
  for (std::uint8_t byte : data) {
    crc ^= unsigned{byte} << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x8005u : crc << 1;
    crc &= 0xFFFFu;
  }
  return static_cast<std::uint16_t>(crc);
}

TEST(FlacFormat, CrcsMatchTheirCatalogueCheckValues) {
  // CRC-8/SMBUS and CRC-16/UMTS, the parameter sets FLAC uses.
  EXPECT_EQ(crc8(bytes_of("123456789")), 0xF4);
  EXPECT_EQ(crc16(0, bytes_of("123456789")), 0xFEE8);
  // Bytes follow i * 37 + 11 truncated to 8 bits, so every length sees varied content rather than
  // zeros.
  std::vector<std::uint8_t> data(1031);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Length 0 must give the initial value 0, as the reference does. The other lengths straddle 8
  // and 64 and reach the full buffer.
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 64u, 1031u}) {
    const std::span<const std::uint8_t> piece(data.data(), length);
    EXPECT_EQ(crc16(0, piece), reference_crc16(piece)) << length;
  }
  // Continuing over pieces gives the CRC of the whole.
  const std::span<const std::uint8_t> all(data);
  // crc16 takes the running value as its first argument. The CRC of the first 13 bytes seeds the
  // pass over the rest.
  EXPECT_EQ(crc16(crc16(0, all.first(13)), all.subspan(13)), reference_crc16(all));
}

TEST(FlacFormat, FrameNumbersUseTheExtendedUtf8Coding) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> coded;
  };
  // 0x80 has 11 bits, 00010 000000: the lead 0xC2 carries the top five behind 110, and 0x80
  // carries the low six behind 10. 36 bits need the 0xFE lead and six continuation bytes, which is
  // why out holds 7.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0xC2, 0x80}},
      {0x7FF, {0xDF, 0xBF}},
      {0x800, {0xE0, 0xA0, 0x80}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}},
      {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
      {0xFFFFFFFFFull, {0xFE, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[7] = {};
    const std::size_t n = put_coded_number(c.value, out);
    EXPECT_THAT(std::vector<std::uint8_t>(out, out + n), ElementsAreArray(c.coded)) << c.value;
    // The length must be read from the lead byte alone, since a parser sees only that before the
    // rest.
    EXPECT_EQ(coded_number_length(out[0]), n);
  }
  EXPECT_EQ(coded_number_length(0x80), 0u);  // a continuation byte cannot start a number
  // 0xFF is not a valid lead byte either.
  EXPECT_EQ(coded_number_length(0xFF), 0u);
}

TEST(FlacFormat, RateCodesOfTheRewrittenHeaders) {
  // Code 14 means the rate follows in tens of Hz as two bytes: 44 100 / 10 = 4 410 = 0x113A. 655
  // 350 gives 0xFFFF, the largest rate this form holds.
  EXPECT_EQ(rate_code(44'100).code, 14);
  EXPECT_THAT(rate_code(44'100).bytes, ElementsAreArray({0x11, 0x3A}));
  EXPECT_THAT(rate_code(352'800).bytes, ElementsAreArray({0x89, 0xD0}));  // 35 280
  EXPECT_THAT(rate_code(655'350).bytes, ElementsAreArray({0xFF, 0xFF}));
  // 96 001 fits no header form, so code 0 is used, which defers the rate to STREAMINFO, and no
  // rate bytes follow.
  EXPECT_EQ(rate_code(96'001).code, 0);
  EXPECT_EQ(rate_code(96'001).byte_count, 0u);
}

TEST(FlacFormat, RewrittenFrameHeaders) {
  // A one-sample mono 8-bit frame, verbatim subframe 0x7F, whose header has a
  // block-size byte (code 6) and a rate in kHz (code 12, 44); the rewrite drops
  // the old rate byte, recodes the number and recomputes both CRCs.
  std::vector<std::uint8_t> old_frame = {0xFF, 0xF8, 0x6C, 0x02, 0x05, 0x00, 0x2C};
  old_frame.push_back(crc8(old_frame));
  old_frame.insert(old_frame.end(), {0x02, 0x7F});
  const std::uint16_t old_crc = crc16(0, old_frame);
  old_frame.insert(old_frame.end(),
                   {static_cast<std::uint8_t>(old_crc >> 8), static_cast<std::uint8_t>(old_crc)});
  struct Case {
    std::uint64_t number;
    std::uint32_t rate_hz;
    std::vector<std::uint8_t> header;  // without its CRC-8
  };
  // 300 = 0x12C codes as 0xC4 0xAC. 0x6E and 0x60 carry rate codes 14 and 0, so the second header
  // has no rate bytes at all.
  const std::vector<Case> cases = {
      {300, 352'800, {0xFF, 0xF8, 0x6E, 0x02, 0xC4, 0xAC, 0x00, 0x89, 0xD0}},
      {0, 96'001, {0xFF, 0xF8, 0x60, 0x02, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The returned size must count only the appended bytes, which is why 0xAA is prepended to
    // expected only after the size check.
    std::vector<std::uint8_t> out = {0xAA};  // appended after what is there
    const std::size_t size = append_rewritten_frame(old_frame, c.number, rate_code(c.rate_hz), out);
    std::vector<std::uint8_t> expected = c.header;
    expected.push_back(crc8(c.header));
    expected.insert(expected.end(), {0x02, 0x7F});
    const std::uint16_t crc = crc16(0, expected);
    expected.insert(expected.end(),
                    {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    EXPECT_EQ(size, expected.size());
    expected.insert(expected.begin(), 0xAA);
    EXPECT_THAT(out, ElementsAreArray(expected));
  }
}

TEST(FlacFormat, StreamInfoPacksItsBitFields) {
  StreamInfo info;
  info.min_block = 4096;
  info.max_block = 4096;
  info.min_frame = 0x000102;
  info.max_frame = 0xABCDEF;
  info.rate_hz = 352'800;  // 0x56220
  info.channels = 2;
  info.bits = 24;
  info.total_samples = 0x912345678ull;
  for (std::size_t i = 0; i < 16; ++i) info.md5[i] = static_cast<std::uint8_t>(i);
  // Rate 0x56220 takes 20 bits. Its low nibble 0 shares byte 12 with channels - 1 in three bits
  // (0x02) and the top bit of bits - 1 (0x01).
  const std::vector<std::uint8_t> expected = {
      0x10, 0x00, 0x10,        0x00, 0x00, 0x01, 0x02, 0xAB, 0xCD, 0xEF,  // block and frame sizes
      0x56, 0x22, 0x02 | 0x01,  // rate 0x56220, channels - 1 = 1, bits - 1 = 23 (0b10111)
      0x79, 0x12, 0x34,        0x56, 0x78,  // bits-1 low nibble 7, total samples 0x9_12345678
      0,    1,    2,           3,    4,    5,    6,    7,    8,    9,    10, 11, 12, 13, 14, 15};
  EXPECT_THAT(streaminfo_body(info), ElementsAreArray(expected));
}

TEST(FlacFormat, StreamInfoReadsBackWhatItPacks) {
  struct Case {
    std::uint32_t rate_hz, channels, bits;
    std::uint64_t total_samples;
  };
  // The third case fills every field to its width (20-bit rate, 8 channels, 32 bits, 36-bit
  // count), and the second holds the smallest values.
  for (const Case& c : std::vector<Case>{{352'800, 2, 24, 0x912345678ull},
                                         {1, 1, 4, 0},
                                         {(1u << 20) - 1, 8, 32, (1ull << 36) - 1},
                                         {44'100, 6, 16, 12'345'678}}) {
    StreamInfo info;
    info.min_block = 16;
    info.max_block = 0xFFFF;
    info.min_frame = 0x000102;
    info.max_frame = 0xFFFFFF;
    info.rate_hz = c.rate_hz;
    info.channels = c.channels;
    info.bits = c.bits;
    info.total_samples = c.total_samples;
    for (std::size_t i = 0; i < 16; ++i) info.md5[i] = static_cast<std::uint8_t>(0xF0 + i);
    const auto body = streaminfo_body(info);
    const StreamInfo back = parse_streaminfo(body);
    EXPECT_EQ(back.min_block, info.min_block);
    EXPECT_EQ(back.max_block, info.max_block);
    EXPECT_EQ(back.min_frame, info.min_frame);
    EXPECT_EQ(back.max_frame, info.max_frame);
    EXPECT_EQ(back.rate_hz, c.rate_hz);
    EXPECT_EQ(back.channels, c.channels);
    EXPECT_EQ(back.bits, c.bits);
    EXPECT_EQ(back.total_samples, c.total_samples);
    EXPECT_EQ(back.md5, info.md5);
    // Without the MD5 sum, the fields alone.
    const StreamInfo fields = parse_streaminfo(std::span(body).first(kStreamInfoFieldBytes));
    EXPECT_EQ(fields.total_samples, c.total_samples);
    EXPECT_EQ(fields.md5, (std::array<std::uint8_t, 16>{}));
  }
}

TEST(FlacFormat, EmptyCommentBlockIsTwentyThreeBytes) {
  std::vector<std::size_t> left_out;
  const auto body = vorbis_comment_body("tessarine 0.1.0", {}, left_out);
  // A 32-bit little-endian vendor length of 15, the vendor text and a 32-bit comment count of 0: 4
  // + 15 + 4 = 23 bytes.
  const std::vector<std::uint8_t> expected = {15,  0,   0,   0,   't', 'e', 's', 's',
                                              'a', 'r', 'i', 'n', 'e', ' ', '0', '.',
                                              '1', '.', '0', 0,   0,   0,   0};
  EXPECT_THAT(body, ElementsAreArray(expected));
  EXPECT_TRUE(left_out.empty());
}

TEST(FlacFormat, OversizedTagsAreLeftOutOfTheCommentBlock) {
  // Each entry is a 4-byte length plus KEY=value, and tags are taken in order. After TITLE, ARTIST
  // and COMMENT the body is 23 + 11 + 12 + kMaxBlockBytes - 48 = kMaxBlockBytes - 2 bytes, so
  // DATE's 13 bytes are dropped although small. LYRICS cannot fit alone.
  const TagList tags = {{"TITLE", "a"},
                        {"LYRICS", std::string(kMaxBlockBytes, 'x')},
                        {"ARTIST", "b"},
                        {"COMMENT", std::string(kMaxBlockBytes - 60, 'y')},
                        {"DATE", "2024"}};
  std::vector<std::size_t> left_out;
  const auto body = vorbis_comment_body("tessarine 0.1.0", tags, left_out);
  EXPECT_THAT(left_out, ElementsAreArray({1u, 4u}));
  EXPECT_LE(body.size(), kMaxBlockBytes);
  // The count's first byte sits after the 4-byte vendor length and the 15 vendor bytes.
  EXPECT_EQ(body[19], 3);  // comment count
}

TEST(FlacFormat, PictureBodyLayout) {
  Picture picture{"image/png", {0xDE, 0xAD}, 3, 640, 480};
  // Fields are big-endian 32-bit: type 3, MIME length 9, the MIME text, empty description, width
  // 0x280, height 0x1E0, depth, colours, data length 2, then the data. That is 32 + 9 + 2 = 43
  // bytes.
  const std::vector<std::uint8_t> expected = {
      0, 0, 0,    3, 0, 0, 0,    9, 'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g', 0, 0, 0,    0,   0,
      0, 2, 0x80, 0, 0, 1, 0xE0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 2, 0xDE, 0xAD};
  EXPECT_THAT(picture_body(picture), ElementsAreArray(expected));
  EXPECT_EQ(picture_body_bytes(picture), expected.size());
  // 0x86 is the last-block flag 0x80 with type 6. The 24-bit length 43 needs only its low byte.
  EXPECT_THAT(block_header(LastBlock::Yes, BlockType::Picture, expected.size()),
              ElementsAreArray({0x86, 0x00, 0x00, static_cast<int>(expected.size())}));
}

}  // namespace
}  // namespace tessarine::io::flac
