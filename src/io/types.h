// Records that travel with a track through the whole system: tags, pictures,
// decoded audio and track facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::io {

// One tag: an upper-case Vorbis-comment key (TITLE, TRACKNUMBER …) and its text.
struct Tag {
  std::string key;
  std::string value;
  bool operator==(const Tag&) const = default;
};

// Tags in insertion order; an identical (key, value) pair is stored once, a key
// may repeat with different values. Use `add_tag` to append.
using TagList = std::vector<Tag>;

// Appends `tag` unless the identical (key, value) pair is present already.
inline void add_tag(TagList& tags, Tag tag) {
  for (const Tag& t : tags) {
    if (t == tag) return;
  }
  tags.push_back(std::move(tag));
}

// The value of the first tag whose key equals `key` exactly.
inline std::optional<std::string> tag_value(const TagList& tags, std::string_view key) {
  for (const Tag& t : tags) {
    if (t.key == key) return t.value;
  }
  return std::nullopt;
}

// A tag whose value is the plain decimal text of `number`.
inline Tag numeric_tag(std::string key, std::uint64_t number) {
  return Tag{std::move(key), std::to_string(number)};
}

// One embedded picture.
struct Picture {
  std::string mime;                // "image/jpeg", "image/png" …
  std::vector<std::uint8_t> data;  // the image file's bytes
  std::uint32_t picture_type = 0;  // ID3v2/FLAC picture type; 3 = front cover
  std::uint32_t width = 0;         // pixels, 0 when unknown
  std::uint32_t height = 0;        // pixels, 0 when unknown
  bool operator==(const Picture&) const = default;
};

// A decoded source: one vector of samples per channel, full scale ±1.0, all
// channels of equal length.
struct DecodedAudio {
  std::vector<std::vector<double>> channels;
  std::uint32_t rate_hz = 0;
  std::optional<std::uint32_t> bits;  // when the source states one
  TagList tags;
  std::vector<Picture> pictures;

  // Sample frames per channel (those of the first channel; 0 without any).
  std::uint64_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// The facts of a source, read without decoding audio.
struct TrackInfo {
  std::optional<double> duration;  // seconds; absent without a frame count
  TagList tags;                    // source tags, then tags filled from names
  std::vector<Picture> pictures;
  std::optional<std::uint32_t> bits;
  std::size_t channels = 0;
  std::uint32_t rate = 0;  // Hz
};

// The length and the tags of a source: the part of its TrackInfo that names
// and times a queued job.
struct TagsAndLength {
  std::optional<double> duration;  // seconds; absent without a frame count
  TagList tags;                    // source tags, then tags filled from names
};

}  // namespace tessarine::io
