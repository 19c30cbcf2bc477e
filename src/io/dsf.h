// DSF writer: one or two channels of 1-bit DSD with an ID3v2.3 tag.
//
// Layout (all numbers little-endian), as Sony's published DSF file format
// lays it out: a 28-byte "DSD " chunk (file size, pointer to the metadata),
// a 52-byte "fmt " chunk (version 1, DSD raw, channel type = channel count,
// rate in Hz, 1 bit per sample, samples per channel, 4096-byte blocks), and a
// "data" chunk holding, block after block, 4096 bytes of each channel in turn;
// the last block of a channel is padded with 0x69. The ID3v2.3 tag follows the
// data and the metadata pointer names its offset (0 without a tag). The
// server reads these fields back (rate at offset 56), so they are fixed.
//
// Bytes of a channel are copied unchanged; their bit order inside a byte is
// the modulator stage's business (DSF wants the first sample in the lowest
// bit). Text frames are UTF-16 with a byte-order mark; pictures go into APIC
// frames. The tag's size field holds at most 2^28 - 1 bytes of frames: a frame
// that would not fit is left out and reported back (`DsfTagReport`), never
// written half; the writer itself never prints.
//
// `write_dsf` fills its target (a path or an open part file, io/output_file.h)
// through one 4 MiB buffer and syncs it before it returns; the engine hands it
// a part file and renames that when the call returns. The checks of the
// arguments come before the file is created, so a refused call leaves nothing
// behind. Errors are `base::Error`: the argument checks with their English
// texts, file failures with the system's error text in the context "cannot
// write {path}". Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/output_file.h"
#include "io/sample_feed.h"
#include "io/types.h"

namespace tessarine::io {

// DSF block size per channel in bytes.
inline constexpr std::uint64_t kDsfBlockBytes = 4096;

// Largest size of all ID3 frames that the tag header's synchsafe field holds.
inline constexpr std::uint64_t kId3MaxFramesBytes = (std::uint64_t{1} << 28) - 1;

// Throws "DSF output supports mono or stereo" unless `channels` is 1 or 2.
// Meant to be called before any expensive work (the modulation) as well.
void check_dsf_channels(std::size_t channels);

// What did not fit into the ID3 tag.
struct DsfTagReport {
  std::vector<std::size_t> left_out_pictures;  // indices into the picture list
  std::vector<std::string> left_out_frames;    // identifiers of left-out text frames
};

// A complete ID3v2.3 tag (header and frames), empty when no frame was made.
struct Id3Tag {
  std::vector<std::uint8_t> bytes;
  DsfTagReport report;
};

// Builds the tag from `tags` and `pictures` in the frame order TIT2 TPE1 TALB
// TPE2 TCOM TCON TPE3 TCOP TRCK TPOS TYER, then one APIC per picture. A frame
// that would push the frames past `max_frames_bytes` is left out and reported;
// later, smaller frames may still go in.
Id3Tag build_id3_tag(const TagList& tags, std::span<const Picture> pictures,
                     std::uint64_t max_frames_bytes = kId3MaxFramesBytes);

// Writes a DSF file to `target` (a path is created or truncated). `channels` holds one
// byte list per channel, each at least ceil(samples_per_channel / 8) bytes;
// bytes beyond that are not written. Returns what was left out of the tag.
// Fails with "DSF output supports mono or stereo", "no DSD samples to write",
// "channel data shorter than sample count" before touching the file.
// With a `feed`, the channels' bytes are still being made: the writer asks
// the feed for the bytes of every channel up to the end of each block before
// it writes the block (so the file grows while they are made), and the
// feed's exception passes through unchanged.
DsfTagReport write_dsf(const OutputTarget& target, std::uint32_t rate_hz,
                       std::uint64_t samples_per_channel,
                       std::span<const std::span<const std::uint8_t>> channels, const TagList& tags,
                       std::span<const Picture> pictures, SampleFeed* feed = nullptr);

DsfTagReport write_dsf(const OutputTarget& target, std::uint32_t rate_hz,
                       std::uint64_t samples_per_channel,
                       std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
                       std::span<const Picture> pictures);

// Appends one ID3v2.3 frame: identifier, body size (plain big-endian), flags 0.
void id3_frame(std::vector<std::uint8_t>& buffer, std::string_view identifier,
               std::span<const std::uint8_t> body);

// Appends a text frame: 0x01, BOM FF FE, `text` (UTF-8, invalid sequences
// read as U+FFFD) as UTF-16LE without terminator.
void id3_text_frame(std::vector<std::uint8_t>& buffer, std::string_view identifier,
                    std::string_view text);

// The APIC body of `picture`: 0x00, MIME, 0x00, type (capped at 20), empty
// description, image bytes.
std::vector<std::uint8_t> id3_picture_body(const Picture& picture);

// "number/total" when `number` holds no '/' and `tags` has `total_key`;
// otherwise `number` unchanged.
std::string track_with_total(const TagList& tags, std::string_view total_key,
                             std::string_view number);

}  // namespace tessarine::io
