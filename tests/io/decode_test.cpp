/*
 * Tests audio decoding end to end: sample conversion to doubles in [-1, 1), per-channel
 * accumulation, and decoding of FLAC, WAVE, AIFF and MP4 files, including files built on the fly
 * with flac, ffmpeg and sox. Fixture files come from `source`; scratch files live in a
 * `ScratchFolder`. Errors are checked through `base::Error`'s outermost message, its cause chain
 * and its one-line `short_text`. The error tests follow the order in which opening, format
 * probing, codec checks and decoding can fail.
 */
#include "io/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/error.h"
#include "io/source_files.h"

namespace tessarine::io {
namespace {

using test::run_quietly;
using test::ScratchFolder;
using test::shell_quote;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::source;
using ::testing::StartsWith;

// Outermost message for every refused codec; where the decoding library gives a cause,
// `short_text` appends it after ": ".
constexpr const char* kUnsupportedCodec =
    "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)";

// Returns the error thrown by decoding `path`. If nothing is thrown, it records a non-fatal
// failure and returns a placeholder, so the calling test still runs to its end.
base::Error decode_error(const std::filesystem::path& path) {
  try {
    decode_audio_file(path);
  } catch (const base::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << path;
  return base::Error("none");
}

// --- Conversion rule ---

TEST(ConvertSamples, EdgeValuesOfEveryFormat) {
  // One sample in one format, with the exact double the conversion must produce.
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;  // one sample, little-endian memory image
    double expected;
  };
  // Builds little-endian byte images. Formats narrower than the image read only their low bytes,
  // so le32(0xFF000000) read as U24 gives bytes 00 00 00.
  const auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  const auto le16 = [](std::uint16_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v),
                                     static_cast<std::uint8_t>(v >> 8)};
  };
  // Unsigned formats subtract the midpoint and signed ones divide by 2^(bits-1). For example, U8
  // 255 gives (255 - 128) / 128 = 127/128. EXPECT_EQ compares doubles exactly, so each result must
  // be an exact power-of-two division.
  const std::vector<Case> cases = {
      {SampleFormat::U8, {128}, 0.0},
      {SampleFormat::U8, {0}, -1.0},
      {SampleFormat::U8, {255}, 127.0 / 128.0},
      {SampleFormat::U16, le16(32768), 0.0},
      {SampleFormat::U16, le16(0), -1.0},
      {SampleFormat::U24, le32(0x800000), 0.0},
      {SampleFormat::U24, le32(0xFF000000u), -1.0},  // high byte ignored
      {SampleFormat::U24, le32(0xFFFFFF), 8388607.0 / 8388608.0},
      {SampleFormat::U32, le32(0x80000000u), 0.0},
      {SampleFormat::U32, le32(0), -1.0},
      {SampleFormat::S8, {0x80}, -1.0},
      {SampleFormat::S8, {0x7F}, 127.0 / 128.0},
      {SampleFormat::S16, le16(0x8000), -1.0},
      {SampleFormat::S16, le16(0x7FFF), 32767.0 / 32768.0},
      {SampleFormat::S24, le32(0xFF800000u), -1.0},
      {SampleFormat::S24, le32(0x7FFFFF), 8388607.0 / 8388608.0},
      {SampleFormat::S24, le32(0x01000000), 8388607.0 / 8388608.0},  // clamped
      {SampleFormat::S24, le32(0x80000000u), -1.0},                  // clamped
      {SampleFormat::S32, le32(0x80000000u), -1.0},
      {SampleFormat::S32, le32(0x7FFFFFFF), 2147483647.0 / 2147483648.0},
  };
  for (const Case& c : cases) {
    // Zero-filled and 4-byte aligned, so the converter reads a properly aligned buffer, and bytes
    // past the sample's width are zero.
    std::uint32_t aligned[2] = {};
    std::memcpy(aligned, c.bytes.data(), c.bytes.size());
    // Starts at a value no case expects, so a call that writes nothing fails the check.
    double out = 99.0;
    // A stride of 1 with a one-element output span converts exactly one sample.
    convert_samples(c.format, aligned, 1, std::span<double>(&out, 1));
    EXPECT_EQ(out, c.expected) << "format " << static_cast<int>(c.format);
  }
}

