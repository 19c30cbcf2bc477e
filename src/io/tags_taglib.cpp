// TagLib's view of a source file and what the TagLib readers share.
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2frame.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "io/tag_readers.h"

namespace tessarine::io {

namespace {

// TagLib 1.13 keeps the per-frame property mapping protected; a
// using-declaration names it publicly so a frame's fields can be read one
// frame at a time, in file order (the whole-tag map is sorted by key).
struct FrameProperties : TagLib::ID3v2::Frame {
  using TagLib::ID3v2::Frame::asProperties;
};

TagLib::PropertyMap frame_properties(const TagLib::ID3v2::Frame& frame) {
  const auto member = &FrameProperties::asProperties;
  return (frame.*member)();
}

}  // namespace

TagLib::ByteVector SourceStream::readBlock(unsigned long length) {
  const std::uint64_t size = cursor_.file().size();
  const std::uint64_t position = cursor_.position();
  const std::uint64_t remaining = position < size ? size - position : 0;
  // TagLib asks for lengths read from the file; never more than remains,
  // and never more than one ByteVector can hold.
  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>({length, remaining, std::numeric_limits<unsigned int>::max()}));
  TagLib::ByteVector block(static_cast<unsigned int>(count), '\0');
  const std::int64_t n = count == 0 ? 0 : cursor_.read(block.data(), count);
  block.resize(static_cast<unsigned int>(n > 0 ? n : 0));
  return block;
}

void SourceStream::seek(long offset, Position from) {
  SourceCursor::Origin origin = SourceCursor::Origin::Start;
  if (from == Current) origin = SourceCursor::Origin::Current;
  if (from == End) origin = SourceCursor::Origin::End;
  cursor_.seek(offset, origin);
}

long SourceStream::tell() const { return static_cast<long>(cursor_.position()); }

long SourceStream::length() { return static_cast<long>(cursor_.file().size()); }

std::string taglib_utf8(const TagLib::String& text) { return text.to8Bit(true); }

std::vector<std::uint8_t> taglib_bytes(const TagLib::ByteVector& data) {
  return std::vector<std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()),
      reinterpret_cast<const std::uint8_t*>(data.data()) + data.size());
}

void add_properties(TagList& tags, const TagLib::PropertyMap& properties) {
  for (const auto& [key, values] : properties) {
    const std::string name = taglib_utf8(key);
    for (const TagLib::String& value : values) add_source_tag(tags, name, taglib_utf8(value));
  }
}

void read_id3v2(const TagLib::ID3v2::Tag& tag, SourceTags& out) {
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      out.pictures.push_back(
          make_picture(taglib_utf8(picture->mimeType()), taglib_bytes(picture->picture()),
                       stored_picture_type(static_cast<std::uint32_t>(picture->type())), 0, 0));
      continue;
    }
    add_properties(out.tags, frame_properties(*frame));
  }
}

}  // namespace tessarine::io
