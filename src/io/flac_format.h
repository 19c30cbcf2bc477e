// Byte-level pieces of the FLAC format (https://xiph.org/flac/format.html)
// that the FLAC writer assembles itself: CRCs, the UTF-8-style frame numbers,
// metadata blocks, STREAMINFO and the rewrite of an encoded frame's header.
//
// Pure functions on bytes, no allocation beyond their results, thread-safe.
// Malformed input (a frame that libFLAC did not produce) is an internal error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "io/types.h"

namespace tessarine::io::flac {

// CRC-8, polynomial x^8 + x^2 + x + 1 (0x07), initial value 0: frame headers.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

// CRC-16, polynomial x^16 + x^15 + x^2 + 1 (0x8005), initial value 0, no final
// xor: whole frames. Continues from `crc` so it can run over pieces.
std::uint16_t crc16(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// Writes `value` (< 2^36) in FLAC's extended UTF-8 coding; returns its length
// (1..7 bytes). `out` needs room for 7 bytes.
std::size_t put_coded_number(std::uint64_t value, std::uint8_t* out);

// Length of a coded number from its first byte (1..7); 0 when the byte cannot
// start one.
std::size_t coded_number_length(std::uint8_t first);

// Metadata block types used here.
enum class BlockType : std::uint8_t { StreamInfo = 0, VorbisComment = 4, Picture = 6 };

// The largest body a metadata block header can describe (24-bit length).
inline constexpr std::size_t kMaxBlockBytes = (std::size_t{1} << 24) - 1;

enum class LastBlock { No, Yes };

// The 4-byte metadata block header.
std::array<std::uint8_t, 4> block_header(LastBlock last, BlockType type, std::size_t body_bytes);

struct StreamInfo {
  std::uint32_t min_block = 0;      // samples
  std::uint32_t max_block = 0;      // samples
  std::uint32_t min_frame = 0;      // bytes, 0 = unknown
  std::uint32_t max_frame = 0;      // bytes, 0 = unknown
  std::uint32_t rate_hz = 0;        // < 2^20
  std::uint32_t channels = 0;       // 1..8
  std::uint32_t bits = 0;           // 4..32
  std::uint64_t total_samples = 0;  // per channel, < 2^36
  std::array<std::uint8_t, 16> md5{};
};

// The 34-byte STREAMINFO body.
std::array<std::uint8_t, 34> streaminfo_body(const StreamInfo& info);

// The bytes of a STREAMINFO body before its MD5 sum.
inline constexpr std::size_t kStreamInfoFieldBytes = 18;

// The fields of a STREAMINFO body as it stands, unchecked: the inverse of
// streaminfo_body. `body` holds at least kStreamInfoFieldBytes bytes; the
// MD5 sum is read when all 34 are there, else left zero.
StreamInfo parse_streaminfo(std::span<const std::uint8_t> body);

// VORBIS_COMMENT body: vendor, then "KEY=value" for each tag in order. Tags
// that would push the body past kMaxBlockBytes are left out; their indices are
// appended to `left_out`.
std::vector<std::uint8_t> vorbis_comment_body(std::string_view vendor, const TagList& tags,
                                              std::vector<std::size_t>& left_out);

// PICTURE body without description, colour depth 0 and no indexed colours.
// Its size is 32 + MIME length + data length.
std::vector<std::uint8_t> picture_body(const Picture& picture);
std::size_t picture_body_bytes(const Picture& picture);

// How the rewritten frame headers state the rate: rate ÷ 10 as 16 bits (code
// 14) when the rate is a multiple of 10, else "see STREAMINFO" (code 0).
struct RateCode {
  std::uint8_t code = 0;
  std::array<std::uint8_t, 2> bytes{};
  std::size_t byte_count = 0;
};
RateCode rate_code(std::uint32_t rate_hz);

// Appends `frame` (one complete encoded frame with fixed block size) to `out`
// with its header rewritten: frame number `number`, rate as `rate`, new CRC-8
// and CRC-16; the subframes are copied unchanged. Returns the new frame size.
std::size_t append_rewritten_frame(std::span<const std::uint8_t> frame, std::uint64_t number,
                                   const RateCode& rate, std::vector<std::uint8_t>& out);

}  // namespace tessarine::io::flac
