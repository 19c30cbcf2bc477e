// Writers of high-rate PCM results: WAV/RF64 and FLAC.
//
// Input samples are integers after quantising: one vector of signed 32-bit
// samples per channel, right-justified to the bit depth (a 24-bit sample lies
// in [-8 388 608, 8 388 607]). The length of channel 0 is the frame count;
// every other channel must be exactly as long, which both writers check before
// they create anything. The writers borrow the samples and keep nothing.
//
// Both writers fill their target (io/output_file.h: a path they create or
// truncate, or an open part file) and complete it there: open → write →
// finish (flush, sync, checked close). The conversion engine passes its part
// file (io/part_file.h) and renames it to the result only after the writer
// returned, so a writer that fails or is stopped never leaves anything under
// the final name.
//
// Errors are `base::Error` values with English texts (see each function).
// The writers never print. Both functions are safe to call concurrently for
// different files; `write_flac` runs its encoders on the shared pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "io/output_file.h"
#include "io/sample_feed.h"
#include "io/types.h"

namespace tessarine::io {

// The output path with its extension replaced by "part" (".part" appended
// when it has none): where a result is written before its final rename.
// A result path that already ends in ".part" is an internal error.
std::filesystem::path part_file_path(const std::filesystem::path& output);

// ---------------------------------------------------------------------------
// WAV and RF64

// The header layout chosen for a given amount of sample data.
enum class WavForm { Riff, Rf64 };

// Refuses, with the texts of `write_wav`, a bit depth other than 24 or 32
// and a layout whose block align or byte rate overflow their header fields;
// callers check before any work that the writer would refuse at the end.
void check_wav_layout(std::uint32_t rate_hz, std::uint32_t bits, std::uint64_t channel_count);

// RIFF while data_bytes + 60 fits the RIFF size field with the margin WAVE
// readers expect (<= 0xFFFFFFBF), RF64 beyond.
WavForm wav_form(std::uint64_t data_bytes);

// The complete header that precedes the samples: 68 bytes (RIFF) or 104 bytes
// (RF64 with its ds64 chunk), WAVE_FORMAT_EXTENSIBLE format chunk with the PCM
// sub-format. `bits` is 24 or 32; the caller has checked the channel count with
// `write_wav`'s rules (the builder asserts them).
std::vector<std::uint8_t> wav_header(std::uint32_t rate_hz, std::uint32_t bits,
                                     std::uint32_t channel_count, std::uint64_t frames);

// Writes `channels` as a 24- or 32-bit WAVE file (RF64 when larger than the
// RIFF form can describe) through a 4 MiB buffer. Samples are written as their
// low 3 or all 4 bytes, little-endian, without clamping. No tags, no pictures.
// Errors, all before the file is created unless said:
//   "WAV output supports 24 or 32 bit"
//   "channel {} holds {} samples, channel 0 holds {}"
//   "WAV cannot describe {} channels of {} bit at {} Hz" (block align or byte
//     rate would overflow their header fields)
//   "cannot write {path}" around the operating system's text when creating,
//     writing or closing fails (the partly written file stays).
void write_wav(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
               std::span<const std::vector<std::int32_t>> channels);

// The same file written piece by piece, for a producer that finishes frames
// over time: the constructor checks like `write_wav`, creates the file and
// writes the header for the announced frame count; `append` adds the next
// frames in order; `finish` checks that exactly the announced frames came and
// completes the file (flush, sync, checked close). Appending the whole track
// at once, or in any pieces, gives the bytes of `write_wav`. A writer
// destroyed without `finish` closes quietly and leaves the file as far as it
// was written. Not thread-safe; one writer per file.
class WavWriter {
 public:
  // Errors as `write_wav` ("WAV output supports 24 or 32 bit", "WAV cannot
  // describe …", "cannot write {path}" when creating fails).
  WavWriter(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
            std::uint32_t channel_count, std::uint64_t frames);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends the next `count` frames: `sources` holds one pointer per channel
  // to that channel's first sample of these frames. More frames than
  // announced, or a wrong channel count, is an internal error.
  void append(std::span<const std::int32_t* const> sources, std::uint64_t count);

  // Frames appended so far.
  std::uint64_t frames_written() const { return written_; }

