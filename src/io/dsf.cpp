/*
 * Writes a DSF file: it checks the channel list and the sample count, builds an ID3v2.3 tag in
 * memory, then sends the 92-byte header, the block-interleaved sample data and the tag through one
 * buffered output. The tag is built before any byte is written, because the header's file size and
 * metadata pointer both depend on its length. build_id3_tag works out each frame's size before
 * serializing it and records what it drops in a DsfTagReport, which write_dsf returns. Small
 * helpers encode text frames as UTF-16LE with a byte-order mark and pictures as APIC bodies.
 */
#include "io/dsf.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/error.h"
#include "io/output_file.h"
#include "io/utf8.h"
#include "io/write_common.h"

namespace tessarine::io {

namespace {

constexpr std::uint64_t kDsfHeaderBytes = 92;
constexpr std::uint8_t kDsfPadding = 0x69;
constexpr std::size_t kId3HeaderBytes = 10;
constexpr std::size_t kId3FrameHeaderBytes = 10;
// id3_picture_body writes any picture type above this as this value.
constexpr std::uint32_t kId3MaxPictureType = 20;

using detail::put_be;
using detail::put_le;
using detail::put_text;

// Characters at or above U+10000 become a surrogate pair, for example U+1F600 gives v = 0xF600,
// then 0xD83D and 0xDE00; every unit is written low byte first.
void put_utf16le(std::vector<std::uint8_t>& out, std::u32string_view text) {
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (char32_t c : text) {
    if (c >= 0x10000) {
      const std::uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
}

// Encoding byte 0x01, the little-endian BOM, then the text with no terminator: 3 bytes plus 2 per
// character below U+10000 and 4 per character above it, the same sum add_text computes before it
// builds a frame.
std::vector<std::uint8_t> text_body(std::u32string_view text) {
  std::vector<std::uint8_t> body = {0x01, 0xFF, 0xFE};
  body.reserve(3 + 2 * text.size());
  put_utf16le(body, text);
  return body;
}

// The 92 bytes before the sample data.
std::vector<std::uint8_t> dsf_header(std::uint32_t rate_hz, std::uint64_t samples,
                                     std::uint64_t channels, std::uint64_t data_bytes,
                                     std::uint64_t tag_bytes) {
  // The sizes add up to the constant: "DSD " is 4 + 3 × 8 = 28 bytes, "fmt " is 4 + 8 + 6 × 4 + 8
  // + 4 + 4 = 52, and the "data" chunk header is 4 + 8 = 12, so 92 in all.
  std::vector<std::uint8_t> h;
  h.reserve(kDsfHeaderBytes);
  put_text(h, "DSD ");
  put_le(h, 28, 8);
  // The file size counts the tag, because the tag follows the data.
  put_le(h, kDsfHeaderBytes + data_bytes + tag_bytes, 8);
  // The metadata pointer is the offset right after the padded data, or 0 when there is no tag.
  put_le(h, tag_bytes > 0 ? kDsfHeaderBytes + data_bytes : 0, 8);
  put_text(h, "fmt ");
  put_le(h, 52, 8);
  put_le(h, 1, 4);         // format version
  put_le(h, 0, 4);         // format id: DSD raw
  put_le(h, channels, 4);  // channel type: 1 mono, 2 stereo
  put_le(h, channels, 4);
  put_le(h, rate_hz, 4);
  put_le(h, 1, 4);  // bits per sample
  put_le(h, samples, 8);
  put_le(h, kDsfBlockBytes, 4);
  put_le(h, 0, 4);  // reserved
  put_text(h, "data");
  // The data chunk's size includes its own 12-byte header.
  put_le(h, data_bytes + 12, 8);
  return h;
}

}  // namespace

void check_dsf_channels(std::size_t channels) {
  if (channels != 1 && channels != 2) throw base::Error("DSF output supports mono or stereo");
}

// The size is a plain big-endian number, not synchsafe, and two zero flag bytes follow it, so each
// frame is kId3FrameHeaderBytes longer than its body.
void id3_frame(std::vector<std::uint8_t>& buffer, std::string_view identifier,
               std::span<const std::uint8_t> body) {
  put_text(buffer, identifier);
  put_be(buffer, body.size(), 4);
  buffer.push_back(0x00);
  buffer.push_back(0x00);
  buffer.insert(buffer.end(), body.begin(), body.end());
}

void id3_text_frame(std::vector<std::uint8_t>& buffer, std::string_view identifier,
                    std::string_view text) {
  id3_frame(buffer, identifier, text_body(decode_utf8_lossy(text)));
}

// The layout adds 4 bytes to the MIME and image (encoding, MIME terminator, type, description
// terminator), which is the overhead build_id3_tag reserves for each APIC.
std::vector<std::uint8_t> id3_picture_body(const Picture& picture) {
  std::vector<std::uint8_t> body;
  body.reserve(picture.mime.size() + picture.data.size() + 4);
  body.push_back(0x00);  // ISO-8859-1
  put_text(body, picture.mime);
  body.push_back(0x00);
  body.push_back(static_cast<std::uint8_t>(std::min(picture.picture_type, kId3MaxPictureType)));
  body.push_back(0x00);  // empty description
  body.insert(body.end(), picture.data.begin(), picture.data.end());
  return body;
}

// For example "3" with a total of "12" becomes "3/12"; "3/12" and a number with no total tag come
// back unchanged.
std::string track_with_total(const TagList& tags, std::string_view total_key,
                             std::string_view number) {
  if (number.find('/') == std::string_view::npos) {
    if (auto total = tag_value(tags, total_key)) return std::string(number) + "/" + *total;
  }
  return std::string(number);
}

Id3Tag build_id3_tag(const TagList& tags, std::span<const Picture> pictures,
                     std::uint64_t max_frames_bytes) {
  Id3Tag tag;
  std::vector<std::uint8_t> frames;
  std::uint64_t frames_bytes = 0;
  // Frames are sized before they are built, so a picture that cannot fit is
  // never copied.
  auto fits = [&](std::uint64_t body_bytes) {
    return frames_bytes + kId3FrameHeaderBytes + body_bytes <= max_frames_bytes;
  };
  auto add_text = [&](std::string_view identifier, const std::u32string& text) {
    // This matches text_body's size: "Ab" gives 3 + 4 = 7 bytes, and each character at or above
    // U+10000 adds 2 bytes for its second surrogate unit.
    const std::uint64_t body_bytes =
        3 + 2 * std::uint64_t{text.size()} +
        2 * static_cast<std::uint64_t>(
                std::count_if(text.begin(), text.end(), [](char32_t c) { return c >= 0x10000; }));
    // A frame that does not fit is reported by identifier and skipped; later frames are still
    // tried.
    if (!fits(body_bytes)) {
      tag.report.left_out_frames.emplace_back(identifier);
      return;
    }
    id3_frame(frames, identifier, text_body(text));
    frames_bytes = frames.size();
  };

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTextFrames = {{
      {"TIT2", "TITLE"},
      {"TPE1", "ARTIST"},
      {"TALB", "ALBUM"},
      {"TPE2", "ALBUMARTIST"},
      {"TCOM", "COMPOSER"},
      {"TCON", "GENRE"},
      {"TPE3", "CONDUCTOR"},
      {"TCOP", "COPYRIGHT"},
  }};
  for (const auto& [identifier, key] : kTextFrames) {
    if (auto value = tag_value(tags, key)) add_text(identifier, decode_utf8_lossy(*value));
  }
  if (auto track = tag_value(tags, "TRACKNUMBER")) {
    add_text("TRCK", decode_utf8_lossy(track_with_total(tags, "TRACKTOTAL", *track)));
  }
  if (auto disc = tag_value(tags, "DISCNUMBER")) {
    add_text("TPOS", decode_utf8_lossy(track_with_total(tags, "DISCTOTAL", *disc)));
  }
  if (auto date = tag_value(tags, "DATE")) {
    std::u32string year = decode_utf8_lossy(*date);
    // TYER keeps at most the first four characters of the date tag.
    if (year.size() > 4) year.resize(4);
    add_text("TYER", year);
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Picture& picture = pictures[i];
    // The 4 is the fixed overhead of id3_picture_body; pictures that do not fit are reported by
    // their index in `pictures`.
    const std::uint64_t body_bytes = 4 + std::uint64_t{picture.mime.size()} + picture.data.size();
    if (!fits(body_bytes)) {
      tag.report.left_out_pictures.push_back(i);
      continue;
    }
    id3_frame(frames, "APIC", id3_picture_body(picture));
    frames_bytes = frames.size();
  }
  // With no frames the tag stays empty, so write_dsf writes a zero metadata pointer and no ID3
  // bytes.
  if (frames.empty()) return tag;

  tag.bytes.reserve(kId3HeaderBytes + frames.size());
  put_text(tag.bytes, "ID3");
  tag.bytes.insert(tag.bytes.end(), {0x03, 0x00, 0x00});  // version 3, revision 0, flags
  // Seven bits go in each byte, most significant group first: 300 bytes of frames give 00 00 02
  // 2C.
  for (int shift = 21; shift >= 0; shift -= 7) {          // synchsafe size
    tag.bytes.push_back(static_cast<std::uint8_t>((frames.size() >> shift) & 0x7F));
  }
  tag.bytes.insert(tag.bytes.end(), frames.begin(), frames.end());
  return tag;
}

DsfTagReport write_dsf(const OutputTarget& target, std::uint32_t rate_hz,
                       std::uint64_t samples_per_channel,
                       std::span<const std::span<const std::uint8_t>> channels, const TagList& tags,
                       std::span<const Picture> pictures, SampleFeed* feed) {
  check_dsf_channels(channels.size());
  if (samples_per_channel == 0) throw base::Error("no DSD samples to write");
  // Ceiling division: 10 samples need 2 bytes.
  const std::uint64_t bytes_per_channel =
      samples_per_channel / 8 + (samples_per_channel % 8 != 0 ? 1 : 0);
  for (const auto& channel : channels) {
    if (channel.size() < bytes_per_channel) {
      throw base::Error("channel data shorter than sample count");
    }
  }
  // For 40000 samples, 5000 bytes per channel need 2 blocks, so stereo data is 2 × 4096 × 2 =
  // 16384 bytes.
  const std::uint64_t blocks = (bytes_per_channel + kDsfBlockBytes - 1) / kDsfBlockBytes;
  const std::uint64_t data_bytes = blocks * kDsfBlockBytes * channels.size();

  // The tag's size goes into the header, so it is built before the file is opened.
  Id3Tag tag = build_id3_tag(tags, pictures);

  // The vector is read-only and shared by every call, and each block's unused tail is copied from
  // its front.
  static const std::vector<std::uint8_t> padding(kDsfBlockBytes, kDsfPadding);
  // The whole track goes through one 4 MiB buffer.
  BufferedOutput file(target);
  file.append(
      dsf_header(rate_hz, samples_per_channel, channels.size(), data_bytes, tag.bytes.size()));
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::uint64_t begin = block * kDsfBlockBytes;
    // The last block stops at bytes_per_channel: in the 5000-byte case block 1 holds bytes 4096 to
    // 5000 (904 bytes) and then 3192 padding bytes.
    const std::uint64_t end = std::min(bytes_per_channel, begin + kDsfBlockBytes);
    // The writer waits until the feed has made the bytes up to `end` before it reads any channel's
    // span.
    if (feed != nullptr) feed->wait_for(end);
    // Channels are interleaved one block at a time: block 0 of each channel, then block 1, and so
    // on.
    for (const auto& channel : channels) {
      file.append(channel.subspan(begin, end - begin));
      file.append(std::span(padding).first(kDsfBlockBytes - (end - begin)));
    }
  }
  // The tag lands at the offset the header's metadata pointer names.
  file.append(tag.bytes);
  file.finish();
  return std::move(tag.report);
}

DsfTagReport write_dsf(const OutputTarget& target, std::uint32_t rate_hz,
                       std::uint64_t samples_per_channel,
                       std::span<const std::vector<std::uint8_t>> channels, const TagList& tags,
                       std::span<const Picture> pictures) {
  // Builds span views over the vectors and passes them on with no feed.
  std::vector<std::span<const std::uint8_t>> views(channels.begin(), channels.end());
  return write_dsf(target, rate_hz, samples_per_channel, views, tags, pictures);
}

}  // namespace tessarine::io
