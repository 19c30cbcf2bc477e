/*
 * Builds FLAC byte structures: table-driven CRC-8 and CRC-16, FLAC's UTF-8-like frame numbers,
 * metadata block headers, and the STREAMINFO, VORBIS_COMMENT and PICTURE bodies. The CRC tables
 * come from constexpr functions, so they are complete at compile time. append_rewritten_frame
 * combines the other pieces: it reads the old header's layout with coded_number_length, writes the
 * new number with put_coded_number and the rate from rate_code, and recomputes both checksums with
 * crc8 and crc16. Out-of-range input fails through base::ensure instead of yielding a malformed
 * block.
 */
#include "io/flac_format.h"

#include <algorithm>
#include <limits>

#include "base/assert.h"
#include "io/write_common.h"

namespace tessarine::io::flac {

namespace {

// Each entry is the MSB-first CRC of the single byte i from a zero state, so crc8 advances one
// byte with kCrc8[crc ^ b].
constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80u) ? ((crc << 1) ^ 0x07u) : (crc << 1);
    table[i] = static_cast<std::uint8_t>(crc);
  }
  return table;
}

// Slice-by-8: table k holds the CRC of byte b followed by k zero bytes, so
// eight input bytes are folded in with eight independent look-ups.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;

// Table 0 holds the CRC of byte i placed in the high byte. Table k extends table k−1 by one zero
// byte: it shifts the value left 8 and folds the byte pushed out back through table 0.
constexpr Crc16Tables make_crc16_tables() {
  Crc16Tables tables{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x8005u) : (crc << 1);
    tables[0][i] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned prev = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
    }
  }
  return tables;
}

constexpr std::array<std::uint8_t, 256> kCrc8 = make_crc8_table();
constexpr Crc16Tables kCrc16 = make_crc16_tables();

using detail::put_be;
using detail::put_le;
using detail::put_text;

// 4-byte length field, key, '=', value: TITLE=Hello takes 4 + 5 + 1 + 5 = 15 bytes.
std::size_t comment_entry_bytes(const Tag& tag) {
  return 4 + tag.key.size() + 1 + tag.value.size();
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) crc = kCrc8[crc ^ b];
  return crc;
}

// Each round XORs the first two bytes into the running CRC. Those two then pass through tables 7
// and 6, because 7 and 6 bytes follow them, while bytes 2 to 7 pass through tables 5 to 0.
std::uint16_t crc16(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  unsigned c = crc;
  while (n >= 8) {
    c ^= (unsigned{p[0]} << 8) | p[1];
    c = kCrc16[7][c >> 8] ^ kCrc16[6][c & 0xFFu] ^ kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^
        kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^ kCrc16[1][p[6]] ^ kCrc16[0][p[7]];
    p += 8;
    n -= 8;
  }
  // The remaining bytes are handled one at a time; the mask drops the bits that a wider unsigned
  // shift pushes above 16.
  for (; n > 0; --n, ++p) c = ((c << 8) ^ kCrc16[0][((c >> 8) ^ *p) & 0xFFu]) & 0xFFFFu;
  return static_cast<std::uint16_t>(c);
}

// Length n carries 5n + 1 bits, and 7 bytes carry 36, which is why the bound is 2^36. For 128 the
// length is 2, the marker is C0, and the bytes are C2 80.
std::size_t put_coded_number(std::uint64_t value, std::uint8_t* out) {
  base::ensure(value < (std::uint64_t{1} << 36), "frame number beyond 36 bits");
  if (value < 0x80) {
    out[0] = static_cast<std::uint8_t>(value);
    return 1;
  }
  // Bytes needed: each continuation byte carries 6 bits, the first byte
  // 7 - length bits (length 7 carries none in its first byte).
  std::size_t length = 2;
  while (length < 7 && value >= (std::uint64_t{1} << (5 * length + 1))) ++length;
  // The top `length` bits are set, followed by one zero bit: 0xC0 for 2 bytes, 0xFE for 7.
  const unsigned marker = (0xFF00u >> length) & 0xFFu;
  out[0] = static_cast<std::uint8_t>(marker | (value >> (6 * (length - 1))));
  for (std::size_t i = 1; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(0x80u | ((value >> (6 * (length - 1 - i))) & 0x3Fu));
  }
  return length;
}

// Counts leading one bits: 0xC2 gives 2. A single leading one (a continuation byte) or eight ones
// returns 0.
std::size_t coded_number_length(std::uint8_t first) {
  if (first < 0x80) return 1;
  std::size_t ones = 0;
  while (ones < 8 && (first & (0x80u >> ones))) ++ones;
  return (ones >= 2 && ones <= 7) ? ones : 0;
}

