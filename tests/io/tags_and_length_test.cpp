// read_tags_and_length against read_track_info, the full track facts it must
// agree with in every case (value or error): every source fixture, odd and
// damaged files, and a FLAC file damaged byte by byte in its metadata. Also
// its length against ffprobe's, that it reads no picture bytes, and the first
// round of the container probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/decode.h"
#include "io/flac_format.h"
#include "io/source_files.h"
#include "io/tags.h"
#include "io/tool_support.h"
#include "io/write.h"

namespace tessarine::io {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run;
using test::ScratchFolder;
using test::shell_quote;
using testing::source;

// What a reader gives for one file: the length and tags, or the error.
struct Outcome {
  std::optional<double> duration;
  TagList tags;
  std::string error;  // the chain, outermost first; empty on success
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << "error \"" << o.error << "\"";
  os << "duration ";
  if (o.duration) {
    os << *o.duration;
  } else {
    os << "none";
  }
  for (const Tag& t : o.tags) os << ", " << t.key << "=" << t.value;
  return os;
}

template <class Read>
Outcome outcome_of(Read read) {
  try {
    return read();
  } catch (const base::Error& e) {
    return Outcome{std::nullopt, {}, e.short_text()};
  }
}

Outcome full_facts(const fs::path& path) {
  return outcome_of([&] {
    TrackInfo info = read_track_info(path);
    return Outcome{info.duration, std::move(info.tags), {}};
  });
}

Outcome light_facts(const fs::path& path) {
  return outcome_of([&] {
    TagsAndLength facts = read_tags_and_length(path);
    return Outcome{facts.duration, std::move(facts.tags), {}};
  });
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file) << path;
}

// --- FLAC files put together block by block ---

struct Block {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

// The metadata blocks of a FLAC file (in order) and the audio frames after them.
struct FlacParts {
  std::vector<Block> blocks;
  std::vector<std::uint8_t> frames;
};

FlacParts split_flac(const std::vector<std::uint8_t>& file) {
  FlacParts parts;
  std::size_t pos = 4;  // past "fLaC"
  for (bool last = false; !last;) {
    last = (file.at(pos) & 0x80) != 0;
    const std::size_t length = std::size_t{file.at(pos + 1)} << 16 |
                               std::size_t{file.at(pos + 2)} << 8 | file.at(pos + 3);
    parts.blocks.push_back({static_cast<std::uint8_t>(file[pos] & 0x7F),
                            {file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                             file.begin() + static_cast<std::ptrdiff_t>(pos + 4 + length)}});
    pos += 4 + length;
  }
  parts.frames.assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.end());
  return parts;
}

// The file again, the last block flagged last.
std::vector<std::uint8_t> join_flac(const FlacParts& parts) {
  std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
  for (std::size_t i = 0; i < parts.blocks.size(); ++i) {
    const Block& block = parts.blocks[i];
    const std::size_t length = block.body.size();
    out.push_back(static_cast<std::uint8_t>(block.type | (i + 1 == parts.blocks.size() ? 0x80 : 0)));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), block.body.begin(), block.body.end());
  }
  out.insert(out.end(), parts.frames.begin(), parts.frames.end());
  return out;
}

Picture small_png(std::size_t bytes) {
  Picture picture;
  picture.mime = "image/png";
  picture.picture_type = 3;
  picture.width = 8;
  picture.height = 8;
  picture.data.assign(bytes, 0x42);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(signature), std::end(signature), picture.data.begin());
  return picture;
}

// A tagged stereo FLAC of 0.01 s with a small picture, as the FLAC writer
// makes it: STREAMINFO, VORBIS_COMMENT, PICTURE.
std::vector<std::uint8_t> tagged_flac_bytes(const fs::path& scratch, std::size_t picture_bytes) {
  const fs::path path = scratch / "written.flac";
  const Picture cover = small_png(picture_bytes);
  write_flac(path, 44100, 16, testing::test_signal(2, 441, 16),
             {{"TITLE", "Lied"}, {"ARTIST", "Anna"}, {"ALBUM", "Platte"}}, std::span(&cover, 1));
  return read_bytes(path);
}

// That file with every other kind of block a plain file may hold: a seek
// table of one point, an application block and padding, before the picture.
std::vector<std::uint8_t> flac_with_every_plain_block(const fs::path& scratch) {
  FlacParts parts = split_flac(tagged_flac_bytes(scratch, 40));
  const Block seek_table{3, std::vector<std::uint8_t>(18, 0)};
  const Block application{2, {'t', 'e', 's', 's', 1, 2, 3, 4}};
  const Block padding{1, std::vector<std::uint8_t>(16, 0)};
  parts.blocks.insert(parts.blocks.begin() + 1, seek_table);
  parts.blocks.insert(parts.blocks.end() - 1, {application, padding});
  return join_flac(parts);
}

// --- Agreement with the full track facts ---

