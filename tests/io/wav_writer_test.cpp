/*
 * Checks WAV output byte by byte. wav_header builds a 68-byte RIFF header, or a 104-byte RF64
 * header with a ds64 chunk once wav_form reports the data too large for RIFF. write_wav writes
 * that header followed by interleaved little-endian samples in one call. WavWriter builds the same
 * file from appended pieces against a frame count given up front, and refuses misuse. Results are
 * read back with le16, le32 and le64 at fixed offsets, and cross-checked by running ffprobe, soxi
 * and ffmpeg as external commands. A refused input must raise base::Error and leave no file at the
 * target path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "io/write.h"
#include "support/assertion_text.h"
#include "tool_support.h"

namespace tessarine::io {
namespace {

using test::read_bytes;
using test::run;
using test::ScratchFolder;
using test::shell_quote;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::le16;
using testing::le32;
using testing::le64;

using Channels = std::vector<std::vector<std::int32_t>>;

// Sub-format GUID bytes expected at offsets 80 to 95 of the RF64 header; the RIFF layout in the
// next test lists the same bytes right after the channel mask.
const std::vector<std::uint8_t> kPcmGuid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

TEST(WavHeader, StereoTwentyFourBitAt352800IsTheDocumentedRiffLayout) {
  // Two frames of 24-bit stereo give a block align of 2 × 3 = 6 bytes and a byte rate of 352 800 ×
  // 6 = 2 116 800. The data is 12 bytes. The RIFF size counts everything after its own 8 bytes: 68
  // − 8 = 60, plus the data.
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F',  'F',  0x48, 0x00, 0x00, 0x00,                          // size D + 60 = 72
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  0x28, 0x00, 0x00, 0x00,  // fmt, 40
      0xFE, 0xFF,                                                              // EXTENSIBLE
      0x02, 0x00,                                                              // channels
      0x20, 0x62, 0x05, 0x00,                                                  // 352 800 Hz
      0xC0, 0x4C, 0x20, 0x00,                                                  // 2 116 800 B/s
      0x06, 0x00,                                                              // block align
      0x18, 0x00,                                                              // container bits
      0x16, 0x00,                                                              // extension size
      0x18, 0x00,                                                              // valid bits
      0x03, 0x00, 0x00, 0x00,                                                  // FL | FR
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,   // PCM sub-format GUID
      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,   //
      'd',  'a',  't',  'a',  0x0C, 0x00, 0x00, 0x00};  // 2 frames × 6 bytes
  EXPECT_THAT(wav_header(352'800, 24, 2, 2), ElementsAreArray(expected));
}

TEST(WavHeader, ChannelMaskAndSizesFollowTheChannelCount) {
  struct Case {
    std::uint32_t channels, bits, mask, align;
  };
  // Block align is channels × bits / 8, e.g. 3 × 24 / 8 = 9 and 6 × 32 / 8 = 24. The expected mask
  // is 4 for one channel, 3 for two and 0 for any other count, including zero channels with align
  // 0.
  for (const Case c : {Case{1, 24, 4, 3}, Case{2, 32, 3, 8}, Case{3, 24, 0, 9}, Case{6, 32, 0, 24},
                       Case{0, 24, 0, 0}}) {
    SCOPED_TRACE(c.channels);
    const auto h = wav_header(96'000, c.bits, c.channels, 10);
    // The header stays 68 bytes whatever the channel count, so every field sits at a fixed offset;
    // the bit depth appears twice, as the container size at 34 and the valid bits at 38.
    ASSERT_EQ(h.size(), 68u);
    EXPECT_EQ(le16(h, 22), c.channels);
    EXPECT_EQ(le32(h, 28), 96'000u * c.align);
    EXPECT_EQ(le16(h, 32), c.align);
    EXPECT_EQ(le16(h, 34), c.bits);
    EXPECT_EQ(le16(h, 38), c.bits);
    EXPECT_EQ(le32(h, 40), c.mask);
    // With ten frames the data size is 10 × align, e.g. 90 for three channels, and the RIFF size
    // adds 60 to it.
    EXPECT_EQ(le32(h, 64), 10u * c.align);
    EXPECT_EQ(le32(h, 4), 10u * c.align + 60);
  }
}

// The limit applies to the data byte count: 4 294 967 171 is the last count kept in RIFF, and one
// byte more switches to RF64.
TEST(WavHeader, SwitchesToRf64WhenTheRiffSizeWouldPassItsLimit) {
  EXPECT_EQ(wav_form(0), WavForm::Riff);
  EXPECT_EQ(wav_form(4'294'967'171), WavForm::Riff);
  EXPECT_EQ(wav_form(4'294'967'172), WavForm::Rf64);

  // Mono 24 bit: 1 431 655 723 frames = 4 294 967 169 bytes still fit RIFF.
  const auto riff = wav_header(44'100, 24, 1, 1'431'655'723);
  ASSERT_EQ(riff.size(), 68u);
  EXPECT_EQ(std::string(riff.begin(), riff.begin() + 4), "RIFF");
  EXPECT_EQ(le32(riff, 4), 4'294'967'229u);
  EXPECT_EQ(le32(riff, 64), 4'294'967'169u);

  // One frame more: 4 294 967 172 bytes need RF64.
  const auto rf64 = wav_header(44'100, 24, 1, 1'431'655'724);
  // In RF64 the 32-bit RIFF and data sizes become 0xFFFFFFFF, and the real values move to the ds64
  // chunk at offset 12. That chunk holds a 28-byte body: the RIFF size (data + 104 − 8 = data +
  // 96), the data size, the frame count and a zero table length. This pushes fmt to offset 48 and
  // data to 96.
  ASSERT_EQ(rf64.size(), 104u);
  EXPECT_EQ(std::string(rf64.begin(), rf64.begin() + 4), "RF64");
  EXPECT_EQ(le32(rf64, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(rf64.begin() + 8, rf64.begin() + 16), "WAVEds64");
  EXPECT_EQ(le32(rf64, 16), 28u);
  EXPECT_EQ(le64(rf64, 20), 4'294'967'172ull + 96);
  EXPECT_EQ(le64(rf64, 28), 4'294'967'172ull);
  EXPECT_EQ(le64(rf64, 36), 1'431'655'724ull);
  EXPECT_EQ(le32(rf64, 44), 0u);
  EXPECT_EQ(std::string(rf64.begin() + 48, rf64.begin() + 52), "fmt ");
  EXPECT_EQ(le16(rf64, 48 + 8), 0xFFFEu);
  EXPECT_EQ(std::vector<std::uint8_t>(rf64.begin() + 80, rf64.begin() + 96), kPcmGuid);
  EXPECT_EQ(std::string(rf64.begin() + 96, rf64.begin() + 100), "data");
  EXPECT_EQ(le32(rf64, 100), 0xFFFFFFFFu);

  // A 32-bit stereo track of more than 4 GiB.
  const auto big = wav_header(352'800, 32, 2, 600'000'000);
  // 600 000 000 frames × 2 channels × 4 bytes = 4 800 000 000 data bytes, which only the 64-bit
  // ds64 field can hold.
  EXPECT_EQ(le64(big, 28), 4'800'000'000ull);
}

TEST(WavHeader, OutsideToolsReadBothFormsAtTheThreshold) {
  // Only the header and a few samples are written; soxi takes the length from
  // the header (the RIFF data size, or the ds64 chunk of RF64).
  ScratchFolder dir;
  // The two frame counts straddle the switch: the first gives a RIFF header, the second an RF64
  // one.
  for (const std::uint64_t frames : {1'431'655'723ull, 1'431'655'724ull}) {
    SCOPED_TRACE(frames);
    const auto path = dir / "header.wav";
    std::vector<std::uint8_t> bytes = wav_header(44'100, 24, 1, frames);
    // Appends 3000 zero bytes after the header. The file stays far shorter than the header
    // announces, so the frame count soxi prints can only come from the header.
    bytes.resize(bytes.size() + 3000);
    test::write_bytes(path, bytes);
    const auto probe =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
            "default=nw=1 " +
            shell_quote(path));
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "codec_name=pcm_s24le\nsample_rate=44100\nchannels=1\n");
    const auto soxi = run("soxi -s " + shell_quote(path));
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    EXPECT_EQ(soxi.output, std::to_string(frames) + "\n");
  }
}

TEST(WavWriter, SamplesAreLittleEndianLowBytesWithoutPadding) {
  ScratchFolder dir;
  struct Case {
    std::uint32_t bits;
    Channels channels;
    std::vector<std::uint8_t> data;
  };
  // Mono 24 bit stores −1, 8 388 607 and −8 388 608 as their three low bytes, least significant
  // first. Stereo interleaves by frame: 1, −2, then 2, 0x123456. An empty channel list still
  // yields the 68-byte header with a zero data size.
  const std::vector<Case> cases = {
      {24, {{-1, 8'388'607, -8'388'608}}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
      {24, {{1, 2}, {-2, 0x123456}}, {0x01, 0, 0, 0xFE, 0xFF, 0xFF, 0x02, 0, 0, 0x56, 0x34, 0x12}},
      {32, {{-1}, {0x12345678}}, {0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}},
      {24, {}, {}},
  };
  for (const Case& c : cases) {
    const auto path = dir / "out.wav";
    write_wav(path, 48'000, c.bits, c.channels);
    const auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 68 + c.data.size());  // odd size for mono 24 bit: no pad byte
    EXPECT_EQ(le32(bytes, 64), c.data.size());
    EXPECT_EQ(le32(bytes, 4), c.data.size() + 60);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 68, bytes.end()), c.data);
  }
}

TEST(WavWriter, OutsideToolsReadTheFileAndItsSamples) {
  ScratchFolder dir;
  // More than one 4 MiB buffer of samples: 3 × 800 000 frames × 9 bytes.
  const Channels channels = testing::test_signal(3, 800'000, 24);
  const auto path = dir / "three.wav";
  write_wav(path, 352'800, 24, channels);

  const auto probe =
      run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
          "bits_per_sample,duration_ts -of default=nw=1 " +
          shell_quote(path));
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_THAT(probe.output, HasSubstr("codec_name=pcm_s24le"));
  EXPECT_THAT(probe.output, HasSubstr("sample_rate=352800"));
  EXPECT_THAT(probe.output, HasSubstr("channels=3"));
  EXPECT_THAT(probe.output, HasSubstr("bits_per_sample=24"));
  EXPECT_THAT(probe.output, HasSubstr("duration_ts=800000"));

  // soxi reports rate, channel count, bit depth and sample count one option at a time, each answer
  // ending in a newline.
  for (const auto& [option, value] : {std::pair{"-r", "352800\n"}, std::pair{"-c", "3\n"},
                                      std::pair{"-b", "24\n"}, std::pair{"-s", "800000\n"}}) {
    const auto soxi = run(std::string("soxi ") + option + " " + shell_quote(path));
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    EXPECT_EQ(soxi.output, value) << option;
  }

  // Decoded by ffmpeg to 32-bit integers: each sample shifted up by 8 bits.
  const auto raw = dir / "three.raw";
  const auto decode = run("ffmpeg -v error -y -i " + shell_quote(path) +
                          " -f s32le -c:a pcm_s32le " + shell_quote(raw));
  ASSERT_EQ(decode.status, 0) << decode.output;
  const auto bytes = read_bytes(raw);
  ASSERT_EQ(bytes.size(), 3u * 800'000 * 4);
  // Checks every 997th frame of each channel. ffmpeg's raw output is interleaved, so sample c of
  // frame f starts at byte (f × 3 + c) × 4.
  for (std::size_t f = 0; f < 800'000; f += 997) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The shift goes through uint32_t so that negative samples shift without signed overflow;
      // e.g. −1 becomes 0xFFFFFF00, read back as −256.
      EXPECT_EQ(static_cast<std::int32_t>(le32(bytes, (f * 3 + c) * 4)),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(channels[c][f]) << 8));
    }
  }
}

// The file written piece by piece holds the bytes of the one-call writer, for
// pieces that split the 4 MiB buffer anywhere; a wrong use is refused.
TEST(WavWriter, PiecewiseAppendGivesTheBytesOfOneCall) {
  ScratchFolder dir;
  const std::uint64_t frames = 700'001;  // several buffer fills at 32 bit stereo
  Channels channels(2, std::vector<std::int32_t>(frames));
  // Products are formed in 64 bits and cut to 32 bits by the cast, so both channels hold wide,
  // irregular values.
  for (std::uint64_t f = 0; f < frames; ++f) {
    channels[0][f] = static_cast<std::int32_t>(f * 2'654'435'761u);
    channels[1][f] = -static_cast<std::int32_t>(f * 40'503u);
  }
  for (std::uint32_t bits : {24u, 32u}) {
    write_wav(dir / "whole.wav", 352'800, bits, channels);
    // Pieces of 1 000 and 65 536 frames leave a short last piece (700 001 = 10 × 65 536 + 44 641).
    // One piece of all frames covers the single-append case.
    for (std::uint64_t piece : {std::uint64_t{1'000}, std::uint64_t{65'536}, frames}) {
      // Each piece size gets a fresh writer that overwrites pieces.wav; the total frame count is
      // given at construction.
      WavWriter writer(dir / "pieces.wav", 352'800, bits, 2, frames);
      for (std::uint64_t first = 0; first < frames; first += piece) {
        const std::int32_t* sources[] = {channels[0].data() + first, channels[1].data() + first};
        // std::min trims the last piece to the frames that remain; each source pointer starts at
        // the piece's first frame in its channel.
        writer.append(sources, std::min(piece, frames - first));
      }
      EXPECT_EQ(writer.frames_written(), frames);
      writer.finish();
      EXPECT_EQ(read_bytes(dir / "pieces.wav"), read_bytes(dir / "whole.wav"))
          << bits << " bit, pieces of " << piece;
    }
  }

  // Announces 2 mono frames. Each misuse below must be refused with its own message. The later
  // one-frame append can succeed only if the refused calls added no frames, and it leaves finish
  // one frame short.
  WavWriter short_of_frames(dir / "short.wav", 48'000, 24, 1, 2);
  const std::int32_t one[] = {5};
  const std::int32_t* mono[] = {one};
  const std::int32_t* stereo[] = {one, one};
  EXPECT_EQ(test::assertion_text([&] { short_of_frames.append(stereo, 1); }),
            "WAV frames appended with a wrong channel count");
  EXPECT_EQ(test::assertion_text([&] { short_of_frames.append(mono, 3); }),
            "more WAV frames appended than announced");
  short_of_frames.append(mono, 1);
  EXPECT_EQ(test::assertion_text([&] { short_of_frames.finish(); }),
            "WAV file finished before all announced frames came");
}

TEST(WavWriter, RefusalsCreateNoFile) {
  ScratchFolder dir;
  const auto path = dir / "refused.wav";
  struct Case {
    std::uint32_t bits;
    Channels channels;
    std::string message;
  };
  // 20 000 channels × 4 bytes make an 80 000-byte block align, more than the 16-bit field read at
  // offset 32 can hold. Channels(20'000) holds only empty channels, so no length mismatch is
  // reported first.
  const std::vector<Case> cases = {
      {16, {{1, 2}}, "WAV output supports 24 or 32 bit"},
      {20, {{1, 2}}, "WAV output supports 24 or 32 bit"},
      {24, {{1, 2, 3}, {1, 2}}, "channel 1 holds 2 samples, channel 0 holds 3"},
      {32, Channels(20'000), "WAV cannot describe 20000 channels of 32 bit at 48000 Hz"},
  };
  for (const Case& c : cases) {
    try {
      write_wav(path, 48'000, c.bits, c.channels);
      // Reached only when nothing was thrown; the streamed message names the failing case.
      ADD_FAILURE() << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), c.message);
    }
    // Checked after either outcome: a refusal must leave no file at the target path.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(WavWriter, SystemErrorsNameTheFileAndCarryTheSystemText) {
  ScratchFolder dir;
  try {
    // The parent folder does not exist, so opening fails; the message joins the path with the
    // system's text for that error.
    write_wav(dir / "missing" / "x.wav", 48'000, 24, Channels{{1}});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(), "cannot write " + (dir / "missing" / "x.wav").string() +
                                  ": No such file or directory");
  }
  // A full device fails on write or at the checked close, never silently.
  if (std::filesystem::exists("/dev/full")) {
    try {
      write_wav("/dev/full", 48'000, 24, Channels{{1, 2, 3}});
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), "cannot write /dev/full: No space left on device");
    }
  }
}

TEST(WavWriter, PartFileNameReplacesTheExtension) {
  // Only the file name's last extension is replaced. A dot in a folder name is left alone, and a
  // name without an extension just gains ".part". A name already ending in ".part" would map to
  // itself and is refused as an internal error.
  EXPECT_EQ(part_file_path("/a/b/track.wav"), "/a/b/track.part");
  EXPECT_EQ(part_file_path("/a/b.c/track"), "/a/b.c/track.part");
  EXPECT_EQ(part_file_path("x.y.flac"), "x.y.part");
  EXPECT_THROW(part_file_path("/a/track.part"), base::InternalError);
}

}  // namespace
}  // namespace tessarine::io
