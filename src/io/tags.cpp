#include "io/tags.h"

#include <FLAC/metadata.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4atom.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "io/names.h"
#include "io/utf8.h"

namespace tessarine::io {

namespace {

// --- Field names to standard keys ---

enum class ValueKind { Text, Number, NumberOfTotal };

struct StandardKind {
  std::string_view source;  // upper-case field name as a container or TagLib names it
  std::string_view key;     // the Vorbis-comment key we store
  ValueKind value;
  std::string_view total_key = {};  // for NumberOfTotal: where "n/m" puts m
};

constexpr std::array kStandardKinds{
    StandardKind{"ALBUM", "ALBUM", ValueKind::Text},
    StandardKind{"ALBUMARTIST", "ALBUMARTIST", ValueKind::Text},
    StandardKind{"ALBUM ARTIST", "ALBUMARTIST", ValueKind::Text},
    StandardKind{"ALBUM_ARTIST", "ALBUMARTIST", ValueKind::Text},
    StandardKind{"ARTIST", "ARTIST", ValueKind::Text},
    StandardKind{"COMMENT", "COMMENT", ValueKind::Text},
    StandardKind{"COMPOSER", "COMPOSER", ValueKind::Text},
    StandardKind{"CONDUCTOR", "CONDUCTOR", ValueKind::Text},
    StandardKind{"COPYRIGHT", "COPYRIGHT", ValueKind::Text},
    StandardKind{"DISCNUMBER", "DISCNUMBER", ValueKind::NumberOfTotal, "DISCTOTAL"},
    StandardKind{"DISCTOTAL", "DISCTOTAL", ValueKind::Number},
    StandardKind{"TOTALDISCS", "DISCTOTAL", ValueKind::Number},
    StandardKind{"ENSEMBLE", "ENSEMBLE", ValueKind::Text},
    StandardKind{"GENRE", "GENRE", ValueKind::Text},
    StandardKind{"GROUPING", "GROUPING", ValueKind::Text},
    StandardKind{"CONTENTGROUP", "GROUPING", ValueKind::Text},
    StandardKind{"BARCODE", "BARCODE", ValueKind::Text},
    StandardKind{"CATALOGNUMBER", "CATALOGNUMBER", ValueKind::Text},
    StandardKind{"ISRC", "ISRC", ValueKind::Text},
    StandardKind{"LABEL", "LABEL", ValueKind::Text},
    StandardKind{"LYRICS", "LYRICS", ValueKind::Text},
    StandardKind{"MOVEMENTNAME", "MOVEMENTNAME", ValueKind::Text},
    StandardKind{"MOVEMENT", "MOVEMENT", ValueKind::Number},
    StandardKind{"MOVEMENTNUMBER", "MOVEMENT", ValueKind::Number},
    StandardKind{"MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_ALBUMARTISTID", ValueKind::Text},
    StandardKind{"MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMID", ValueKind::Text},
    StandardKind{"MUSICBRAINZ_ARTISTID", "MUSICBRAINZ_ARTISTID", ValueKind::Text},
    StandardKind{"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_TRACKID", ValueKind::Text},
    StandardKind{"MUSICBRAINZ_RELEASEGROUPID", "MUSICBRAINZ_RELEASEGROUPID", ValueKind::Text},
    StandardKind{"MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_RELEASETRACKID", ValueKind::Text},
    StandardKind{"PERFORMER", "PERFORMER", ValueKind::Text},
    StandardKind{"DATE", "DATE", ValueKind::Text},
    StandardKind{"RELEASEDATE", "DATE", ValueKind::Text},
    StandardKind{"YEAR", "DATE", ValueKind::Text},
    StandardKind{"ALBUMSORT", "ALBUMSORT", ValueKind::Text},
    StandardKind{"ALBUMARTISTSORT", "ALBUMARTISTSORT", ValueKind::Text},
    StandardKind{"ARTISTSORT", "ARTISTSORT", ValueKind::Text},
    StandardKind{"TITLESORT", "TITLESORT", ValueKind::Text},
    StandardKind{"TRACKNUMBER", "TRACKNUMBER", ValueKind::NumberOfTotal, "TRACKTOTAL"},
    StandardKind{"TITLE", "TITLE", ValueKind::Text},
    StandardKind{"TRACKTOTAL", "TRACKTOTAL", ValueKind::Number},
    StandardKind{"TOTALTRACKS", "TRACKTOTAL", ValueKind::Number},
    StandardKind{"WORK", "WORK", ValueKind::Text},
};

// The standard kind named by an upper-case field name, if any.
const StandardKind* find_standard_kind(std::string_view upper_name) {
  for (const StandardKind& kind : kStandardKinds) {
    if (kind.source == upper_name) return &kind;
  }
  return nullptr;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool valid_raw_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_';
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A plain decimal number without sign; leading zeros allowed.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' || text.front() == '+') return std::nullopt;
  return value;
}

// Adds a field of a standard kind; false when its value does not fit the
// kind (the caller then keeps it as a raw field).
bool add_standard(TagList& tags, const StandardKind& kind, std::string_view value) {
  if (kind.value == ValueKind::Text) {
    add_tag(tags, Tag{std::string(kind.key), utf8_lossy(value)});
    return true;
  }
  const std::string_view text = trim_blanks(value);
  if (const auto number = parse_number(text)) {
    add_tag(tags, numeric_tag(std::string(kind.key), *number));
    return true;
  }
  if (kind.value != ValueKind::NumberOfTotal) return false;
  // "3/12": number and total.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto number = parse_number(trim_blanks(text.substr(0, slash)));
  const std::string_view total_text = trim_blanks(text.substr(slash + 1));
  const auto total = parse_number(total_text);
  if (!number || (!total && !total_text.empty())) return false;
  add_tag(tags, numeric_tag(std::string(kind.key), *number));
  if (total) add_tag(tags, numeric_tag(std::string(kind.total_key), *total));
  return true;
}

// --- Pictures ---

Picture make_picture(std::optional<std::string> mime, std::vector<std::uint8_t> data,
                     std::uint32_t picture_type, std::uint32_t width, std::uint32_t height) {
  Picture picture;
  picture.mime = mime ? std::move(*mime) : sniff_picture_mime(data);
  picture.data = std::move(data);
  picture.picture_type = picture_type;
  picture.width = width;
  picture.height = height;
  return picture;
}

// --- FLAC: libFLAC's metadata chain over the source file ---

struct FlacCursor {
  const SourceFile* file = nullptr;
  std::uint64_t position = 0;
  bool at_end = false;
};

size_t flac_read(void* buffer, size_t size, size_t count, FLAC__IOHandle handle) {
  auto* cursor = static_cast<FlacCursor*>(handle);
  if (size == 0 || count == 0) return 0;
  const std::size_t wanted = size * count;
  std::size_t got = 0;
  while (got < wanted) {
    const std::int64_t n =
        cursor->file->read_at(cursor->position, static_cast<char*>(buffer) + got, wanted - got);
    if (n <= 0) {
      cursor->at_end = (n == 0);
      break;
    }
    got += static_cast<std::size_t>(n);
    cursor->position += static_cast<std::uint64_t>(n);
  }
  return got / size;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  auto* cursor = static_cast<FlacCursor*>(handle);
  FLAC__int64 target = 0;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<FLAC__int64>(cursor->position) + offset;
      break;
    case SEEK_END:
      target = static_cast<FLAC__int64>(cursor->file->size()) + offset;
      break;
    default:
      return -1;
  }
  if (target < 0) return -1;
  cursor->position = static_cast<std::uint64_t>(target);
  cursor->at_end = false;
  return 0;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle) {
  return static_cast<FLAC__int64>(static_cast<FlacCursor*>(handle)->position);
}

int flac_eof(FLAC__IOHandle handle) { return static_cast<FlacCursor*>(handle)->at_end ? 1 : 0; }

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

void read_flac(const SourceFile& file, SourceTags& out) {
  std::unique_ptr<FLAC__Metadata_Chain, ChainDeleter> chain(FLAC__metadata_chain_new());
  std::unique_ptr<FLAC__Metadata_Iterator, IteratorDeleter> iterator(FLAC__metadata_iterator_new());
  if (!chain || !iterator) return;
  FlacCursor cursor{&file, 0, false};
  const FLAC__IOCallbacks callbacks{flac_read, nullptr, flac_seek, flac_tell, flac_eof, nullptr};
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
        const std::string_view text(reinterpret_cast<const char*>(entry.entry), entry.length);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        add_source_tag(out.tags, text.substr(0, equals), text.substr(equals + 1));
      }
    } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
      const auto& p = block->data.picture;
      std::vector<std::uint8_t> data(p.data, p.data + p.data_length);
      out.pictures.push_back(
          make_picture(std::string(p.mime_type ? p.mime_type : ""), std::move(data),
                       stored_picture_type(static_cast<std::uint32_t>(p.type)), p.width, p.height));
    }
  } while (FLAC__metadata_iterator_next(iterator.get()));
}