  // Completes the file; an internal error when not all frames were appended.
  void finish();

 private:
  struct Output;
  std::unique_ptr<Output> out_;
  std::uint32_t bits_;
  std::uint32_t channel_count_;
  std::uint64_t frames_;
  std::uint64_t written_ = 0;
};

// ---------------------------------------------------------------------------
// FLAC

// How `write_flac` spreads its work. The defaults use the whole shared pool.
struct FlacOptions {
  // Threads the writer plans for: 0 = every usable processor. With 1 the
  // stream is encoded by one encoder on the calling thread; with more, the
  // track is cut into chunks of whole 4096-sample blocks encoded in parallel
  // by at most that many pool tasks (the pool itself is not narrowed; limit it
  // with tbb::global_control to measure fewer threads).
  std::size_t threads = 0;
  // Chunk count override for tests: 0 = automatic (4 per planned thread, 8
  // with a sample feed).
  std::size_t chunks = 0;
};

// What `write_flac` had to leave out: indices into the `tags` and `pictures`
// arguments, ascending. A PICTURE block and the VORBIS_COMMENT block each hold
// at most 16 MiB − 1 bytes; a picture that does not fit, or a tag that would
// overfill the comment block, is left out instead of corrupting the file. The
// caller decides how to tell the user.
struct FlacWriteReport {
  std::vector<std::size_t> left_out_tags;
  std::vector<std::size_t> left_out_pictures;
};

// Channels a FLAC stream holds at most.
inline constexpr std::size_t kFlacMaxChannels = 8;

// Throws "FLAC output supports 1 to 8 channels" for any other count; the
// engine checks before any work, `write_flac` again.
void check_flac_channels(std::size_t channel_count);

// The largest rate a FLAC frame header can carry (65 535 × 10 Hz).
inline constexpr std::uint32_t kFlacMaxRateHz = 655'350;
// Samples per channel in every frame but the last.
inline constexpr std::uint32_t kFlacBlockSize = 4096;
// Vendor text of the VORBIS_COMMENT block.
inline constexpr std::string_view kFlacVendor = "tessarine 0.1.0";

// Writes `channels` (bits 4..24, 1..8 channels, rate 1..655 350 Hz) as a FLAC
// file with one VORBIS_COMMENT block (all tags in order, vendor
// "tessarine 0.1.0") and one PICTURE block per picture. The frames are encoded
// by libFLAC at a placeholder rate and rewritten to carry the real rate
// (rate ÷ 10 in each frame header when the rate is a multiple of 10, else the
// STREAMINFO rate), with renumbered frames and recomputed CRCs; STREAMINFO
// carries the MD5 of the samples. The whole file is built in memory and
// written at the end, so no file is created when encoding fails.
// Errors:
//   "FLAC output supports 1 to 8 channels"
//   "FLAC output supports at most 24 bit; use WAV for 32 bit"
//   "FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz"
//   "FLAC needs a sample rate of at least 1 Hz"
//   "FLAC holds at most 2^36 - 1 samples per channel"
//   "channel {} holds {} samples, channel 0 holds {}"
//   "sample {} of channel {} does not fit {} bit"
//   "FLAC config: {}" / "FLAC encoding failed: {}" with libFLAC's text
//   "cannot write {}" (path) with the operating system's text as its cause.
FlacWriteReport write_flac(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
                           std::span<const std::vector<std::int32_t>> channels, const TagList& tags,
                           std::span<const Picture> pictures, const FlacOptions& options = {});

// The same from borrowed sample arrays. With a `feed` the samples are still
// being made: the writer asks the feed before it reads frames, encodes the
// chunks in track order as they become final, and writes each to the target
// as soon as all before it are there (the header first as a placeholder,
// then again, complete, at the end), so that encoding and writing overlap
// the producer. Then a file exists from the start (the engine passes a part
// file, which removes itself on failure); a target without a file position
// gets everything at the end. The feed's exception passes through unchanged.
FlacWriteReport write_flac(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
                           std::span<const std::span<const std::int32_t>> channels,
                           const TagList& tags, std::span<const Picture> pictures,
                           const FlacOptions& options, SampleFeed* feed);

}  // namespace tessarine::io
