// The tag readers of each container behind collect_source_tags (io/tags.h),
// and what they share. Internal to the io library.
//
// Each reader appends the fields of its container to `out` in file order,
// through add_source_tag, and its pictures after them; what it cannot read it
// skips. Exceptions of the libraries they call pass through to
// collect_source_tags, which decides which of them mean damaged metadata.
// `SourceStream` is TagLib's view of a source file: read-only, through a
// cursor of its own (io/source_file.h). Thread safety: none needed; one
// reader per opened source.
#pragma once

#include <taglib/id3v2tag.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/source_file.h"
#include "io/tags.h"
#include "io/types.h"

namespace tessarine::io {

// A picture with the MIME type its container states, or one sniffed from the
// data when it states none.
Picture make_picture(std::optional<std::string> mime, std::vector<std::uint8_t> data,
                     std::uint32_t picture_type, std::uint32_t width, std::uint32_t height);

// True when a field name (any case) is one of the standard kinds that
// add_source_tag maps to a Vorbis-comment key.
bool is_standard_field(std::string_view raw_key);

// FLAC: the Vorbis comments and PICTURE blocks of libFLAC's metadata chain.
void read_flac_tags(const SourceFile& file, SourceTags& out);

// FLAC without its picture data: the source tags (what read_flac_tags gives)
// and the length of a plainly well-formed FLAC file, read from its block
// headers, STREAMINFO and VORBIS_COMMENT blocks; none for every other file.
// `path` gives the extension hint of the container probe.
std::optional<TagsAndLength> read_plain_flac(const SourceFile& file,
                                             const std::filesystem::path& path);

// MP4: the ilst items (through TagLib, in the order of the box) and covr.
void read_mp4_tags(const SourceFile& file, const std::string& name, SourceTags& out);

// WAVE: its ID3v2 chunk, then its INFO list.
void read_wave_tags(const SourceFile& file, const std::string& name, SourceTags& out);

// AIFF: its ID3v2 chunk.
void read_aiff_tags(const SourceFile& file, const std::string& name, SourceTags& out);

// ---- Shared by the TagLib readers ------------------------------------------

class SourceStream : public TagLib::IOStream {
 public:
  SourceStream(const SourceFile& file, std::string name) : cursor_(file), name_(std::move(name)) {}

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;

  // The source is only ever read.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  // A target before the start of the file leaves the position where it is
  // (the cursor's rule; TagLib's own file stream does the same).
  void seek(long offset, Position from) override;
  long tell() const override;
  long length() override;

 private:
  SourceCursor cursor_;
  std::string name_;
};

// TagLib text as UTF-8.
std::string taglib_utf8(const TagLib::String& text);

// The bytes of a TagLib byte vector.
std::vector<std::uint8_t> taglib_bytes(const TagLib::ByteVector& data);

// Every value of every key, through add_source_tag.
void add_properties(TagList& tags, const TagLib::PropertyMap& properties);

// ID3v2 frames in file order: text frames as fields, APIC frames as pictures.
void read_id3v2(const TagLib::ID3v2::Tag& tag, SourceTags& out);

}  // namespace tessarine::io