// --- TagLib over the source file ---

class SourceStream : public TagLib::IOStream {
 public:
  SourceStream(const SourceFile& file, std::string name) : file_(file), name_(std::move(name)) {}

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    const std::uint64_t size = file_.size();
    const std::uint64_t remaining = position_ < size ? size - position_ : 0;
    // TagLib asks for lengths read from the file; never more than remains,
    // and never more than one ByteVector can hold.
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>({length, remaining, std::numeric_limits<unsigned int>::max()}));
    TagLib::ByteVector block(static_cast<unsigned int>(count), '\0');
    const std::int64_t n = count == 0 ? 0 : file_.read_at(position_, block.data(), count);
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    block.resize(static_cast<unsigned int>(got));
    position_ += got;
    return block;
  }

  // The source is only ever read.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  void seek(long offset, Position from) override {
    long base = 0;
    if (from == Current) base = static_cast<long>(position_);
    if (from == End) base = static_cast<long>(file_.size());
    const long target = base + offset;
    position_ = target < 0 ? 0 : static_cast<std::uint64_t>(target);
  }

  long tell() const override { return static_cast<long>(position_); }
  long length() override { return static_cast<long>(file_.size()); }

 private:
  const SourceFile& file_;
  std::string name_;
  std::uint64_t position_ = 0;
};

