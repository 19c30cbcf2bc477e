// The mapping of source fields onto Vorbis-comment keys, the dispatch to each
// container's tag reader (io/tag_readers.h) and the track facts.
#include "io/tags.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/parse.h"
#include "io/names.h"
#include "io/tag_readers.h"
#include "io/utf8.h"

namespace tessarine::io {

namespace {

// --- Field names to standard keys ---

enum class ValueKind { Text, Number, NumberOfTotal };

// One row of the mapping: a field name as it arrives, upper-cased, and how its value is checked
// before it is stored under `key`.
struct StandardKind {
  std::string_view source;  // upper-case field name as a container or TagLib names it
  std::string_view key;     // the Vorbis-comment key we store
  ValueKind value;
  std::string_view total_key = {};  // for NumberOfTotal: where "n/m" puts m
};

// Several source names share one stored key, e.g. "ALBUM ARTIST" and "ALBUM_ARTIST" both become
// ALBUMARTIST, and YEAR and RELEASEDATE become DATE. Lookup is a linear scan that returns the
// first row whose source matches.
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
  // Exact comparison, so callers must upper-case the name first, as add_source_tag and
  // is_standard_field do through ascii_upper.
  for (const StandardKind& kind : kStandardKinds) {
    if (kind.source == upper_name) return &kind;
  }
  return nullptr;
}

// Only the bytes a to z change. Bytes of multi-byte UTF-8 sequences lie at 0x80 or above and pass
// through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Checks the key as the container spelled it. An empty key, or one with any byte outside letters,
// digits, space, '-' and '_', is rejected, so "MY KEY" passes and "KEY.X" does not.
bool valid_raw_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_';
  });
}

// Strips spaces only; tabs and other blanks stay and will make a number fail to parse.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Adds a field of a standard kind; false when its value does not fit the
// kind (the caller then keeps it as a raw field).
bool add_standard(TagList& tags, const StandardKind& kind, std::string_view value) {
  // A text kind never fails; its value is stored as UTF-8 with invalid bytes repaired by
  // utf8_lossy.
  if (kind.value == ValueKind::Text) {
    add_tag(tags, Tag{std::string(kind.key), utf8_lossy(value)});
    return true;
  }
  const std::string_view text = trim_blanks(value);
  if (const auto number = base::try_parse_digits(text)) {
    add_tag(tags, numeric_tag(std::string(kind.key), *number));
    return true;
  }
  // A plain Number kind such as DISCTOTAL gets no "n/m" split, so "1/2" there is refused and kept
  // as a raw field.
  if (kind.value != ValueKind::NumberOfTotal) return false;
  // "3/12": number and total.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto number = base::try_parse_digits(trim_blanks(text.substr(0, slash)));
  const std::string_view total_text = trim_blanks(text.substr(slash + 1));
  const auto total = base::try_parse_digits(total_text);
  // A total that is present must parse, but an empty one is allowed. "3/12" gives TRACKNUMBER 3
  // and TRACKTOTAL 12, "3/" gives TRACKNUMBER 3 only, and "/12" or "3/x" are refused.
  if (!number || (!total && !total_text.empty())) return false;
  add_tag(tags, numeric_tag(std::string(kind.key), *number));
  if (total) add_tag(tags, numeric_tag(std::string(kind.total_key), *total));
  return true;
}

}  // namespace

Picture make_picture(std::optional<std::string> mime, std::vector<std::uint8_t> data,
                     std::uint32_t picture_type, std::uint32_t width, std::uint32_t height) {
  Picture picture;
  // The data is inspected only when the container states no type; a stated type is kept as given.
  picture.mime = mime ? std::move(*mime) : sniff_picture_mime(data);
  picture.data = std::move(data);
  picture.picture_type = picture_type;
  picture.width = width;
  picture.height = height;
  return picture;
}