TEST(ReadTagsAndLength, AgreesWithTheTrackFactsOnEveryFixture) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(source(""))) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(light_facts(entry.path()), full_facts(entry.path()));
    ++files;
  }
  EXPECT_GE(files, 16u);
}

TEST(ReadTagsAndLength, AgreesWithTheTrackFactsOnOddFiles) {
  ScratchFolder dir;
  // Tags filled from the names of the file and its folders.
  const fs::path album = dir / "Anna - Messreihe (1999)" / "CD2";
  fs::create_directories(album);
  fs::copy_file(source("plain24.flac"), album / "03 - Ohne Tags.flac");
  fs::copy_file(source("tagged16.flac"), album / "04 - Mit Tags.flac");
  fs::copy_file(source("tagged.aiff"), album / "05 - Aiff.aiff");
  // Headers that state nothing, or lie.
  testing::flac_copy_without_length(dir / "nolength.flac");
  testing::flac_copy_with_zero_rate(dir / "zero.flac");
  testing::patched_flac_copy(dir / "long.flac", 21, 5, [](std::vector<char>& b) {
    b[4] = static_cast<char>(0x7F);  // claims more samples than the frames hold
  });
  std::ofstream(dir / "text.flac") << "not audio, only a line of text\n";
  fs::create_directories(dir / "folder.flac");
  const std::vector<std::uint8_t> plain = flac_with_every_plain_block(dir.path());
  write_bytes(dir / "every block.flac", plain);
  // Cut inside the picture: a block that reaches past the end of the file.
  write_bytes(dir / "cut.flac", {plain.begin(), plain.begin() + 200});
  // An ID3v2 tag (10-byte header, empty body) ahead of "fLaC".
  std::vector<std::uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  id3.insert(id3.end(), plain.begin(), plain.end());
  write_bytes(dir / "id3.flac", id3);
  // A CUESHEET block, and a block of a reserved type.
  for (const std::uint8_t type : {5, 9}) {
    FlacParts parts = split_flac(plain);
    parts.blocks.insert(parts.blocks.begin() + 1, Block{type, std::vector<std::uint8_t>(432, 0)});
    write_bytes(dir / ("type " + std::to_string(type) + ".flac"), join_flac(parts));
  }
  // Sizes where a reader might give up: thousands of comments (all alike,
  // so that the tag list stays short), a comment of a megabyte, more than a
  // thousand blocks.
  const auto with_comments = [&](const std::string& name, const TagList& tags) {
    FlacParts parts = split_flac(plain);
    ASSERT_EQ(parts.blocks.at(2).type, 4);
    std::vector<std::size_t> left_out;
    parts.blocks.at(2).body = flac::vorbis_comment_body("vendor", tags, left_out);
    ASSERT_TRUE(left_out.empty());
    write_bytes(dir / name, join_flac(parts));
  };
  with_comments("many comments.flac", TagList(5'000, Tag{"MOOD", "ruhig"}));
  with_comments("long comment.flac", {{"TITLE", std::string(1'000'000, 'x')}});
  {
    FlacParts parts = split_flac(plain);
    parts.blocks.insert(parts.blocks.begin() + 1, 1100, Block{1, {}});
    write_bytes(dir / "many blocks.flac", join_flac(parts));
  }
  const std::vector<fs::path> paths = {
      album / "03 - Ohne Tags.flac", album / "04 - Mit Tags.flac", album / "05 - Aiff.aiff",
      dir / "nolength.flac",         dir / "zero.flac",            dir / "long.flac",
      dir / "text.flac",             dir / "folder.flac",          dir / "missing.flac",
      dir / "every block.flac",      dir / "cut.flac",             dir / "id3.flac",
      dir / "type 5.flac",           dir / "type 9.flac",          dir / "many comments.flac",
      dir / "long comment.flac",     dir / "many blocks.flac",
  };
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(light_facts(path), full_facts(path));
  }
  // The names filled in, through the quick path as through the full one.
  const Outcome bare = light_facts(album / "03 - Ohne Tags.flac");
  EXPECT_EQ(tag_value(bare.tags, "TITLE"), "Ohne Tags");
  EXPECT_EQ(tag_value(bare.tags, "ARTIST"), "Anna");
  EXPECT_EQ(tag_value(bare.tags, "ALBUM"), "Messreihe");
  EXPECT_EQ(tag_value(bare.tags, "DISCNUMBER"), "2");
  EXPECT_EQ(tag_value(light_facts(dir / "every block.flac").tags, "TITLE"), "Lied");
}

// Each byte of the metadata of a FLAC file that holds every kind of plain
// block, set to 0x00 and 0xFF and with its lowest bit flipped: a lying
// length, a lost last flag, a changed type, rate or text. Whether the quick
// path reads such a file or leaves it to read_track_info, both agree.
TEST(ReadTagsAndLength, AgreesWithTheTrackFactsOnEveryDamagedMetadataByte) {
  ScratchFolder dir;
  const std::vector<std::uint8_t> plain = flac_with_every_plain_block(dir.path());
  const std::size_t metadata_bytes = plain.size() - split_flac(plain).frames.size();
  const fs::path path = dir / "damaged.flac";
  std::size_t cases = 0;
  std::size_t with_title = 0;  // cases whose comments still give the title
  for (std::size_t at = 4; at < metadata_bytes; ++at) {
    const std::uint8_t was = plain[at];
    for (const std::uint8_t now : {std::uint8_t{0x00}, std::uint8_t{0xFF},
                                   static_cast<std::uint8_t>(was ^ 0x01)}) {
      if (now == was) continue;
      std::vector<std::uint8_t> bytes = plain;
      bytes[at] = now;
      write_bytes(path, bytes);
      const Outcome full = full_facts(path);
      ASSERT_EQ(light_facts(path), full) << "byte " << at << " set to " << int{now};
      ++cases;
      if (tag_value(full.tags, "TITLE") == "Lied") ++with_title;
    }
  }
  EXPECT_GT(cases, 600u);
  EXPECT_GT(with_title, cases / 2);
}

// --- Independent checks ---

// ffprobe's length of the stream: its sample count over its rate.
std::optional<double> ffprobe_seconds(const fs::path& path) {
  const test::CommandResult probe =
      run("ffprobe -v error -select_streams a:0 -show_entries "
          "stream=sample_rate,duration_ts -of default=noprint_wrappers=1 " +
          shell_quote(path.string()));
  if (probe.status != 0) return std::nullopt;
  std::optional<double> rate, samples;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (value == "N/A") continue;
    if (key == "sample_rate") rate = std::stod(value);
    if (key == "duration_ts") samples = std::stod(value);
  }
  if (!rate || !samples) return std::nullopt;
  return *samples / *rate;
}