// Bit 7 flags the last block, the low bits hold the type, and a 24-bit big-endian length follows:
// a final 34-byte STREAMINFO gives 80 00 00 22.
std::array<std::uint8_t, 4> block_header(LastBlock last, BlockType type, std::size_t body_bytes) {
  base::ensure(body_bytes <= kMaxBlockBytes, "metadata block too large");
  return {static_cast<std::uint8_t>((last == LastBlock::Yes ? 0x80u : 0u) |
                                    static_cast<unsigned>(type)),
          static_cast<std::uint8_t>(body_bytes >> 16), static_cast<std::uint8_t>(body_bytes >> 8),
          static_cast<std::uint8_t>(body_bytes)};
}

// For 44100 Hz (0xAC44), stereo and 16 bits, bytes 10 to 12 are 0A C4 42, and byte 13 starts with
// F then holds the top 4 bits of total_samples.
std::array<std::uint8_t, 34> streaminfo_body(const StreamInfo& info) {
  base::ensure(info.rate_hz < (1u << 20) && info.channels >= 1 && info.channels <= 8 &&
                   info.bits >= 4 && info.bits <= 32 &&
                   info.total_samples < (std::uint64_t{1} << 36) && info.min_block <= 0xFFFF &&
                   info.max_block <= 0xFFFF && info.min_frame < (1u << 24) &&
                   info.max_frame < (1u << 24),
               "STREAMINFO field out of range");
  std::array<std::uint8_t, 34> b{};
  b[0] = static_cast<std::uint8_t>(info.min_block >> 8);
  b[1] = static_cast<std::uint8_t>(info.min_block);
  b[2] = static_cast<std::uint8_t>(info.max_block >> 8);
  b[3] = static_cast<std::uint8_t>(info.max_block);
  for (std::size_t i = 0; i < 3; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(info.min_frame >> (16 - 8 * i));
    b[7 + i] = static_cast<std::uint8_t>(info.max_frame >> (16 - 8 * i));
  }
  b[10] = static_cast<std::uint8_t>(info.rate_hz >> 12);
  b[11] = static_cast<std::uint8_t>(info.rate_hz >> 4);
  b[12] = static_cast<std::uint8_t>(((info.rate_hz & 0xFu) << 4) | ((info.channels - 1) << 1) |
                                    ((info.bits - 1) >> 4));
  b[13] = static_cast<std::uint8_t>((((info.bits - 1) & 0xFu) << 4) |
                                    ((info.total_samples >> 32) & 0xFu));
  for (std::size_t i = 0; i < 4; ++i) {
    b[14 + i] = static_cast<std::uint8_t>(info.total_samples >> (24 - 8 * i));
  }
  for (std::size_t i = 0; i < 16; ++i) b[18 + i] = info.md5[i];
  return b;
}

// Reads bytes 10 to 17 as one 64-bit big-endian value, so each packed field is a shift and a mask,
// the reverse of streaminfo_body's splitting.
StreamInfo parse_streaminfo(std::span<const std::uint8_t> body) {
  base::ensure(body.size() >= kStreamInfoFieldBytes, "STREAMINFO body too short");
  const auto be = [&](std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | body[at + i];
    return value;
  };
  StreamInfo info;
  info.min_block = static_cast<std::uint32_t>(be(0, 2));
  info.max_block = static_cast<std::uint32_t>(be(2, 2));
  info.min_frame = static_cast<std::uint32_t>(be(4, 3));
  info.max_frame = static_cast<std::uint32_t>(be(7, 3));
  // Bytes 10-17: rate (20 bits), channels − 1 (3), bits − 1 (5), total samples (36).
  const std::uint64_t packed = be(10, 8);
  info.rate_hz = static_cast<std::uint32_t>(packed >> 44);
  info.channels = static_cast<std::uint32_t>((packed >> 41) & 0x7u) + 1;
  info.bits = static_cast<std::uint32_t>((packed >> 36) & 0x1Fu) + 1;
  info.total_samples = packed & ((std::uint64_t{1} << 36) - 1);
  if (body.size() >= 34) std::copy_n(body.begin() + 18, 16, info.md5.begin());
  return info;
}

// The first pass sizes the entries and marks which ones fit, so the count field is known before
// writing. total starts at the vendor length field, the vendor and the count field. Comparing
// against kMaxBlockBytes − total keeps the sum from wrapping, and a skipped large entry still lets
// later small ones in.
std::vector<std::uint8_t> vorbis_comment_body(std::string_view vendor, const TagList& tags,
                                              std::vector<std::size_t>& left_out) {
  std::size_t total = 4 + vendor.size() + 4;
  base::ensure(total <= kMaxBlockBytes, "vendor text too long");
  std::vector<bool> keep(tags.size(), false);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::size_t entry = comment_entry_bytes(tags[i]);
    if (entry > kMaxBlockBytes - total) {
      left_out.push_back(i);
      continue;
    }
    total += entry;
    keep[i] = true;
    ++count;
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  put_le(out, static_cast<std::uint32_t>(vendor.size()), 4);
  put_text(out, vendor);
  put_le(out, count, 4);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!keep[i]) continue;
    put_le(out, static_cast<std::uint32_t>(comment_entry_bytes(tags[i]) - 4), 4);
    put_text(out, tags[i].key);
    out.push_back('=');
    put_text(out, tags[i].value);
  }
  return out;
}

