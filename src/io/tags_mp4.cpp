// Tags and cover art of MP4 files (the ilst box), through TagLib.
#include <taglib/mp4atom.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/tag_readers.h"

namespace tessarine::io {

namespace {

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
  const std::string name = taglib_utf8(key);
  if (name == "covr") {
    for (const TagLib::MP4::CoverArt& cover : item.toCoverArtList()) {
      out.pictures.push_back(
          make_picture(mp4_cover_mime(cover.format()), taglib_bytes(cover.data()), 3, 0, 0));
    }
    return;
  }
  const auto add_field = [&](std::string_view field, const TagLib::String& value) {
    if (!text && !is_standard_field(field)) return;
    add_source_tag(out.tags, field, taglib_utf8(value));
  };
  if (name.starts_with("----:") && !name.starts_with("----:com.apple.iTunes:")) {
    const std::string field = name.substr(name.rfind(':') + 1);
    for (const TagLib::String& value : item.toStringList()) add_field(field, value);
    return;
  }
  TagLib::MP4::Tag single;
  single.setItem(key, item);
  for (const auto& [field, values] : single.properties()) {
    const std::string field_name = taglib_utf8(field);
    for (const TagLib::String& value : values) add_field(field_name, value);
  }
}

}  // namespace

void read_mp4_tags(const SourceFile& source, const std::string& name, SourceTags& out) {
  SourceStream stream(source, name);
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

}  // namespace tessarine::io