// The stride steps through interleaved input, and the output span's length sets how many samples
// are taken. With stride 2, indices 0, 2 and 4 give 0.25, -0.5 and 1.5, and the odd-indexed values
// are skipped.
TEST(ConvertSamples, FloatsAreWidenedAndCopiedAlongTheStride) {
  const float interleaved_f[] = {0.25f, -7.0f, -0.5f, 9.0f, 1.5f, 3.0f};
  double out[3];
  convert_samples(SampleFormat::F32, interleaved_f, 2, out);
  EXPECT_EQ(out[0], 0.25);
  EXPECT_EQ(out[1], -0.5);
  EXPECT_EQ(out[2], 1.5);
  // 1e-300 survives only because F64 is copied without passing through float, which would
  // underflow it to zero.
  const double interleaved_d[] = {1e-300, 0, 2.5, 0};
  double out_d[2];
  convert_samples(SampleFormat::F64, interleaved_d, 2, out_d);
  EXPECT_EQ(out_d[0], 1e-300);
  EXPECT_EQ(out_d[1], 2.5);
}

// --- Accumulation: all channels stay aligned ---

TEST(AppendBuffer, FirstBufferFixesChannelsAndMissingPlanesGiveSilence) {
  // Starts empty; the first append decides the channel count.
  std::vector<std::vector<double>> channels;
  // The last argument is the frame count of the buffer.
  append_buffer(channels, std::vector<std::vector<double>>{{1, 2}, {3, 4}}, 2);
  // Only the two channels fixed by the first buffer are kept, and the third plane is dropped.
  append_buffer(channels, std::vector<std::vector<double>>{{5}, {6}, {7}},
                1);  // third plane ignored
  // A buffer with fewer planes than channels pads the missing channel with zeros for its 3 frames,
  // so both channels stay 6 long.
  append_buffer(channels, std::vector<std::vector<double>>{{8, 9, 10}},
                3);  // second channel: zeros
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0], (std::vector<double>{1, 2, 5, 8, 9, 10}));
  EXPECT_EQ(channels[1], (std::vector<double>{3, 4, 6, 0, 0, 0}));
}

// --- Decoding the fixtures ---

struct Fixture {
  // File name passed to `source`.
  const char* name;
  std::uint32_t rate_hz;
  // Empty for the float WAVE, which reports no integer bit depth.
  std::optional<std::uint32_t> bits;
  // Expected sample frames per channel, e.g. 2205 at 44100 Hz and 2400 at 48000 Hz.
  std::size_t frames;
};

TEST(DecodeAudioFile, EveryLosslessFixtureDecodes) {
  // The entries named "noextension" and ".flac" have no usual extension, yet must decode like the
  // others.
  const std::vector<Fixture> fixtures = {
      {"tagged16.flac", 44100, 16, 2205},
      {"plain24.flac", 48000, 24, 2400},
      {"UPPER.FLAC", 44100, 16, 2205},
      {"noextension", 48000, 24, 2400},
      {".flac", 48000, 24, 2400},
      {"s16.wav", 44100, 16, 2205},
      {"s24.wav", 44100, 24, 2205},
      {"s32.wav", 44100, 32, 2205},
      {"f32.wav", 44100, std::nullopt, 2205},
      {"rf64.wav", 48000, 24, 2400},
      {"id3_info.wav", 44100, 16, 2205},
      {"tagged.aiff", 44100, 16, 2205},
      {"alac.m4a", 44100, 16, 2205},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const DecodedAudio audio = decode_audio_file(source(f.name));
    EXPECT_EQ(audio.rate_hz, f.rate_hz);
    EXPECT_EQ(audio.bits, f.bits);
    ASSERT_EQ(audio.channels.size(), 2u);
    EXPECT_EQ(audio.channels[0].size(), f.frames);
    EXPECT_EQ(audio.channels[1].size(), f.frames);
    // Largest absolute sample over both channels; the bounds catch both silence and wrong scaling.
    double peak = 0;
    for (const auto& channel : audio.channels) {
      for (double v : channel) peak = std::max(peak, std::abs(v));
    }
    // The fixtures hold two sines at -12 dB each: at most about 0.5.
    EXPECT_GT(peak, 0.2);
    EXPECT_LT(peak, 0.6);
  }
}

