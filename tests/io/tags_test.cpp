/*
 * Tests how tags and pictures are gathered from source files and how track facts are read.
 * add_source_tag and the picture helpers are tested field by field. collect_source_tags is tested
 * on FLAC, WAV, AIFF and MP4 files, and decode_audio_file and read_track_info on what they carry,
 * their header facts, name-derived tags and errors. tags_of and pictures_of each open the file and
 * collect for the track open_audio_source picked, and facts reduces pictures to comparable fields.
 * Some inputs are built in a ScratchFolder: a hand-made INFO chunk, MP4 items saved through
 * TagLib, and files made by ffmpeg.
 */
#include "io/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <cstring>
#include <fstream>

#include "base/error.h"
#include "io/source_files.h"

namespace tessarine::io {
namespace {

using test::run_quietly;
using test::ScratchFolder;
using test::shell_quote;
using ::testing::Contains;
using ::testing::Not;
using testing::source;

// Opens the file anew on each call and keeps only the tags of the collected result, so a test
// calling tags_of and pictures_of on one path opens it twice.
TagList tags_of(const std::filesystem::path& path) {
  const OpenedSource opened = open_audio_source(path);
  return collect_source_tags(opened, opened.track()).tags;
}

std::vector<Picture> pictures_of(const std::filesystem::path& path) {
  const OpenedSource opened = open_audio_source(path);
  return collect_source_tags(opened, opened.track()).pictures;
}

// The picture fields the tests compare, leaving out the image bytes so expected lists stay short;
// the defaulted == compares all four.
struct PictureFacts {
  std::string mime;
  std::uint32_t type, width, height;
  bool operator==(const PictureFacts&) const = default;
};

std::vector<PictureFacts> facts(const std::vector<Picture>& pictures) {
  std::vector<PictureFacts> out;
  for (const Picture& p : pictures) out.push_back({p.mime, p.picture_type, p.width, p.height});
  return out;
}

// Lets gtest print PictureFacts readably in failure messages.
std::ostream& operator<<(std::ostream& os, const PictureFacts& p) {
  return os << "{" << p.mime << ", " << p.type << ", " << p.width << "x" << p.height << "}";
}

// --- The mapping rules, one field at a time ---

TEST(AddSourceTag, MapsKeysAndValuesByTheRules) {
  // One key and value fed to an empty list, and the whole list add_source_tag must leave; an empty
  // expected list means the pair is dropped.
  struct Case {
    std::string key, value;
    TagList expected;
  };
  // ReplayGain keys are dropped in any case and at any place in the key, but the prefix
  // "REPLAYGAI" is kept. Keys with a non-ASCII byte or a '.' are dropped, while letters, digits,
  // space, '-' and '_' are uppercased and kept. Numbers are trimmed and lose leading zeros, "3/12"
  // splits into number and total, aliases are renamed, and the invalid byte 0xFF becomes U+FFFD
  // (EF BF BD).
  const std::vector<Case> cases = {
      {"title", "Lied", {{"TITLE", "Lied"}}},
      {"REPLAYGAIN_TRACK_GAIN", "-3 dB", {}},
      {"replaygain_album_range", "5", {}},
      {"my_rEpLaYgAiN_x", "1", {}},
      {"REPLAYGAI", "kept", {{"REPLAYGAI", "kept"}}},
      {"caf\xC3\xA9", "x", {}},
      {"odd.key", "x", {}},
      {"a-z 0_9", "x", {{"A-Z 0_9", "x"}}},
      {"", "x", {}},
      {"TRACKNUMBER", "07", {{"TRACKNUMBER", "7"}}},
      {"TRACKNUMBER", "3/12", {{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}},
      {"tracknumber", "A1", {{"TRACKNUMBER", "A1"}}},  // not a number: kept as text
      {"DISCNUMBER", " 2 ", {{"DISCNUMBER", "2"}}},
      {"TOTALTRACKS", "010", {{"TRACKTOTAL", "10"}}},
      {"MOVEMENTNUMBER", "0", {{"MOVEMENT", "0"}}},
      {"ALBUM ARTIST", "Chor", {{"ALBUMARTIST", "Chor"}}},
      {"YEAR", "1999", {{"DATE", "1999"}}},
      {"RELEASEDATE", "2004-05-06", {{"DATE", "2004-05-06"}}},
      {"DESCRIPTION", "d", {{"DESCRIPTION", "d"}}},
      {"COMMENT", "bad \xFF byte", {{"COMMENT", "bad \xEF\xBF\xBD byte"}}},
  };
  // A fresh list per case, so no case's result leans on another's.
  for (const Case& c : cases) {
    TagList tags;
    add_source_tag(tags, c.key, c.value);
    EXPECT_EQ(tags, c.expected) << c.key << "=" << c.value;
  }
}

// YEAR 2001 maps to the pair DATE=2001 and is stored; "date" 2001 then gives that same pair and is
// dropped, while the different DATE value stays.
TEST(AddSourceTag, IdenticalPairsAreStoredOnce) {
  TagList tags;
  add_source_tag(tags, "DATE", "2001-02-03");
  add_source_tag(tags, "YEAR", "2001");
  add_source_tag(tags, "date", "2001");
  EXPECT_EQ(tags, (TagList{{"DATE", "2001-02-03"}, {"DATE", "2001"}}));
}

TEST(Pictures, MimeSniffingAndStoredTypes) {
  // A PNG signature start of five bytes; its first three alone are not recognised and, like empty
  // input, fall back to image/jpeg.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D};
  EXPECT_EQ(sniff_picture_mime(png), "image/png");
  EXPECT_EQ(sniff_picture_mime(std::span(png).first(3)), "image/jpeg");
  EXPECT_EQ(sniff_picture_mime({}), "image/jpeg");
  // Types 1 to 20 are stored as they are except 17, which becomes 3 (front cover), as do the
  // out-of-range 0 and 21.
  for (std::uint32_t t = 1; t <= 20; ++t) EXPECT_EQ(stored_picture_type(t), t == 17 ? 3u : t);
  EXPECT_EQ(stored_picture_type(0), 3u);
  EXPECT_EQ(stored_picture_type(21), 3u);
}

// --- Whole files ---

TEST(CollectSourceTags, FlacCommentsInFileOrderAndItsPictures) {
  // File order is kept, including two ARTIST values and two different DATE values.
  const TagList expected = {
      {"TITLE", "Erster Titel"}, {"ARTIST", "Anna"},
      {"ARTIST", "Bert"},        {"TRACKNUMBER", "7"},
      {"DISCNUMBER", "1"},       {"DISCTOTAL", "2"},
      {"DATE", "2001-02-03"},    {"DATE", "2001"},
      {"REPLAYGAI", "kept"},     {"DESCRIPTION", "Beschreibung"},
      {"COMMENT", "Kommentar"},  {"LOWER KEY-WITH_9", "klein"},
  };
  EXPECT_EQ(tags_of(source("tagged16.flac")), expected);
  const std::vector<Picture> pictures = pictures_of(source("tagged16.flac"));
  // The third picture has an empty mime and 0x0 size, and its bytes equal the first's.
  EXPECT_EQ(facts(pictures), (std::vector<PictureFacts>{
                                 {"image/png", 3, 8, 8}, {"image/jpeg", 4, 6, 4}, {"", 3, 0, 0}}));
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0].data, pictures[2].data);  // the same PNG, twice
  EXPECT_EQ(pictures[0].data[1], 'P');
}

TEST(CollectSourceTags, WavReadsId3v2ThenInfo) {
  // ID3v2 tags come first, then INFO, so TITLE appears twice; ISFT has no mapping and keeps its
  // own id as key.
  const TagList expected = {
      {"TITLE", "Titel aus ID3"}, {"ARTIST", "ID3 Artist"}, {"TRACKNUMBER", "5"},
      {"TRACKTOTAL", "9"},        {"MOOD", "ruhig"},        {"TITLE", "Titel aus INFO"},
      {"ISFT", "Lavf59.27.100"},
  };
  EXPECT_EQ(tags_of(source("id3_info.wav")), expected);
  EXPECT_EQ(facts(pictures_of(source("id3_info.wav"))),
            (std::vector<PictureFacts>{{"", 3, 0, 0}, {"image/jpeg", 4, 0, 0}}));
}

TEST(CollectSourceTags, WavInfoFieldsInFileOrder) {
  ScratchFolder dir;
  const auto path = dir / "info.wav";
  testing::write_wav(path, 1, 1, 8000, 16, {0, 0, 1, 0});
  // Each INFO entry is its id, a 4-byte little-endian size counting the closing NUL, the text, the
  // NUL, then a pad byte to an even length. After "Notiz" the list holds 52 bytes; "Jazz" adds 8 +
  // 5, giving 65, so one pad makes 66.
  std::vector<std::uint8_t> list = {'I', 'N', 'F', 'O'};
  for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
           {"INAM", "Titel"},
           {"IART", "Kuenstlerin"},
           {"ICMT", "Notiz"},
           {"IGNR", "Jazz"},
           {"IPRD", "Platte"},
           {"ITRK", "04"},
           {"IKEY", "frei"},
       }) {
    list.insert(list.end(), id.begin(), id.end());
    testing::put_le(list, value.size() + 1, 4);
    list.insert(list.end(), value.begin(), value.end());
    list.push_back(0);
    if (list.size() & 1) list.push_back(0);
  }
  testing::append_riff_chunk(path, "LIST", list);
  // INFO ids map to standard keys, ITRK "04" loses its zero, and the unmapped IKEY keeps its id.
  const TagList expected = {
      {"TITLE", "Titel"},  {"ARTIST", "Kuenstlerin"}, {"COMMENT", "Notiz"}, {"GENRE", "Jazz"},
      {"ALBUM", "Platte"}, {"TRACKNUMBER", "4"},      {"IKEY", "frei"},
  };
  EXPECT_EQ(tags_of(path), expected);
}

