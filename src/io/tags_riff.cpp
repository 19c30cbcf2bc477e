// Tags of WAVE files (ID3v2 chunk and INFO list) and AIFF files (ID3v2
// chunk), through TagLib.
#include <taglib/aifffile.h>
#include <taglib/infotag.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/tag_readers.h"

namespace tessarine::io {

namespace {

// RIFF INFO field identifiers of known meaning; others keep their identifier.
std::optional<std::string_view> info_field_key(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kInfo{{
      {"INAM", "TITLE"},
      {"IART", "ARTIST"},
      {"IPRD", "ALBUM"},
      {"ICMT", "COMMENT"},
      {"IGNR", "GENRE"},
      {"ICRD", "DATE"},
      {"ITRK", "TRACKNUMBER"},
      {"IPRT", "TRACKNUMBER"},
      {"ICOP", "COPYRIGHT"},
  }};
  for (const auto& [field, key] : kInfo) {
    if (field == id) return key;
  }
  return std::nullopt;
}

// TagLib 1.13 keeps a RIFF file's chunk list protected; using-declarations
// name the accessors publicly so the INFO list can be read in file order (the
// INFO tag's field map is sorted by identifier).
struct RiffChunks : TagLib::RIFF::File {
  using TagLib::RIFF::File::chunkCount;
  using TagLib::RIFF::File::chunkData;
  using TagLib::RIFF::File::chunkName;
};

// Field identifiers of the first LIST chunk of type INFO (the one TagLib
// reads), in file order: 4-byte identifier, 32-bit little-endian size, data
// padded to an even length.
std::vector<TagLib::ByteVector> info_ids_in_file_order(TagLib::RIFF::File& file) {
  const auto count = &RiffChunks::chunkCount;
  const auto name = &RiffChunks::chunkName;
  const auto data = &RiffChunks::chunkData;
  std::vector<TagLib::ByteVector> ids;
  for (unsigned int i = 0; i < (file.*count)(); ++i) {
    if ((file.*name)(i) != "LIST") continue;
    const TagLib::ByteVector list = (file.*data)(i);
    if (!list.startsWith("INFO")) continue;
    std::size_t p = 4;
    while (p + 8 <= list.size()) {
      const std::size_t size = list.toUInt(static_cast<unsigned int>(p + 4), false);
      if (size > list.size() - p - 8) break;
      ids.push_back(list.mid(static_cast<unsigned int>(p), 4));
      p += ((size + 1) & ~std::size_t{1}) + 8;
    }
    break;
  }
  return ids;
}

void read_info(TagLib::RIFF::WAV::File& file, SourceTags& out) {
  const TagLib::RIFF::Info::FieldListMap fields = file.InfoTag()->fieldListMap();
  std::vector<TagLib::ByteVector> done;
  const auto add_once = [&](const TagLib::ByteVector& id) {
    if (!fields.contains(id) || std::find(done.begin(), done.end(), id) != done.end()) return;
    done.push_back(id);
    const std::string field(id.data(), id.size());
    // INFO's ISRC is the "source" of a recording, not a recording code.
    if (field == "ISRC") return;
    const auto key = info_field_key(field);
    add_source_tag(out.tags, key ? *key : std::string_view(field), taglib_utf8(fields[id]));
  };
  for (const TagLib::ByteVector& id : info_ids_in_file_order(file)) add_once(id);
  for (const auto& [id, value] : fields) add_once(id);  // any the walk missed
}

}  // namespace

void read_wave_tags(const SourceFile& source, const std::string& name, SourceTags& out) {
  SourceStream stream(source, name);
  TagLib::RIFF::WAV::File file(&stream, false);
  if (!file.isValid()) return;
  // Both tag chunks are kept, ID3v2 first: the richer one leads, and the
  // INFO list adds what it alone holds.
  if (file.hasID3v2Tag()) read_id3v2(*file.ID3v2Tag(), out);
  if (file.hasInfoTag()) read_info(file, out);
}

void read_aiff_tags(const SourceFile& source, const std::string& name, SourceTags& out) {
  SourceStream stream(source, name);
  TagLib::RIFF::AIFF::File file(&stream, false);
  if (!file.isValid() || !file.hasID3v2Tag()) return;
  read_id3v2(*file.tag(), out);
}

}  // namespace tessarine::io