// Decoded doubles from every 16-bit container must equal those of s16.wav exactly, which requires
// identical scaling across the demuxers.
TEST(DecodeAudioFile, SixteenBitContainersAgreeSampleForSample) {
  const DecodedAudio reference = decode_audio_file(source("s16.wav"));
  // id3_info.wav shows that tag chunks in a WAVE file do not shift or disturb the audio.
  for (const char* name : {"tagged16.flac", "tagged.aiff", "alac.m4a", "id3_info.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode_audio_file(source(name)).channels, reference.channels);
  }
}

// Random 24-bit integers, encoded by independent tools, decode to exactly
// n / 2^23.
TEST(DecodeAudioFile, LosslessRoundTripOfRandom24BitSamples) {
  ScratchFolder dir;
  constexpr std::size_t kFrames = 3000;
  constexpr std::size_t kChannels = 2;
  // Fixed seed, so every run encodes the same samples.
  std::mt19937 generator(2101);
  std::uniform_int_distribution<std::int32_t> value(-8388608, 8388607);
  std::vector<std::int32_t> samples(kFrames * kChannels);
  for (auto& s : samples) s = value(generator);
  // Forces both 24-bit extremes into the first frame, one in each channel.
  samples[0] = -8388608;
  samples[1] = 8388607;
  std::vector<std::uint8_t> data;
  // Writes the low three bytes of each two's-complement value: -1 becomes FF FF FF and 8388607
  // becomes FF FF 7F.
  for (std::int32_t s : samples) testing::put_le(data, static_cast<std::uint32_t>(s), 3);
  const auto wav = dir / "in.wav";
  testing::write_wav(wav, 1, kChannels, 96000, 24, data);

  // Each entry pairs the output name with the shell command that re-encodes the WAVE into it.
  const std::vector<std::pair<std::string, std::string>> encoders = {
      {"out.flac", "flac -s -f -o " + shell_quote(dir / "out.flac") + " " + shell_quote(wav)},
      {"out.m4a",
       "ffmpeg -nostdin -y -i " + shell_quote(wav) + " -c:a alac " + shell_quote(dir / "out.m4a")},
      {"out.aiff", "sox " + shell_quote(wav) + " " + shell_quote(dir / "out.aiff")},
      {"out.wav", "sox " + shell_quote(wav) + " -e signed-integer " + shell_quote(dir / "out.wav")},
  };
  for (const auto& [name, command] : encoders) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(run_quietly(command)) << command;
    const DecodedAudio audio = decode_audio_file(dir / name);
    EXPECT_EQ(audio.rate_hz, 96000u);
    EXPECT_EQ(audio.bits, 24u);
    ASSERT_EQ(audio.channels.size(), kChannels);
    for (std::size_t c = 0; c < kChannels; ++c) {
      ASSERT_EQ(audio.channels[c].size(), kFrames);
      std::size_t mismatches = 0;
      for (std::size_t k = 0; k < kFrames; ++k) {
        // Samples are interleaved, so frame k of channel c sits at k * kChannels + c. The expected
        // value n / 8388608 is exact in a double.
        if (audio.channels[c][k] != samples[k * kChannels + c] / 8388608.0) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0u) << "channel " << c;
    }
  }
}

TEST(DecodeAudioFile, UnsignedEightBitWav) {
  ScratchFolder dir;
  // 8-bit WAVE data is unsigned. For 64 the result is (64 - 128) / 128 = -0.5.
  testing::write_wav(dir / "u8.wav", 1, 1, 8000, 8, {0, 128, 255, 64});
  const DecodedAudio audio = decode_audio_file(dir / "u8.wav");
  ASSERT_EQ(audio.channels.size(), 1u);
  EXPECT_EQ(audio.channels[0], (std::vector<double>{-1.0, 0.0, 127.0 / 128.0, -0.5}));
  EXPECT_EQ(audio.bits, 8u);
  // AIFF holds 8-bit samples signed; the values must be the same.
  ASSERT_TRUE(run_quietly("sox " + shell_quote(dir / "u8.wav") + " -e signed-integer " +
                          shell_quote(dir / "s8.aiff")));
  // sox stores the same samples signed in AIFF, and both must decode to identical doubles.
  EXPECT_EQ(decode_audio_file(dir / "s8.aiff").channels, audio.channels);
}