// 32 is eight 4-byte fields: type, MIME length, description length, width, height, colour depth,
// indexed colours and data length.
std::size_t picture_body_bytes(const Picture& picture) {
  return 32 + picture.mime.size() + picture.data.size();
}

std::vector<std::uint8_t> picture_body(const Picture& picture) {
  base::ensure(picture_body_bytes(picture) <= kMaxBlockBytes, "picture block too large");
  std::vector<std::uint8_t> out;
  out.reserve(picture_body_bytes(picture));
  put_be(out, picture.picture_type, 4);
  put_be(out, static_cast<std::uint32_t>(picture.mime.size()), 4);
  put_text(out, picture.mime);
  put_be(out, 0, 4);  // description length
  put_be(out, picture.width, 4);
  put_be(out, picture.height, 4);
  put_be(out, 0, 4);  // colour depth
  put_be(out, 0, 4);  // indexed colours
  put_be(out, static_cast<std::uint32_t>(picture.data.size()), 4);
  out.insert(out.end(), picture.data.begin(), picture.data.end());
  return out;
}

// Rates that are multiples of 10 up to 655350 get code 14: 44100 gives 4410 = 0x113A, so the bytes
// are 11 3A. Any other rate keeps code 0 and no extra bytes.
RateCode rate_code(std::uint32_t rate_hz) {
  RateCode code;
  if (rate_hz % 10 == 0 && rate_hz / 10 <= 0xFFFF) {
    const std::uint32_t tens = rate_hz / 10;
    code.code = 14;
    code.bytes = {static_cast<std::uint8_t>(tens >> 8), static_cast<std::uint8_t>(tens)};
    code.byte_count = 2;
  }
  return code;
}

// Byte 2 holds the block-size code (high nibble) and the rate code (low nibble), and the coded
// number starts at byte 4. Size codes 6 and 7 add 1 or 2 bytes after it, and rate codes 12, 13 and
// 14 add 1, 2 or 2. With a 1-byte number, size code 7 and rate code 9, the body starts at 4 + 1 +
// 2 + 0 + 1 = 8.
std::size_t append_rewritten_frame(std::span<const std::uint8_t> frame, std::uint64_t number,
                                   const RateCode& rate, std::vector<std::uint8_t>& out) {
  base::ensure(frame.size() >= 8 && frame[0] == 0xFF && frame[1] == 0xF8,
               "encoder frame without fixed-block-size sync code");
  const std::size_t number_bytes = coded_number_length(frame[4]);
  base::ensure(number_bytes > 0, "encoder frame with a malformed frame number");
  const unsigned size_code = frame[2] >> 4;
  const unsigned old_rate_code = frame[2] & 0xFu;
  const std::size_t size_bytes = size_code == 6 ? 1 : size_code == 7 ? 2 : 0;
  const std::size_t old_rate_bytes = old_rate_code == 12                            ? 1
                                     : (old_rate_code == 13 || old_rate_code == 14) ? 2
                                                                                    : 0;
  const std::size_t size_at = 4 + number_bytes;
  const std::size_t body_at = size_at + size_bytes + old_rate_bytes + 1;  // after the CRC-8
  // The old frame ends in its CRC-16, so at least 2 bytes must follow the header.
  base::ensure(frame.size() >= body_at + 2, "encoder frame shorter than its header");

  const std::size_t start = out.size();
  // Room for 4 fixed bytes, a number of up to 7 bytes, 2 size bytes and 2 rate bytes.
  std::uint8_t header[4 + 7 + 2 + 2];
  std::size_t h = 0;
  header[h++] = frame[0];
  header[h++] = frame[1];
  header[h++] = static_cast<std::uint8_t>((frame[2] & 0xF0u) | rate.code);
  header[h++] = frame[3];
  h += put_coded_number(number, header + h);
  for (std::size_t i = 0; i < size_bytes; ++i) header[h++] = frame[size_at + i];
  for (std::size_t i = 0; i < rate.byte_count; ++i) header[h++] = rate.bytes[i];
  const std::span<const std::uint8_t> new_header(header, h);
  // The body leaves out the old CRC-8 before it and the old CRC-16 at the end.
  const std::span<const std::uint8_t> body = frame.subspan(body_at, frame.size() - 2 - body_at);

  out.insert(out.end(), new_header.begin(), new_header.end());
  out.push_back(crc8(new_header));
  out.insert(out.end(), body.begin(), body.end());
  // The CRC-16 covers the whole new frame from `start`, including the new CRC-8, which is why the
  // CRC-8 is appended first.
  const std::uint16_t crc =
      crc16(0, std::span<const std::uint8_t>(out.data() + start, out.size() - start));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return out.size() - start;
}

}  // namespace tessarine::io::flac