TEST(CollectSourceTags, AiffId3v2) {
  const TagList tags = tags_of(source("tagged.aiff"));
  EXPECT_EQ(tag_value(tags, "TITLE"), "AIFF Titel");
  EXPECT_EQ(tag_value(tags, "ALBUM"), "AIFF Album");
  EXPECT_EQ(facts(pictures_of(source("tagged.aiff"))),
            (std::vector<PictureFacts>{{"image/png", 3, 0, 0}, {"image/jpeg", 4, 0, 0}}));
}

TEST(CollectSourceTags, Mp4ItemsInFileOrderNumberPairsAndCover) {
  // The order of the ilst box, as `ffprobe -show_entries format_tags` lists
  // it too: title, artist, date, encoder, track, disc.
  const TagList expected = {
      {"TITLE", "ALAC Titel"}, {"ARTIST", "ALAC Artist"},
      {"DATE", "1999"},        {"ENCODEDBY", "Lavf59.27.100"},
      {"TRACKNUMBER", "3"},    {"TRACKTOTAL", "12"},
      {"DISCNUMBER", "1"},     {"DISCTOTAL", "2"},
  };
  EXPECT_EQ(tags_of(source("alac.m4a")), expected);
  EXPECT_EQ(facts(pictures_of(source("alac.m4a"))),
            (std::vector<PictureFacts>{{"image/png", 3, 0, 0}}));
}