TEST(DecodeAudioFile, ThreadsDecodeIndependently) {
  const DecodedAudio reference = decode_audio_file(source("tagged16.flac"));
  // One slot per thread, so no two threads write the same string.
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value, so each thread keeps its own index while the loop goes on.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Each round compares a full decode with the single-threaded reference.
        if (decode_audio_file(source("tagged16.flac")).channels != reference.channels)
          failures[t] = "differs";
        try {
          // The corrupt file must fail in every thread with the same message, so no state from
          // another thread's decode leaks into it.
          decode_audio_file(source("corrupt.flac"));
          failures[t] = "corrupt file decoded";
        } catch (const base::Error& e) {
          if (e.short_text() != "corrupt audio data: CRC error at PTS 0")
            failures[t] = e.short_text();
        }
      }
    });
  }
  // Joined before the checks, so every write to the failures has finished.
  for (auto& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// --- Errors, in the order the steps can fail ---

TEST(DecodeAudioFile, MissingFileNamesThePathAndTheSystemError) {
  const auto path = source("does-not-exist.flac");
  const base::Error e = decode_error(path);
  // The outermost message names the path, and the system error text ends the cause chain.
  EXPECT_EQ(e.outermost(), "cannot open " + path.string());
  EXPECT_EQ(e.chain().back(), std::strerror(ENOENT));
}

TEST(DecodeAudioFile, OnlyRegularFilesAreOpened) {
  ScratchFolder dir;
  const auto fifo = dir / "pipe.flac";
  // A FIFO has no writer here, so opening it with a blocking read would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const base::Error e = decode_error(fifo);  // must not wait for a writer
  EXPECT_EQ(e.short_text(), "cannot open " + fifo.string() + ": not a regular file");
  // A directory is refused with the system's is-a-directory text.
  EXPECT_EQ(decode_error(dir.path()).short_text(),
            "cannot open " + dir.path().string() + ": " + std::strerror(EISDIR));
}

TEST(DecodeAudioFile, UnknownContentIsAnUnsupportedFormat) {
  ScratchFolder dir;
  const auto path = dir / "text.flac";
  // A temporary stream, so the text is flushed and closed before decoding.
  std::ofstream(path) << "this is not audio at all, just a line of text\n";
  const base::Error e = decode_error(path);
  EXPECT_EQ(e.outermost(), "unsupported format: " + path.string());
  // Two entries: the outer message and one cause from probing.
  EXPECT_EQ(e.chain().size(), 2u);
}

TEST(DecodeAudioFile, Mp3IsNotAnAcceptedContainer) {
  const base::Error e = decode_error(source("lossy.mp3"));
  EXPECT_EQ(e.outermost(), "unsupported format: " + source("lossy.mp3").string());
  // The cause lists the four accepted containers.
  EXPECT_THAT(e.chain().back(), HasSubstr("is not a FLAC, WAVE, AIFF or MP4 container"));
}

TEST(DecodeAudioFile, AacIsRefusedWithTheLibrarysCause) {
  const base::Error e = decode_error(source("aac.m4a"));
  // AAC inside MP4 passes the container check and is refused at the codec stage.
  EXPECT_EQ(e.short_text(), std::string(kUnsupportedCodec) + ": unsupported audio codec: aac");
}

TEST(DecodeAudioFile, AdpcmAndUnknownCodecsInWavAreRefused) {
  ScratchFolder dir;
  // The first argument after the path is the WAVE codec tag written into the header; 256 zero
  // bytes stand in as data.
  testing::write_wav(dir / "adpcm.wav", 2, 1, 8000, 4, std::vector<std::uint8_t>(256, 0));
  EXPECT_EQ(decode_error(dir / "adpcm.wav").outermost(), kUnsupportedCodec);
  // The unknown tag is shown in hex in the cause.
  testing::write_wav(dir / "unknown.wav", 0x1234, 1, 8000, 16, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(decode_error(dir / "unknown.wav").short_text(),
            std::string(kUnsupportedCodec) + ": unknown audio codec (tag 0x1234)");
}

TEST(DecodeAudioFile, ZeroSampleRateIsUnknown) {
  ScratchFolder dir;
  const auto path = dir / "zero.flac";
  // A FLAC copy whose header states a sample rate of zero.
  testing::flac_copy_with_zero_rate(path);
  EXPECT_EQ(decode_error(path).short_text(), "unknown sample rate");
  // WAVE's demuxer refuses a zero rate while reading the header already.
  testing::write_wav(dir / "zero.wav", 1, 1, 0, 16, {1, 0, 2, 0});
  // Unlike FLAC, this fails at the format stage, so only the outermost message is checked.
  EXPECT_EQ(decode_error(dir / "zero.wav").outermost(),
            "unsupported format: " + (dir / "zero.wav").string());
}

TEST(DecodeAudioFile, CorruptFlacFrameFailsTheTrack) {
  // A single-entry chain whose text adds detail after the prefix, checked by length.
  const base::Error e = decode_error(source("corrupt.flac"));
  EXPECT_THAT(e.short_text(), StartsWith("corrupt audio data: "));
  EXPECT_EQ(e.chain().size(), 1u);
  EXPECT_GT(e.short_text().size(), std::strlen("corrupt audio data: "));
}

TEST(DecodeAudioFile, DamagedAlacFrameIsCorruptData) {
  // The first ALAC frame's element type (its top three bits) made one that the
  // decoder does not know.
  ScratchFolder dir;
  // A copy of alac.m4a with its first audio payload byte changed.
  const auto path = dir / "damaged.m4a";
  std::vector<std::uint8_t> bytes = test::read_bytes(source("alac.m4a"));
  const std::string text(bytes.begin(), bytes.end());
  // Finds the first "mdat" bytes in the file; the byte four past it is the first payload byte
  // after the box type.
  const std::size_t mdat = text.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // 0xA0 | (b & 0x1F) sets the top three bits to 101 and keeps the lower five.
  bytes[mdat + 4] = static_cast<std::uint8_t>(0xA0 | (bytes[mdat + 4] & 0x1F));
  test::write_bytes(path, bytes);
  const base::Error e = decode_error(path);
  EXPECT_THAT(e.short_text(), StartsWith("corrupt audio data: "));
  // The corrupt-data message must not carry this phrase.
  EXPECT_THAT(e.short_text(), Not(HasSubstr("patches welcome")));
}

TEST(DecodeAudioFile, PathsInMessagesAreShownAsUtf8) {
  ScratchFolder dir;
  // 0xFF and 0xFE cannot appear in UTF-8, so each is shown as U+FFFD.
  const std::string bad_name = "bad\xff\xfe.flac";  // not UTF-8
  const auto missing = dir / bad_name;
  // The same replacement appears whether opening fails or probing fails.
  EXPECT_EQ(decode_error(missing).outermost(),
            "cannot open " + (dir / "bad\uFFFD\uFFFD.flac").string());
  std::ofstream(missing) << "this is not audio at all, just a line of text\n";
  EXPECT_EQ(decode_error(missing).outermost(),
            "unsupported format: " + (dir / "bad\uFFFD\uFFFD.flac").string());
}

TEST(DecodeAudioFile, NonFiniteFloatSamplesAreRefused) {
  ScratchFolder dir;
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // The bad value sits mid-stream at index 2, so the check covers every sample and not only the
    // first.
    const float samples[] = {0.0f, 0.5f, bad, 0.25f};
    std::vector<std::uint8_t> data(sizeof samples);
    std::memcpy(data.data(), samples, sizeof samples);
    const auto path = dir / "bad.wav";
    // Float samples written with codec tag 3; the path is reused, so each round overwrites the
    // file.
    testing::write_wav(path, 3, 1, 44100, 32, data);
    EXPECT_EQ(decode_error(path).short_text(), "non-finite sample in " + path.string());
  }
}

TEST(DecodeAudioFile, ALengthOtherThanTheHeaderStatesIsCorrupt) {
  ScratchFolder dir;
  // plain24.flac holds 2400 frames; its STREAMINFO is made to claim more
  // (a file cut at a frame boundary) or fewer.
  for (const std::uint64_t claimed : {48'000u, 1'000u}) {
    const auto path = dir / ("claims" + std::to_string(claimed) + ".flac");
    // Patches 5 bytes at offset 21. The low nibble of the first byte is cleared and the next four
    // bytes take the claimed count big-endian, e.g. 48000 becomes 00 00 BB 80.
    testing::patched_flac_copy(path, 21, 5, [&](std::vector<char>& b) {
      b[0] = static_cast<char>(b[0] & 0xF0);
      for (int i = 1; i < 5; ++i) b[i] = static_cast<char>((claimed >> (8 * (4 - i))) & 0xFF);
    });
    EXPECT_EQ(decode_error(path).short_text(),
              "corrupt audio data: 2400 sample frames decoded, the header states " +
                  std::to_string(claimed));
  }
  // A WAVE "data" chunk that claims more than the file holds.
  const std::vector<std::uint8_t> eight_frames(8 * 4, 1);
  testing::write_wav(dir / "long.wav", 1, 2, 44100, 16, eight_frames);
  // Little-endian 4096 bytes at 2 channels × 2 bytes is 1024 frames, while the file holds 32
  // bytes, or 8 frames.
  testing::patched_copy(dir / "long.wav", 40, {0x00, 0x10, 0x00, 0x00});  // 4096 bytes
  EXPECT_EQ(decode_error(dir / "long.wav").short_text(),
            "corrupt audio data: 8 sample frames decoded, the header states 1024");
  // One that claims fewer bytes: what lies beyond the chunk is no audio.
  testing::write_wav(dir / "short.wav", 1, 2, 44100, 16, eight_frames);
  // 16 bytes is 4 frames; the other 16 bytes after the chunk's stated end are not decoded.
  testing::patched_copy(dir / "short.wav", 40, {0x10, 0x00, 0x00, 0x00});  // 16 bytes
  EXPECT_EQ(decode_audio_file(dir / "short.wav").channels[0].size(), 4u);
  // A length nobody stated (written as a stream) is taken as it comes.
  testing::write_wav(dir / "stream.wav", 1, 2, 44100, 16, eight_frames);
  // An all-ones length is taken as unknown, so all 8 frames are read.
  testing::patched_copy(dir / "stream.wav", 40, {0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(decode_audio_file(dir / "stream.wav").channels[0].size(), 8u);
  // An AIFF file cut in its sound data.
  const auto aiff = dir / "cut.aiff";
  // 0.1 s at 44100 Hz is 4410 frames of 4 bytes each.
  ASSERT_TRUE(run_quietly("sox -n -r 44100 -b 16 -c 2 " + shell_quote(aiff.string()) +
                          " synth 0.1 sine 440"));
  // Removing 4000 bytes removes 1000 frames, which leaves the 3410 named in the message.
  std::filesystem::resize_file(aiff, std::filesystem::file_size(aiff) - 4000);
  EXPECT_EQ(decode_error(aiff).short_text(),
            "corrupt audio data: 3410 sample frames decoded, the header states 4410");
}

TEST(DecodeAudioFile, EmptyDataChunkDecodesNothing) {
  ScratchFolder dir;
  testing::write_wav(dir / "empty.wav", 1, 2, 44100, 16, {});
  // A valid header with zero frames is an error, not an empty result.
  EXPECT_EQ(decode_error(dir / "empty.wav").short_text(), "no audio decoded");
}

TEST(DecodeAudioFile, ProtocolLikeNamesAreFiles) {
  ScratchFolder dir;
  // The colon-prefixed name must be opened as an ordinary file in the folder.
  const auto path = dir / "file:tone.flac";
  std::filesystem::copy_file(source("plain24.flac"), path);
  EXPECT_EQ(decode_audio_file(path).rate_hz, 48000u);
}

TEST(OpenAudioSource, ReadsHeaderFactsWithoutDecoding) {
  // corrupt.flac fails when decoded, so reading its header facts here shows that opening does not
  // decode.
  const OpenedSource flac = open_audio_source(source("corrupt.flac"));
  EXPECT_EQ(flac.container(), Container::Flac);
  EXPECT_EQ(flac.params().rate_hz, 44100u);
  EXPECT_EQ(flac.params().channels, 2u);
  EXPECT_EQ(flac.params().frames, 2205u);
  EXPECT_EQ(open_audio_source(source("alac.m4a")).container(), Container::Mp4);
  EXPECT_EQ(open_audio_source(source("rf64.wav")).container(), Container::Wave);
  EXPECT_EQ(open_audio_source(source("tagged.aiff")).container(), Container::Aiff);
}

}  // namespace
}  // namespace tessarine::io