TEST(ReadTagsAndLength, LengthIsFfprobesSampleCountOverRate) {
  ScratchFolder dir;
  write_bytes(dir / "every block.flac", flac_with_every_plain_block(dir.path()));
  for (const fs::path& path :
       {source("tagged16.flac"), source("plain24.flac"), source("UPPER.FLAC"),
        source("corrupt.flac"), dir / "every block.flac"}) {
    SCOPED_TRACE(path.filename().string());
    const std::optional<double> expected = ffprobe_seconds(path);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(read_tags_and_length(path).duration, expected);
  }
}

// Bytes the process has read through read(2) and pread(2) so far
// (/proc/self/io); none where the kernel keeps no such count.
std::optional<std::uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

TEST(ReadTagsAndLength, ReadsNoPictureBytes) {
  if (!bytes_read_so_far()) GTEST_SKIP() << "no /proc/self/io";
  ScratchFolder dir;
  constexpr std::size_t kPictureBytes = 4'000'000;
  const fs::path path = dir / "cover.flac";
  write_bytes(path, tagged_flac_bytes(dir.path(), kPictureBytes));

  const std::uint64_t before = *bytes_read_so_far();
  const TagsAndLength light = read_tags_and_length(path);
  const std::uint64_t light_bytes = *bytes_read_so_far() - before;
  const TrackInfo full = read_track_info(path);
  const std::uint64_t full_bytes = *bytes_read_so_far() - before - light_bytes;

  EXPECT_EQ(tag_value(light.tags, "TITLE"), "Lied");
  EXPECT_EQ(light.duration, full.duration);
  ASSERT_EQ(full.pictures.size(), 1u);
  EXPECT_GT(full_bytes, kPictureBytes);  // the count sees the full path read the picture
  EXPECT_LT(light_bytes, 16'384u);       // the probe's head and the block headers
}

// --- The first round of the container probe ---

TEST(FirstProbeContainer, RecognisesWhatOpenAudioSourceOpens) {
  ScratchFolder dir;
  std::ofstream(dir / "text.flac") << "not audio, only a line of text\n";
  struct Case {
    fs::path path;
    std::optional<Container> container;
  };
  const std::vector<Case> cases = {
      {source("tagged16.flac"), Container::Flac}, {source("noextension"), Container::Flac},
      {source("s16.wav"), Container::Wave},       {source("rf64.wav"), Container::Wave},
      {source("tagged.aiff"), Container::Aiff},   {source("alac.m4a"), Container::Mp4},
      {source("lossy.mp3"), std::nullopt},        {dir / "text.flac", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    std::vector<std::uint8_t> head = read_bytes(c.path);
    head.resize(std::min(head.size(), kFirstProbeBytes));
    EXPECT_EQ(first_probe_container(head, c.path), c.container);
    if (c.container) {
      EXPECT_EQ(open_audio_source(c.path).container(), *c.container);
    }
  }
}

}  // namespace
}  // namespace tessarine::io