TEST(CollectSourceTags, Mp4FreeformAtomsNumericItemsAndCoversOfUnknownFormat) {
  ScratchFolder dir;
  const auto path = dir / "freeform.m4a";
  std::filesystem::copy_file(source("alac.m4a"), path);
  {
    TagLib::MP4::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    TagLib::MP4::Tag* tag = file.tag();
    // Freeform atoms give the name after the last colon as key, whatever their middle part; the
    // replaygain one is dropped by the usual rule.
    tag->setItem("----:com.apple.iTunes:MOOD", TagLib::StringList("ruhig"));
    tag->setItem("----:com.apple.iTunes:replaygain_track_gain", TagLib::StringList("-1 dB"));
    tag->setItem("----:org.example:LEVEL", TagLib::StringList("hoch"));
    tag->setItem("aART", TagLib::StringList("Ensemble"));
    // tmpo and cpil are absent from the expected list below: numbers of these kinds yield no tag.
    tag->setItem("tmpo", TagLib::MP4::Item(120));   // BPM: a number of no standard kind
    tag->setItem("cpil", TagLib::MP4::Item(true));  // COMPILATION: likewise
    // A disk pair with total 0 gives DISCNUMBER and no DISCTOTAL.
    tag->setItem("disk", TagLib::MP4::Item(2, 0));  // a number pair without total
    // Of this literal, 8 bytes ("\x89PNG-dat") are sniffed as PNG and 3 bytes ("\x89PN") fall back
    // to JPEG; the cover marked JPEG stays JPEG, and each gets type 3.
    const char png[] = "\x89PNG-data";
    TagLib::MP4::CoverArtList covers;
    covers.append(
        TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, TagLib::ByteVector(png, 8)));
    covers.append(
        TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, TagLib::ByteVector(png, 3)));
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, TagLib::ByteVector("xyz", 3)));
    tag->setItem("covr", covers);
    ASSERT_TRUE(file.save());
  }
  // TagLib rewrites the ilst box in the byte order of the item names.
  const TagList expected = {
      {"MOOD", "ruhig"},           {"LEVEL", "hoch"},
      {"ALBUMARTIST", "Ensemble"}, {"DISCNUMBER", "2"},
      {"TRACKNUMBER", "3"},        {"TRACKTOTAL", "12"},
      {"ARTIST", "ALAC Artist"},   {"DATE", "1999"},
      {"TITLE", "ALAC Titel"},     {"ENCODEDBY", "Lavf59.27.100"},
  };
  EXPECT_EQ(tags_of(path), expected);
  EXPECT_EQ(facts(pictures_of(path)),
            (std::vector<PictureFacts>{
                {"image/png", 3, 0, 0}, {"image/jpeg", 3, 0, 0}, {"image/jpeg", 3, 0, 0}}));
}