// When a field fails its standard kind, it falls through to the raw path and is kept as text under
// its upper-cased name. For example, TRACKNUMBER "x" is stored as TRACKNUMBER=x.
void add_source_tag(TagList& tags, std::string_view raw_key, std::string_view value) {
  const std::string upper = ascii_upper(raw_key);
  // Matches anywhere in the name, so REPLAYGAIN_TRACK_GAIN and any other key containing it are
  // dropped before any mapping.
  if (upper.find("REPLAYGAIN") != std::string::npos) return;
  if (const StandardKind* kind = find_standard_kind(upper)) {
    if (add_standard(tags, *kind, value)) return;
  }
  if (!valid_raw_key(raw_key)) return;
  add_tag(tags, Tag{upper, utf8_lossy(value)});
}

std::string sniff_picture_mime(std::span<const std::uint8_t> data) {
  // Only the first four bytes are checked. Shorter data, including empty data, is reported as
  // JPEG.
  if (data.size() >= 4 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G') {
    return "image/png";
  }
  return "image/jpeg";
}

std::uint32_t stored_picture_type(std::uint32_t id3_type) {
  // Examples: 0 becomes 3, 17 becomes 3, 21 becomes 3, and 4 stays 4.
  if (id3_type == 0 || id3_type == 17 || id3_type > 20) return 3;
  return id3_type;
}

bool is_standard_field(std::string_view raw_key) {
  return find_standard_kind(ascii_upper(raw_key)) != nullptr;
}

SourceTags collect_source_tags(const OpenedSource& source, int track) {
  SourceTags out;
  // Any other track number gets an empty result without any file access.
  if (track != source.track()) return out;  // tags belong to the default audio track
  const std::string name = source.path().string();
  // Fields appended to `out` before a reader throws a skipped exception stay in the result.
  skip_unreadable_metadata([&] {
    switch (source.container()) {
      case Container::Flac:
        read_flac_tags(source.file(), out);
        break;
      case Container::Mp4:
        read_mp4_tags(source.file(), name, out);
        break;
      case Container::Wave:
        read_wave_tags(source.file(), name, out);
        break;
      case Container::Aiff:
        read_aiff_tags(source.file(), name, out);
        break;
    }
  });
  return out;
}

// Only the two exception types named are swallowed. Derived types are caught with them, and
// everything else propagates to the caller.
void skip_unreadable_metadata(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::length_error&) {
    // A length read from damaged metadata that no container can hold.
  } catch (const std::out_of_range&) {
    // A position read from damaged metadata outside what was read.
  }
}

TrackInfo read_track_info(const std::filesystem::path& path) {
  const OpenedSource source = open_audio_source(path);
  const AudioParams& params = source.params();
  // This check runs before any tag reading, so a source without a rate fails without its metadata
  // being touched.
  if (!params.rate_hz) throw base::Error("unknown sample rate");
  SourceTags found = collect_source_tags(source, source.track());

  TrackInfo info;
  info.tags = std::move(found.tags);
  // Runs after the container's tags are in place, so the names only complete what the metadata
  // lacks.
  fill_tags_from_names(path, info.tags);  // the filled labels are not needed here
  info.pictures = std::move(found.pictures);
  // Without a frame count the duration keeps its default. With one, 441000 frames at 44100 Hz give
  // 10.0 seconds.
  if (params.frames) {
    info.duration = static_cast<double>(*params.frames) / static_cast<double>(*params.rate_hz);
  }
  info.bits = params.bits;
  info.channels = params.channels;
  info.rate = *params.rate_hz;
  return info;
}

TagsAndLength read_tags_and_length(const std::filesystem::path& path) {
  std::optional<TagsAndLength> plain;
  {
    // Opening first makes a file that cannot be opened fail with the same error read_track_info
    // would give. The block closes the file before read_track_info opens it again.
    const SourceFile file = SourceFile::open(path);  // read_track_info's first error too
    plain = read_plain_flac(file, path);
  }
  // A plain FLAC result gets the same name completion as read_track_info, so both paths return
  // equal tags.
  if (plain) {
    fill_tags_from_names(path, plain->tags);
    return std::move(*plain);
  }
  // Every file read_plain_flac declines, FLAC or not, is read in full, pictures included, and its
  // pictures are then discarded.
  TrackInfo info = read_track_info(path);
  return TagsAndLength{info.duration, std::move(info.tags)};
}

}  // namespace tessarine::io