std::string utf8(const TagLib::String& text) { return text.to8Bit(true); }

std::vector<std::uint8_t> bytes(const TagLib::ByteVector& data) {
  return std::vector<std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()),
      reinterpret_cast<const std::uint8_t*>(data.data()) + data.size());
}

void add_properties(TagList& tags, const TagLib::PropertyMap& properties) {
  for (const auto& [key, values] : properties) {
    const std::string name = utf8(key);
    for (const TagLib::String& value : values) add_source_tag(tags, name, utf8(value));
  }
}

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

// ID3v2 frames in file order: text frames as fields, APIC frames as pictures.
void read_id3v2(const TagLib::ID3v2::Tag& tag, SourceTags& out, std::vector<Picture>& pictures) {
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      pictures.push_back(
          make_picture(utf8(picture->mimeType()), bytes(picture->picture()),
                       stored_picture_type(static_cast<std::uint32_t>(picture->type())), 0, 0));
      continue;
    }
    add_properties(out.tags, frame_properties(*frame));
  }
}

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
    add_source_tag(out.tags, key ? *key : std::string_view(field), utf8(fields[id]));
  };
  for (const TagLib::ByteVector& id : info_ids_in_file_order(file)) add_once(id);
  for (const auto& [id, value] : fields) add_once(id);  // any the walk missed
}