// Keys come out uppercase and tag_value matches them exactly, so "title" finds nothing.
TEST(DecodeAudioFile, CarriesTagsAndPictures) {
  const DecodedAudio audio = decode_audio_file(source("tagged16.flac"));
  EXPECT_EQ(tag_value(audio.tags, "TITLE"), "Erster Titel");
  EXPECT_EQ(tag_value(audio.tags, "title"), std::nullopt);
  EXPECT_EQ(audio.pictures.size(), 3u);
}

// --- Track facts ---

TEST(ReadTrackInfo, HeaderFactsOfEveryContainer) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::optional<std::uint32_t> bits;
    double duration;
  };
  // The float WAV and AAC cases have no bit depth; aac.m4a's 0.0 means only that a duration exists
  // is checked.
  const std::vector<Case> cases = {
      {"tagged16.flac", 44100, 16, 0.05}, {"plain24.flac", 48000, 24, 0.05},
      {"s24.wav", 44100, 24, 0.05},       {"f32.wav", 44100, std::nullopt, 0.05},
      {"rf64.wav", 48000, 24, 0.05},      {"tagged.aiff", 44100, 16, 0.05},
      {"alac.m4a", 44100, 16, 0.05},      {"aac.m4a", 44100, std::nullopt, 0.0},
      {"corrupt.flac", 44100, 16, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackInfo info = read_track_info(source(c.name));
    EXPECT_EQ(info.rate, c.rate);
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_EQ(info.channels, 2u);
    ASSERT_TRUE(info.duration.has_value());
    if (c.duration > 0) {
      EXPECT_NEAR(*info.duration, c.duration, 1e-9);
    }
  }
  const TrackInfo tagged = read_track_info(source("tagged16.flac"));
  EXPECT_EQ(tag_value(tagged.tags, "TITLE"), "Erster Titel");
  EXPECT_EQ(tagged.pictures.size(), 3u);
}

