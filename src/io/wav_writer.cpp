// WAV and RF64 writer. Layout (little-endian throughout):
//   RIFF: "RIFF" size "WAVE" fmt(48) "data" D samples            (68-byte header)
//   RF64: "RF64" FFFFFFFF "WAVE" ds64(36) fmt(48) "data" FFFFFFFF (104-byte header)
// The format chunk is WAVE_FORMAT_EXTENSIBLE with the PCM sub-format GUID.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/assert.h"
#include "base/error.h"
#include "io/output_file.h"
#include "io/write.h"
#include "io/write_common.h"

namespace tessarine::io {

namespace {

// RIFF sizes up to this value leave room for the chunks that WAVE readers and
// editors append; beyond it the RF64 form is used.
constexpr std::uint64_t kRiffSizeLimit = 0xFFFFFFBF;
// 12 bytes of "RIFF" size "WAVE", 48 of format chunk and 8 of data chunk header.
constexpr std::uint64_t kRiffHeaderBytes = 68;
// RIFF's 68 bytes plus the 36-byte ds64 chunk (8 header, 28 body).
constexpr std::uint64_t kRf64HeaderBytes = 104;

// Written unchanged as the last 16 bytes of the format chunk by `format_chunk`.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Collects header bytes in order; the numeric appenders keep only the low 2, 4 or 8 bytes of their
// argument, so callers must have range-checked it.
class HeaderBytes {
 public:
  // Takes a four-letter literal (five chars with its terminator) and copies only the four letters.
  void text(const char (&t)[5]) { bytes_.insert(bytes_.end(), t, t + 4); }
  void u16(std::uint32_t v) { little(v, 2); }
  void u32(std::uint64_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void little(std::uint64_t v, int n) { detail::put_le(bytes_, v, n); }
  std::vector<std::uint8_t> bytes_;
};

// Bytes per sample frame, e.g. 2 channels of 24 bit give 6; the cast truncates, so callers check
// the 16-bit limit first.
std::uint32_t block_align(std::uint32_t bits, std::uint64_t channel_count) {
  return static_cast<std::uint32_t>(channel_count * (bits / 8));
}

// Block align must fit 16 bits and the byte rate 32 bits; a header whose
// fields wrapped around would describe a different stream than the data.
void check_describable(std::uint32_t rate_hz, std::uint32_t bits, std::uint64_t channel_count) {
  if (bits != 24 && bits != 32) throw base::Error("WAV output supports 24 or 32 bit");
  const std::uint64_t align = channel_count * (bits / 8);
  // Example at 32 bit and 768 000 Hz: the byte rate fits for up to 1398 channels (1398 × 3 072 000
  // ≤ 0xFFFFFFFF), while block align alone would allow 16 383.
  if (align > 0xFFFF || std::uint64_t{rate_hz} * align > 0xFFFFFFFF) {
    throw base::Error(fmt::format("WAV cannot describe {} channels of {} bit at {} Hz",
                                  channel_count, bits, rate_hz));
  }
}

// Emits 48 bytes: the 8-byte chunk header and a 40-byte body, which is the 16 basic bytes, the
// extension size and 22 extension bytes.
void format_chunk(HeaderBytes& h, std::uint32_t rate_hz, std::uint32_t bits,
                  std::uint32_t channel_count) {
  const std::uint32_t align = block_align(bits, channel_count);
  h.text("fmt ");
  h.u32(40);
  h.u16(0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
  h.u16(channel_count);
  h.u32(rate_hz);
  h.u32(std::uint64_t{rate_hz} * align);
  h.u16(align);
  h.u16(bits / 8 * 8);  // container bits
  h.u16(22);            // extension size
  h.u16(bits);          // valid bits
  // Channel mask: mono maps to front centre, stereo to front left and right; other counts get 0,
  // no speaker assignment.
  h.u32(channel_count == 1 ? 0x4u : channel_count == 2 ? 0x3u : 0u);
  h.raw(kPcmSubFormat);
}

template <std::size_t Bytes>
void pack_samples(BufferedOutput& out, std::span<const std::int32_t* const> sources,
                  std::uint64_t frames) {
  const std::size_t frame_bytes = Bytes * sources.size();
  // No channels gives no bytes per frame; returning here keeps the division below from dividing by
  // zero.
  if (frame_bytes == 0) return;
  // Each fill leaves room for the packer's slack within the buffer.
  const std::size_t frames_per_fill =
      (BufferedOutput::kBufferBytes - detail::kPackSlackBytes) / frame_bytes;
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t n = std::min<std::uint64_t>(frames_per_fill, frames - done);
    const std::size_t bytes = static_cast<std::size_t>(n) * frame_bytes;
    // `pack_interleaved` stores whole 4-byte words, so the last sample may spill up to 3 bytes;
    // only `bytes` are committed, and the next fill overwrites the slack.
    std::uint8_t* p = out.reserve(bytes + detail::kPackSlackBytes);
    detail::pack_interleaved<Bytes>(sources, done, n, p);
    out.commit(bytes);
    done += n;
  }
}

}  // namespace

void check_wav_layout(std::uint32_t rate_hz, std::uint32_t bits, std::uint64_t channel_count) {
  check_describable(rate_hz, bits, channel_count);
}

WavForm wav_form(std::uint64_t data_bytes) {
  // 60 is the RIFF header less the 8 bytes its size field does not count, so RIFF is kept while
  // data_bytes + 60 stays within the limit.
  return data_bytes <= kRiffSizeLimit - 60 ? WavForm::Riff : WavForm::Rf64;
}

std::vector<std::uint8_t> wav_header(std::uint32_t rate_hz, std::uint32_t bits,
                                     std::uint32_t channel_count, std::uint64_t frames) {
  base::ensure(bits == 24 || bits == 32, "WAV header for an unsupported bit depth");
  base::ensure(std::uint64_t{channel_count} * (bits / 8) <= 0xFFFF,
               "WAV header with a block align beyond 16 bits");
  const std::uint64_t data_bytes = frames * block_align(bits, channel_count);
  HeaderBytes h;
  if (wav_form(data_bytes) == WavForm::Riff) {
    h.text("RIFF");
    // The RIFF size counts every byte after the first 8: data plus 60.
    h.u32(data_bytes + kRiffHeaderBytes - 8);
    h.text("WAVE");
    format_chunk(h, rate_hz, bits, channel_count);
    h.text("data");
    h.u32(data_bytes);
  } else {
    h.text("RF64");
    // In RF64 the 32-bit sizes are set to all ones and the real values live in the ds64 chunk.
    h.u32(0xFFFFFFFF);
    h.text("WAVE");
    h.text("ds64");
    // ds64 body: 64-bit RIFF size, data size and frame count, then a 32-bit table length.
    h.u32(28);
    h.u64(data_bytes + kRf64HeaderBytes - 8);
    h.u64(data_bytes);
    h.u64(frames);
    h.u32(0);  // table length
    format_chunk(h, rate_hz, bits, channel_count);
    h.text("data");
    h.u32(0xFFFFFFFF);
  }
  return h.take();
}

// Holds the buffered target; `out_` is non-null from construction until `finish`, and its reset is
// what later calls test.
struct WavWriter::Output {
  explicit Output(const OutputTarget& target) : file(target) {}
  BufferedOutput file;
};

WavWriter::WavWriter(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
                     std::uint32_t channel_count, std::uint64_t frames)
    : bits_(bits), channel_count_(channel_count), frames_(frames) {
  // Checked before the target is opened, so a refused layout creates no file.
  check_describable(rate_hz, bits, channel_count);
  out_ = std::make_unique<Output>(target);
  // The header states the announced frame count up front, which is why `finish` demands exactly
  // that many frames.
  out_->file.append(wav_header(rate_hz, bits, channel_count, frames));
}

WavWriter::~WavWriter() = default;

void WavWriter::append(std::span<const std::int32_t* const> sources, std::uint64_t count) {
  base::ensure(out_ != nullptr, "WAV frames appended after finish");
  base::ensure(sources.size() == channel_count_, "WAV frames appended with a wrong channel count");
  // `written_` never exceeds `frames_`, so this subtraction cannot wrap.
  base::ensure(count <= frames_ - written_, "more WAV frames appended than announced");
  if (bits_ == 24) {
    pack_samples<3>(out_->file, sources, count);
  } else {
    pack_samples<4>(out_->file, sources, count);
  }
  written_ += count;
}

void WavWriter::finish() {
  base::ensure(out_ != nullptr, "WAV file finished twice");
  base::ensure(written_ == frames_, "WAV file finished before all announced frames came");
  out_->file.finish();
  out_.reset();
}

void write_wav(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
               std::span<const std::vector<std::int32_t>> channels) {
  check_wav_layout(rate_hz, bits, channels.size());
  const std::uint64_t frames = detail::checked_frame_count(channels);

  // The cast cannot lose channels: the layout check limits them to 16 383 at 32 bit.
  WavWriter writer(target, rate_hz, bits, static_cast<std::uint32_t>(channels.size()), frames);
  std::vector<const std::int32_t*> sources(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) sources[c] = channels[c].data();
  writer.append(sources, frames);
  writer.finish();
}

}  // namespace tessarine::io
