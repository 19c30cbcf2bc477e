// Decoding of lossless sources (FLAC, WAVE/RF64, AIFF, Apple Lossless in MP4)
// into 64-bit float channels, full scale ±1.0.
//
// `open_audio_source` opens the file once, probes the container (the path is
// never handed to the demuxer as a URL; all reads go through our own 64 KiB
// I/O buffer) and picks the default audio track. `decode_audio_file` decodes
// that track whole on the calling thread and collects its tags and pictures
// (tags.h). Only the FLAC, WAVE, AIFF and MP4 containers and the FLAC, ALAC
// and integer/float PCM decoders are used; everything else is refused.
//
// Failure: base::Error with these English texts (the chain joined by ": "):
//   "cannot open {path}" (cause: the system's error)
//   "unsupported format: {path}" (cause: what the demuxer reported)
//   "no audio track", "missing audio codec parameters", "unknown sample rate"
//   "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)"
//       (cause: "unsupported audio codec: {name}", "unknown audio codec (tag
//       0x{tag})" or the library's error)
//   "corrupt audio data: {detail}" (a CRC mismatch or malformed frame, a
//       decoded length other than the header's: "{n} sample frames decoded,
//       the header states {m}")
//   "non-finite sample in {path}" (a float source holding NaN or infinity)
//   "no audio decoded"
// and the library's own error text for other read and decode failures.
//
// Thread safety: every call owns its file and contexts; calls on different
// threads run independently. FFmpeg's log output is captured, never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io/source_file.h"
#include "io/types.h"

namespace tessarine::io {

// The container the demuxer recognised; it also chooses the tag reader.
enum class Container { Flac, Wave, Aiff, Mp4 };

// What the track's codec parameters state.
struct AudioParams {
  std::optional<std::uint32_t> rate_hz;  // absent when not stated or 0
  std::optional<std::uint32_t> bits;     // integer bit depth; absent for float
  std::size_t channels = 0;              // 0 when there is no channel description
  // Frames per channel, when stated: FLAC's STREAMINFO, the WAVE "data"
  // chunk's size, AIFF's COMM chunk, the MP4 track's duration.
  std::optional<std::uint64_t> frames;
};

// An opened and probed source. Move-only; dropping it closes the file and
// frees every demuxer resource.
class OpenedSource {
 public:
  struct Demuxer;  // the file and FFmpeg's state, defined in decode.cpp

  OpenedSource(OpenedSource&&) noexcept;
  OpenedSource& operator=(OpenedSource&&) noexcept;
  ~OpenedSource();

  const std::filesystem::path& path() const { return path_; }
  const SourceFile& file() const;
  Container container() const { return container_; }
  int track() const { return track_; }  // stream index of the default audio track
  const AudioParams& params() const { return params_; }
  Demuxer& demuxer() { return *demuxer_; }

 private:
  OpenedSource();
  friend OpenedSource open_audio_source(const std::filesystem::path& path);
  std::filesystem::path path_;
  std::unique_ptr<Demuxer> demuxer_;
  Container container_ = Container::Flac;
  int track_ = -1;
  AudioParams params_;
};

// Opens, probes and picks the default audio track. Creates no decoder and
// reads no packets.
OpenedSource open_audio_source(const std::filesystem::path& path);

// How many bytes from the start of a file the first round of
// open_audio_source's probe looks at.
inline constexpr std::size_t kFirstProbeBytes = 2048;

// The container that the first round of open_audio_source's probe
// recognises in `head` (the first kFirstProbeBytes bytes of the file at
// `path`, or all of it when it is shorter) with the same extension hint:
// the same library call on the same bytes, so the answer is the one
// open_audio_source would get, without a demuxer being opened. None when that
// round is not sure (open_audio_source would read further) or recognises a
// container outside the four. Reads nothing itself; thread-safe.
std::optional<Container> first_probe_container(std::span<const std::uint8_t> head,
                                               const std::filesystem::path& path);

// Decodes the whole default audio track; all channels come out equally long.
DecodedAudio decode_audio_file(const std::filesystem::path& path);

// The ten sample layouts of the conversion rule. 24-bit kinds are held in 32
// bits.
enum class SampleFormat { U8, U16, U24, U32, S8, S16, S24, S32, F32, F64 };

// Converts out.size() samples of one channel. `data` points at the channel's
// first sample in memory of the given format; `stride` is the distance
// between consecutive samples of the channel in samples (1 for planar data,
// the channel count for interleaved data). Values:
//   U8 s/128−1, U16 s/32768−1, U24 (s AND 0xFFFFFF)/2^23−1, U32 s/2^31−1,
//   S8 s/128, S16 s/32768, S24 clamp(s, −2^23, 2^23−1)/2^23, S32 s/2^31,
//   F32 widened, F64 copied.
void convert_samples(SampleFormat format, const void* data, std::size_t stride,
                     std::span<double> out);

// Appends one decoded buffer to the track: channel i grows by planes[i]
// (each `frames` samples long). The first buffer fixes the channel count;
// planes beyond it are ignored and channels without a plane in this buffer
// grow by `frames` zeros, so all channels always have the same length.
void append_buffer(std::vector<std::vector<double>>& channels,
                   std::span<const std::vector<double>> planes, std::size_t frames);

}  // namespace tessarine::io