std::optional<std::string> mp4_cover_mime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG:
      return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG:
      return "image/png";
    case TagLib::MP4::CoverArt::BMP:
      return "image/bmp";
    case TagLib::MP4::CoverArt::GIF:
      return "image/gif";
    default:
      return std::nullopt;
  }
}

// One item of an MP4 ilst box as it stands in the file: TagLib's item key
// ("\xA9nam", "trkn", "----:mean:name") and whether its first data atom holds
// text (well-known types 1, UTF-8, and 2, UTF-16).
struct Mp4Entry {
  TagLib::String key;
  bool text = false;
};

// Sub-atoms of an ilst item, read as TagLib reads them: 32-bit big-endian
// size, 4-byte name, 32-bit version and type flags, payload.
std::vector<Mp4Entry> mp4_items_in_file_order(TagLib::MP4::File& file) {
  std::vector<Mp4Entry> entries;
  TagLib::MP4::Atoms atoms(&file);
  TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
  if (ilst == nullptr) return entries;
  // Items larger than this (cover art) are not read here; they are neither
  // text fields nor freeform names.
  constexpr long kLargestItemRead = 1 << 20;
  for (const TagLib::MP4::Atom* atom : ilst->children) {
    Mp4Entry entry{TagLib::String(atom->name, TagLib::String::Latin1)};
    // TagLib files a numeric genre under the text genre's key.
    if (atom->name == "gnre") entry.key = TagLib::String("\xA9gen", TagLib::String::Latin1);
    if (atom->name == "covr" || atom->length < 8 || atom->length > kLargestItemRead) {
      entries.push_back(std::move(entry));
      continue;
    }
    file.seek(atom->offset + 8);
    const TagLib::ByteVector body = file.readBlock(static_cast<unsigned long>(atom->length - 8));
    std::vector<TagLib::ByteVector> names;  // mean and name of a freeform item
    const bool freeform = atom->name == "----";
    unsigned int pos = 0;
    while (pos + 12 <= body.size()) {
      const unsigned int size = body.toUInt(pos);
      if (size < 12 || size > body.size() - pos) break;
      const TagLib::ByteVector sub = body.mid(pos + 4, 4);
      if (freeform && names.size() < 2) {
        names.push_back(body.mid(pos + 12, size - 12));
      } else if (sub == "data") {
        const unsigned int type = body.toUInt(pos + 8);
        entry.text = type == 1 || type == 2;
        break;
      }
      pos += size;
    }
    if (freeform) {
      if (names.size() < 2) continue;
      entry.key = "----:" + TagLib::String(names[0], TagLib::String::UTF8) + ":" +
                  TagLib::String(names[1], TagLib::String::UTF8);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// One MP4 item. TagLib translates it to standard field names (one at a
// time, through a tag that holds only this item, so that the file order is
// kept); a field of no standard kind is kept only when its value is text.
// Freeform items of other writers than iTunes are named by their last part.
void add_mp4_item(SourceTags& out, const TagLib::String& key, const TagLib::MP4::Item& item,
                  bool text) {
  const std::string name = utf8(key);
  if (name == "covr") {
    for (const TagLib::MP4::CoverArt& cover : item.toCoverArtList()) {
      out.pictures.push_back(
          make_picture(mp4_cover_mime(cover.format()), bytes(cover.data()), 3, 0, 0));
    }
    return;
  }
  const auto add_field = [&](std::string_view field, const TagLib::String& value) {
    if (!text && find_standard_kind(ascii_upper(field)) == nullptr) return;
    add_source_tag(out.tags, field, utf8(value));
  };
  if (name.starts_with("----:") && !name.starts_with("----:com.apple.iTunes:")) {
    const std::string field = name.substr(name.rfind(':') + 1);
    for (const TagLib::String& value : item.toStringList()) add_field(field, value);
    return;
  }
  TagLib::MP4::Tag single;
  single.setItem(key, item);
  for (const auto& [field, values] : single.properties()) {
    const std::string field_name = utf8(field);
    for (const TagLib::String& value : values) add_field(field_name, value);
  }
}

void read_mp4(SourceStream& stream, SourceTags& out) {
  TagLib::MP4::File file(&stream, false);
  if (!file.isValid() || file.tag() == nullptr) return;
  const TagLib::MP4::ItemMap& items = file.tag()->itemMap();
  // TagLib keeps the items in a map sorted by key; the ilst box gives their
  // order in the file. TagLib keeps the first of two items with one key.
  std::vector<TagLib::String> done;
  const auto add_once = [&](const TagLib::String& key, bool text) {
    if (!items.contains(key) || std::find(done.begin(), done.end(), key) != done.end()) return;
    done.push_back(key);
    add_mp4_item(out, key, items[key], text);
  };
  for (const Mp4Entry& entry : mp4_items_in_file_order(file)) add_once(entry.key, entry.text);
  // Items the walk did not find (none in a well-formed file) follow in key order.
  for (const auto& [key, item] : items) add_once(key, true);
}

void read_wave(SourceStream& stream, SourceTags& out) {
  TagLib::RIFF::WAV::File file(&stream, false);
  if (!file.isValid()) return;
  // Both tag chunks are kept, ID3v2 first: the richer one leads, and the
  // INFO list adds what it alone holds.
  if (file.hasID3v2Tag()) read_id3v2(*file.ID3v2Tag(), out, out.pictures);
  if (file.hasInfoTag()) read_info(file, out);
}

void read_aiff(SourceStream& stream, SourceTags& out) {
  TagLib::RIFF::AIFF::File file(&stream, false);
  if (!file.isValid() || !file.hasID3v2Tag()) return;
  read_id3v2(*file.tag(), out, out.pictures);
}

}  // namespace

void add_source_tag(TagList& tags, std::string_view raw_key, std::string_view value) {
  const std::string upper = ascii_upper(raw_key);
  if (upper.find("REPLAYGAIN") != std::string::npos) return;
  if (const StandardKind* kind = find_standard_kind(upper)) {
    if (add_standard(tags, *kind, value)) return;
  }
  if (!valid_raw_key(raw_key)) return;
  add_tag(tags, Tag{upper, utf8_lossy(value)});
}

std::string sniff_picture_mime(std::span<const std::uint8_t> data) {
  if (data.size() >= 4 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G') {
    return "image/png";
  }
  return "image/jpeg";
}

std::uint32_t stored_picture_type(std::uint32_t id3_type) {
  if (id3_type == 0 || id3_type == 17 || id3_type > 20) return 3;
  return id3_type;
}

SourceTags collect_source_tags(const OpenedSource& source, int track) {
  SourceTags out;
  if (track != source.track()) return out;  // tags belong to the default audio track
  try {
    if (source.container() == Container::Flac) {
      read_flac(source.file(), out);
      return out;
    }
    SourceStream stream(source.file(), source.path().string());
    switch (source.container()) {
      case Container::Mp4:
        read_mp4(stream, out);
        break;
      case Container::Wave:
        read_wave(stream, out);
        break;
      case Container::Aiff:
        read_aiff(stream, out);
        break;
      case Container::Flac:
        break;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Metadata that cannot be read is skipped; the audio is what matters.
  }
  return out;
}

TrackInfo read_track_info(const std::filesystem::path& path) {
  const OpenedSource source = open_audio_source(path);
  const AudioParams& params = source.params();
  if (!params.rate_hz) throw base::Error("unknown sample rate");
  SourceTags found = collect_source_tags(source, source.track());

  TrackInfo info;
  info.tags = std::move(found.tags);
  fill_tags_from_names(path, info.tags);  // the filled labels are not needed here
  info.pictures = std::move(found.pictures);
  if (params.frames) {
    info.duration = static_cast<double>(*params.frames) / static_cast<double>(*params.rate_hz);
  }
  info.bits = params.bits;
  info.channels = params.channels;
  info.rate = *params.rate_hz;
  return info;
}

}  // namespace tessarine::io
