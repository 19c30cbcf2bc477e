// Tags and pictures of FLAC files: libFLAC's metadata chain read through a
// source cursor; and the tags and length of a plainly well-formed FLAC file
// read from its block headers, its pictures skipped.
#include <FLAC/metadata.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/decode.h"
#include "io/flac_format.h"
#include "io/tag_readers.h"

namespace tessarine::io {

namespace {

size_t flac_read(void* buffer, size_t size, size_t count, FLAC__IOHandle handle) {
  auto* cursor = static_cast<SourceCursor*>(handle);
  if (size == 0 || count == 0) return 0;
  const std::size_t wanted = size * count;
  std::size_t got = 0;
  while (got < wanted) {
    const std::int64_t n = cursor->read(static_cast<char*>(buffer) + got, wanted - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got / size;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  auto* cursor = static_cast<SourceCursor*>(handle);
  const std::optional<SourceCursor::Origin> origin = SourceCursor::origin_of(whence);
  return origin && cursor->seek(offset, *origin) ? 0 : -1;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle) {
  return static_cast<FLAC__int64>(static_cast<SourceCursor*>(handle)->position());
}

struct ChainDeleter {
  void operator()(FLAC__Metadata_Chain* chain) const noexcept {
    FLAC__metadata_chain_delete(chain);
  }
};
struct IteratorDeleter {
  void operator()(FLAC__Metadata_Iterator* iterator) const noexcept {
    FLAC__metadata_iterator_delete(iterator);
  }
};

// One comment "KEY=value"; an entry without '=' is dropped.
void add_comment(TagList& tags, std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return;
  add_source_tag(tags, entry.substr(0, equals), entry.substr(equals + 1));
}

// --- A plainly well-formed FLAC file ---
//
// read_track_info reads a FLAC file through FFmpeg's FLAC demuxer (the stream
// facts) and libFLAC's metadata chain (the tags), and both read every PICTURE
// block whole. A file is plainly well-formed when both accept it and read
// exactly its blocks, one after the other; then its tags and length are
// those its blocks state, and they can be taken from there with the picture
// data skipped. The rules:
//   - the file starts with "fLaC" (no ID3v2 tag ahead of it), and the first
//     round of the container probe recognises FLAC in it;
//   - its first block is a STREAMINFO of 34 bytes that states a sample rate,
//     and no second one follows (the demuxer refuses that);
//   - every block lies inside the file, and a block flagged last ends the
//     list within kMostBlocks blocks;
//   - there is no CUESHEET (both libraries check its contents their own
//     ways) and no block of a reserved or invalid type (libFLAC refuses 127);
//   - an APPLICATION block holds its 4-byte identifier, a SEEKTABLE whole
//     18-byte seek points;
//   - the lengths inside each VORBIS_COMMENT block (vendor text, count, each
//     comment) and each PICTURE block (after the picture type: MIME type,
//     description, 16 bytes of dimensions, data) fill it exactly.
// Every other file is left to read_track_info, which answers as it always
// did, also where a header lies.

enum BlockType : std::uint8_t {
  kStreamInfo = 0,
  kPadding = 1,
  kApplication = 2,
  kSeekTable = 3,
  kVorbisComment = 4,
  kPicture = 6,
};

constexpr std::uint32_t kStreamInfoBytes = 34;
constexpr std::uint32_t kSeekPointBytes = 18;
constexpr int kMostBlocks = 1024;

std::uint32_t be32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::uint32_t le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[1]} << 8 | bytes[0];
}

// Reads `size` bytes at `offset`; false when the file holds fewer there or a
// read fails.
bool read_exact(const SourceFile& file, std::uint64_t offset, std::uint8_t* out,
                std::size_t size) {
  while (size > 0) {
    const std::int64_t n = file.read_at(offset, out, size);
    if (n <= 0) return false;
    offset += static_cast<std::uint64_t>(n);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The comments of a VORBIS_COMMENT block body, in order, when the lengths in
// it fill it exactly; none otherwise.
std::optional<std::vector<std::string_view>> exact_comments(std::span<const std::uint8_t> body) {
  std::size_t pos = 0;
  // A 32-bit little-endian length, then that many bytes of text.
  const auto next_text = [&]() -> std::optional<std::string_view> {
    if (body.size() - pos < 4) return std::nullopt;
    const std::uint32_t length = le32(body.data() + pos);
    pos += 4;
    if (length > body.size() - pos) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(body.data() + pos), length);
    pos += length;
    return text;
  };
  if (!next_text() || body.size() - pos < 4) return std::nullopt;  // the vendor text
  const std::uint32_t count = le32(body.data() + pos);
  pos += 4;
  std::vector<std::string_view> comments;
  for (std::uint32_t i = 0; i < count; ++i) {  // each comment takes 4 bytes at least
    const std::optional<std::string_view> comment = next_text();
    if (!comment) return std::nullopt;
    comments.push_back(*comment);
  }
  if (pos != body.size()) return std::nullopt;
  return comments;
}

// True when the fields of the PICTURE block body at `body` fill its `length`
// bytes exactly. Reads the fields before the picture data only.
bool picture_fills_block(const SourceFile& file, std::uint64_t body, std::uint64_t length) {
  std::uint8_t field[4];
  std::uint64_t pos = 4;  // past the picture type
  for (int text = 0; text < 2; ++text) {  // the MIME type, then the description
    if (length < pos + 4 || !read_exact(file, body + pos, field, 4)) return false;
    pos += 4 + std::uint64_t{be32(field)};
  }
  pos += 16;  // width, height, colour depth, colours used
  if (length < pos + 4 || !read_exact(file, body + pos, field, 4)) return false;
  return pos + 4 + be32(field) == length;
}

struct BlockHeader {
  bool last = false;
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // bytes of the body that follows the header
};

// Takes in the block whose body starts at byte `body`: the stream's length
// from STREAMINFO, the comments of VORBIS_COMMENT into `out`. False when the
// block breaks the rules.
bool take_block(const SourceFile& file, const BlockHeader& block, std::uint64_t body,
                TagsAndLength& out) {
  switch (block.type) {
    case kStreamInfo: {
      std::uint8_t bytes[kStreamInfoBytes];
      if (block.length != kStreamInfoBytes || !read_exact(file, body, bytes, sizeof bytes)) {
        return false;
      }
      const flac::StreamInfo info = flac::parse_streaminfo(bytes);
      if (info.rate_hz == 0) return false;  // read_track_info's error, not ours to give
      if (info.total_samples > 0) {
        out.duration =
            static_cast<double>(info.total_samples) / static_cast<double>(info.rate_hz);
      }
      return true;
    }
    case kPadding:
      return true;
    case kApplication:
      return block.length >= 4;
    case kSeekTable:
      return block.length % kSeekPointBytes == 0;
    case kVorbisComment: {
      std::vector<std::uint8_t> bytes(block.length);
      if (!read_exact(file, body, bytes.data(), bytes.size())) return false;
      const auto comments = exact_comments(bytes);
      if (!comments) return false;
      for (const std::string_view comment : *comments) add_comment(out.tags, comment);
      return true;
    }
    case kPicture:
      return picture_fills_block(file, body, block.length);
    default:
      return false;
  }
}

}  // namespace

std::optional<TagsAndLength> read_plain_flac(const SourceFile& file,
                                             const std::filesystem::path& path) {
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(file.size(), kFirstProbeBytes));
  if (head.size() < 4 || !read_exact(file, 0, head.data(), head.size()) ||
      std::memcmp(head.data(), "fLaC", 4) != 0 ||
      first_probe_container(head, path) != Container::Flac) {
    return std::nullopt;
  }
  TagsAndLength out;
  std::uint64_t offset = 4;
  for (int index = 0; index < kMostBlocks; ++index) {
    std::uint8_t bytes[4];
    if (!read_exact(file, offset, bytes, sizeof bytes)) return std::nullopt;
    const BlockHeader block{(bytes[0] & 0x80u) != 0, static_cast<std::uint8_t>(bytes[0] & 0x7Fu),
                            be32(bytes) & 0xFFFFFFu};
    const std::uint64_t body = offset + sizeof bytes;
    if (body > file.size() || block.length > file.size() - body) return std::nullopt;
    if ((index == 0) != (block.type == kStreamInfo)) return std::nullopt;
    if (!take_block(file, block, body, out)) return std::nullopt;
    if (block.last) return out;
    offset = body + block.length;
  }
  return std::nullopt;
}

void read_flac_tags(const SourceFile& file, SourceTags& out) {
  std::unique_ptr<FLAC__Metadata_Chain, ChainDeleter> chain(FLAC__metadata_chain_new());
  std::unique_ptr<FLAC__Metadata_Iterator, IteratorDeleter> iterator(FLAC__metadata_iterator_new());
  if (!chain || !iterator) return;
  SourceCursor cursor(file);
  // Reading a chain takes read, seek and tell only.
  const FLAC__IOCallbacks callbacks{flac_read, nullptr, flac_seek, flac_tell, nullptr, nullptr};
  if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), &cursor, callbacks)) return;
  FLAC__metadata_iterator_init(iterator.get(), chain.get());
  do {
    const FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(iterator.get());
    if (block == nullptr) continue;
    if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
      const auto& comments = block->data.vorbis_comment;
      for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
        const auto& entry = comments.comments[i];
        if (entry.entry == nullptr) continue;
        add_comment(out.tags,
                    std::string_view(reinterpret_cast<const char*>(entry.entry), entry.length));
      }
    } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
      const auto& p = block->data.picture;
      std::vector<std::uint8_t> data(p.data, p.data + p.data_length);
      // libFLAC stores the file's 32-bit type as it stands in its enum member;
      // a damaged file's value lies outside the enum, which may not be loaded
      // as one, so the bytes are read as the number they are.
      std::uint32_t type = 0;
      static_assert(sizeof p.type == sizeof type);
      std::memcpy(&type, &p.type, sizeof type);
      out.pictures.push_back(make_picture(std::string(p.mime_type ? p.mime_type : ""),
                                          std::move(data), stored_picture_type(type), p.width,
                                          p.height));
    }
  } while (FLAC__metadata_iterator_next(iterator.get()));
}

}  // namespace tessarine::io