// Source tags lead the list; name-derived tags follow, and ALBUM comes from the folder name alone.
TEST(ReadTrackInfo, SourceTagsComeFirstThenTagsFromNames) {
  ScratchFolder dir;
  const auto folder = dir / "Anna - Messreihe (1999)";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(source("plain24.flac"), folder / "03 - Ohne Tags.flac");
  std::filesystem::copy_file(source("tagged16.flac"), folder / "04 - Mit Tags.flac");
  const TrackInfo bare = read_track_info(folder / "03 - Ohne Tags.flac");
  EXPECT_EQ(tag_value(bare.tags, "TITLE"), "Ohne Tags");
  EXPECT_EQ(tag_value(bare.tags, "TRACKNUMBER"), "3");
  const TrackInfo tagged = read_track_info(folder / "04 - Mit Tags.flac");
  ASSERT_GE(tagged.tags.size(), 12u);
  EXPECT_EQ(tagged.tags.front(), (Tag{"TITLE", "Erster Titel"}));
  EXPECT_EQ(tag_value(tagged.tags, "TRACKNUMBER"), "7");
  EXPECT_EQ(tag_value(tagged.tags, "ALBUM"), "Messreihe");  // only the names state it
}

// Without a frame count no duration is given, yet decoding still finds 2400 frames, 0.05 s at
// 48000 Hz.
TEST(ReadTrackInfo, NoFrameCountNoDuration) {
  ScratchFolder dir;
  const auto path = dir / "nolength.flac";
  testing::flac_copy_without_length(path);
  const TrackInfo info = read_track_info(path);
  EXPECT_FALSE(info.duration.has_value());
  EXPECT_EQ(info.rate, 48000u);
  EXPECT_EQ(decode_audio_file(path).channels[0].size(), 2400u);
}

TEST(ReadTrackInfo, OpeningErrorsAndZeroRate) {
  ScratchFolder dir;
  // Returns the error's short text, or "no error" when read_track_info does not throw.
  const auto error_of = [](const std::filesystem::path& path) {
    try {
      read_track_info(path);
    } catch (const base::Error& e) {
      return e.short_text();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(dir / "missing.wav"),
            "cannot open " + (dir / "missing.wav").string() + ": " + std::strerror(ENOENT));
  std::ofstream(dir / "text.flac") << "not audio, only a line of text\n";
  // rfind from position 0 tests only the prefix, as the text after it may vary.
  EXPECT_EQ(error_of(dir / "text.flac")
                .rfind("unsupported format: " + (dir / "text.flac").string() + ": ", 0),
            0u);
  testing::flac_copy_with_zero_rate(dir / "zero.flac");
  EXPECT_EQ(error_of(dir / "zero.flac"), "unknown sample rate");
}

TEST(ReadTrackInfo, ContainerWithoutAudioHasNoAudioTrack) {
  ScratchFolder dir;
  const auto path = dir / "video.mov";
  // A video-only file: the container opens, but it has no audio stream.
  ASSERT_TRUE(run_quietly("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16x16:d=0.1 -c:v png " +
                          shell_quote(path)));
  try {
    read_track_info(path);
    // Reached only if no error was thrown.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(), "no audio track");
  }
}

// Two ALAC tracks are made from s16.wav and s24.wav; decoding must give the first track's samples,
// which ALAC keeps unchanged, so they equal those of s16.wav.
TEST(DecodeAudioFile, PacketsOfASecondTrackAreIgnored) {
  ScratchFolder dir;
  const auto path = dir / "two.m4a";
  ASSERT_TRUE(run_quietly("ffmpeg -nostdin -y -i " + shell_quote(source("s16.wav")) + " -i " +
                          shell_quote(source("s24.wav")) + " -map 0:a -map 1:a -c:a alac " +
                          shell_quote(path)));
  EXPECT_EQ(decode_audio_file(path).channels, decode_audio_file(source("s16.wav")).channels);
}

}  // namespace
}  // namespace tessarine::io
