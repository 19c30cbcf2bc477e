#include "io/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/ffmpeg_util.h"
#include "io/flac_format.h"
#include "io/tags.h"
#include "io/utf8.h"

namespace tessarine::io {

namespace {

constexpr int kReadBufferBytes = 65536;

constexpr const char* kUnsupportedCodec =
    "unsupported codec (only lossless: FLAC, WAV, AIFF, Apple Lossless; no AAC)";

// --- I/O callbacks over the source file. They never throw. ---

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* cursor = static_cast<SourceCursor*>(opaque);
  const std::int64_t n = cursor->read(buffer, static_cast<std::size_t>(size));
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<SourceCursor*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(cursor->file().size());
  const std::optional<SourceCursor::Origin> origin = SourceCursor::origin_of(whence);
  if (!origin || !cursor->seek(offset, *origin)) return AVERROR(EINVAL);
  return static_cast<std::int64_t>(cursor->position());
}

// Nested resources (playlists, references to other files) are never opened.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct AvioDeleter {
  void operator()(AVIOContext* context) const noexcept {
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};

struct FormatDeleter {
  void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};

struct CodecDeleter {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};

struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};

struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

// The extension hint: the text after the last '.' of the last path
// component, unless the name is "..", has no '.', or its only '.' leads.
std::optional<std::string> extension_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const std::size_t last = name.rfind('.');
  if (last == std::string::npos) return std::nullopt;
  if (last == 0) return std::nullopt;  // only '.' is the first character
  std::string hint = name.substr(last + 1);
  if (!is_valid_utf8(hint)) return std::nullopt;
  return hint;
}

// The name the probe sees: it carries only the extension hint; it is never
// opened (the demuxer reads through our I/O context alone).
std::string probe_name(const std::filesystem::path& path) {
  const std::optional<std::string> hint = extension_hint(path);
  return hint ? "source." + *hint : "source";
}

std::optional<Container> container_of(const char* demuxer_name) {
  const std::string_view name = demuxer_name ? demuxer_name : "";
  if (name == "flac") return Container::Flac;
  if (name == "wav") return Container::Wave;
  if (name == "aiff") return Container::Aiff;
  if (name.starts_with("mov,mp4")) return Container::Mp4;
  return std::nullopt;
}

bool is_float_pcm(AVCodecID id) {
  return id == AV_CODEC_ID_PCM_F32LE || id == AV_CODEC_ID_PCM_F32BE ||
         id == AV_CODEC_ID_PCM_F64LE || id == AV_CODEC_ID_PCM_F64BE;
}

bool is_integer_pcm(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

// Decoders we use: lossless codecs whose output is one of the converted
// sample formats.
bool is_allowed_decoder(AVCodecID id) {
  return id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC || is_integer_pcm(id) || is_float_pcm(id);
}

// FLAC's STREAMINFO block body. The demuxer leaves rate and channels to a
// parser that runs only while packets are read, so they are taken from here.
void read_streaminfo(const AVCodecParameters& par, AudioParams& params) {
  if (par.extradata == nullptr || par.extradata_size < 0 ||
      static_cast<std::size_t>(par.extradata_size) < flac::kStreamInfoFieldBytes) {
    return;
  }
  const flac::StreamInfo info = flac::parse_streaminfo(
      std::span(par.extradata, static_cast<std::size_t>(par.extradata_size)));
  if (info.rate_hz > 0) params.rate_hz = info.rate_hz;
  params.channels = info.channels;
  params.bits = info.bits;
  if (info.total_samples > 0) params.frames = info.total_samples;
}

AudioParams read_params(const AVStream& stream) {
  const AVCodecParameters& par = *stream.codecpar;
  AudioParams params;
  if (par.sample_rate > 0) params.rate_hz = static_cast<std::uint32_t>(par.sample_rate);
  if (par.ch_layout.nb_channels > 0)
    params.channels = static_cast<std::size_t>(par.ch_layout.nb_channels);
  if (par.codec_id == AV_CODEC_ID_FLAC) {
    read_streaminfo(par, params);
    return params;
  }
  if (par.codec_id == AV_CODEC_ID_ALAC && par.extradata != nullptr && par.extradata_size >= 36) {
    // ALAC magic cookie: atom header (12 bytes), then frameLength (4),
    // compatibleVersion (1), bitDepth (1).
    params.bits = par.extradata[17];
  } else if (is_integer_pcm(par.codec_id)) {
    const int coded = av_get_bits_per_sample(par.codec_id);
    const int valid = par.bits_per_raw_sample;
    params.bits = static_cast<std::uint32_t>(valid > 0 && valid <= coded ? valid : coded);
  } else if (!is_float_pcm(par.codec_id) && par.bits_per_raw_sample > 0) {
    params.bits = static_cast<std::uint32_t>(par.bits_per_raw_sample);
  }
  if (params.rate_hz && stream.duration != AV_NOPTS_VALUE && stream.duration > 0 &&
      stream.time_base.num > 0 && stream.time_base.den > 0) {
    const std::int64_t frames = av_rescale_q(stream.duration, stream.time_base,
                                             AVRational{1, static_cast<int>(*params.rate_hz)});
    if (frames > 0) params.frames = static_cast<std::uint64_t>(frames);
  }
  return params;
}

// The default audio track: the first audio stream marked as default, else
// the first audio stream. Cover pictures shown as video streams are skipped.
int default_audio_track(const AVFormatContext& format) {
  int first = -1;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream& stream = *format.streams[i];
    if (stream.codecpar == nullptr || stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if ((stream.disposition & AV_DISPOSITION_DEFAULT) != 0) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

std::optional<SampleFormat> delivered_format(int format) {
  switch (static_cast<AVSampleFormat>(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return SampleFormat::U8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return SampleFormat::S16;
    // 24-bit sources arrive shifted to the top of 32 bits: s / 2^31 equals
    // the 24-bit value / 2^23 exactly.
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return SampleFormat::S32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return SampleFormat::F32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return SampleFormat::F64;
    default:
      return std::nullopt;
  }
}

template <class T, class Convert>
void convert_each(const void* data, std::size_t stride, std::span<double> out, Convert convert) {
  const T* in = static_cast<const T*>(data);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = convert(in[k * stride]);
}

std::uint64_t le_value(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The frame count that a WAVE file's header states: the "data" chunk's size
// (for RF64 and BW64 the size in the "ds64" chunk) divided by the block align
// of the "fmt " chunk. Nothing for a size field of 0 or 0xFFFFFFFF without a
// "ds64" chunk (a file written as a stream, whose length nobody stated) or a
// header that cannot be walked. FFmpeg does not tell: when the chunk claims
// more than the file holds, it estimates the length from the file's size.
std::optional<std::uint64_t> wave_header_frames(const SourceFile& file) {
  std::uint8_t head[12];
  if (file.read_at(0, head, sizeof head) != static_cast<std::int64_t>(sizeof head)) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> ds64_data_bytes;
  std::optional<std::uint64_t> block_align;
  std::uint64_t position = 12;
  // A walk of this many chunks without a "data" chunk is no header to trust.
  for (int chunk = 0; chunk < 64 && position + 8 <= file.size(); ++chunk) {
    std::uint8_t header[8];
    if (file.read_at(position, header, sizeof header) != 8) return std::nullopt;
    const std::string_view id(reinterpret_cast<const char*>(header), 4);
    const std::uint64_t size = le_value(header + 4, 4);
    std::uint8_t body[16];
    if (id == "ds64" && file.read_at(position + 8, body, 16) == 16) {
      ds64_data_bytes = le_value(body + 8, 8);
    } else if (id == "fmt " && file.read_at(position + 8, body, 14) == 14) {
      block_align = le_value(body + 12, 2);
    } else if (id == "data") {
      std::uint64_t bytes = size;
      if (size == 0xFFFFFFFF && ds64_data_bytes) bytes = *ds64_data_bytes;
      if (bytes == 0 || bytes == 0xFFFFFFFF || !block_align || *block_align == 0) {
        return std::nullopt;
      }
      return bytes / *block_align;
    }
    position += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Turns a decoder error into the error of this layer. Damaged data can also
// look like a feature the decoder lacks (the ALAC decoder answers some broken
// frames so): for a lossless stream that is damage all the same.
[[noreturn]] void throw_decode_error(int code) {
  if (code == AVERROR_INVALIDDATA || code == AVERROR_PATCHWELCOME) {
    std::string detail = last_library_message();
    if (detail.empty()) {
      detail = code == AVERROR_INVALIDDATA
                   ? av_error_text(code)
                   : "a frame the decoder cannot read (damaged, or a feature it lacks)";
    }
    throw base::Error(fmt::format("corrupt audio data: {}", detail));
  }
  throw base::Error(library_error_text(code));
}

}  // namespace

struct OpenedSource::Demuxer {
  explicit Demuxer(SourceFile source) : file(std::move(source)), cursor(file) {}
  // Members are destroyed in reverse order: the format context is closed
  // before the I/O context it reads through, which goes before the file.
  SourceFile file;
  SourceCursor cursor;
  std::unique_ptr<AVIOContext, AvioDeleter> io;
  std::unique_ptr<AVFormatContext, FormatDeleter> format;
};

OpenedSource::OpenedSource() = default;
OpenedSource::OpenedSource(OpenedSource&&) noexcept = default;
OpenedSource& OpenedSource::operator=(OpenedSource&&) noexcept = default;
OpenedSource::~OpenedSource() = default;

const SourceFile& OpenedSource::file() const { return demuxer_->file; }

OpenedSource open_audio_source(const std::filesystem::path& path) {
  install_library_log();
  OpenedSource source;
  source.path_ = path;
  source.demuxer_ = std::make_unique<OpenedSource::Demuxer>(SourceFile::open(path));
  OpenedSource::Demuxer& demuxer = *source.demuxer_;

  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* io =
      avio_alloc_context(buffer, kReadBufferBytes, 0, &demuxer.cursor, read_packet, nullptr, seek);
  if (io == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  demuxer.io.reset(io);

  const auto unsupported = [&](std::string cause) {
    return base::Error(std::move(cause))
        .add_context(fmt::format("unsupported format: {}", utf8_lossy(path.native())));
  };

  const std::string name = probe_name(path);
  clear_library_message();
  const AVInputFormat* input_format = nullptr;
  // Its first round looks at kFirstProbeBytes bytes (first_probe_container).
  int ret = av_probe_input_buffer2(io, &input_format, name.c_str(), nullptr, 0, 0);
  if (ret < 0) throw unsupported(library_error_text(ret));
  // A score this low means only the extension matched, not the content.
  if (ret < AVPROBE_SCORE_RETRY) throw unsupported("content not recognised as an audio container");
  const std::optional<Container> container = container_of(input_format->name);
  if (!container) {
    throw unsupported(
        fmt::format("{} is not a FLAC, WAVE, AIFF or MP4 container",
                    input_format->long_name ? input_format->long_name : input_format->name));
  }
  source.container_ = *container;

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) throw std::bad_alloc();
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuse_nested_open;
  format->format_whitelist = av_strdup("flac,wav,aiff,mov");
  clear_library_message();
  ret = avformat_open_input(&format, name.c_str(), input_format, nullptr);
  if (ret < 0) throw unsupported(library_error_text(ret));  // the context is freed already
  demuxer.format.reset(format);

  const int track = default_audio_track(*format);
  if (track < 0) throw base::Error("no audio track");
  const AVStream& stream = *format->streams[track];
  // FFmpeg always attaches codec parameters to a stream; an audio codec it
  // does not know is refused later, when a decoder is asked for, so its
  // header facts stay readable.
  if (stream.codecpar == nullptr) throw base::Error("missing audio codec parameters");
  source.track_ = track;
  source.params_ = read_params(stream);
  if (source.container_ == Container::Wave) {
    source.params_.frames = wave_header_frames(demuxer.file);
  }
  return source;
}

std::optional<Container> first_probe_container(std::span<const std::uint8_t> head,
                                               const std::filesystem::path& path) {
  head = head.first(std::min(head.size(), kFirstProbeBytes));
  install_library_log();
  // The prober may look at up to AVPROBE_PADDING_SIZE zero bytes past the data.
  std::vector<std::uint8_t> bytes(head.size() + AVPROBE_PADDING_SIZE, 0);
  std::copy(head.begin(), head.end(), bytes.begin());
  const std::string name = probe_name(path);
  AVProbeData probe{};
  probe.filename = name.c_str();
  probe.buf = bytes.data();
  probe.buf_size = static_cast<int>(head.size());
  // As av_probe_input_buffer2 asks in every round before the last: a format
  // only when its score beats AVPROBE_SCORE_RETRY.
  int score = AVPROBE_SCORE_RETRY;
  const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
  if (format == nullptr) return std::nullopt;
  return container_of(format->name);
}

void convert_samples(SampleFormat format, const void* data, std::size_t stride,
                     std::span<double> out) {
  constexpr double k2p7 = 128.0;
  constexpr double k2p15 = 32768.0;
  constexpr double k2p23 = 8388608.0;
  constexpr double k2p31 = 2147483648.0;
  switch (format) {
    case SampleFormat::U8:
      return convert_each<std::uint8_t>(data, stride, out,
                                        [](std::uint8_t s) { return s / k2p7 - 1.0; });
    case SampleFormat::U16:
      return convert_each<std::uint16_t>(data, stride, out,
                                         [](std::uint16_t s) { return s / k2p15 - 1.0; });
    case SampleFormat::U24:
      return convert_each<std::uint32_t>(
          data, stride, out, [](std::uint32_t s) { return (s & 0xFFFFFFu) / k2p23 - 1.0; });
    case SampleFormat::U32:
      return convert_each<std::uint32_t>(data, stride, out,
                                         [](std::uint32_t s) { return s / k2p31 - 1.0; });
    case SampleFormat::S8:
      return convert_each<std::int8_t>(data, stride, out, [](std::int8_t s) { return s / k2p7; });
    case SampleFormat::S16:
      return convert_each<std::int16_t>(data, stride, out,
                                        [](std::int16_t s) { return s / k2p15; });
    case SampleFormat::S24:
      return convert_each<std::int32_t>(data, stride, out, [](std::int32_t s) {
        return std::clamp(s, -8388608, 8388607) / k2p23;
      });
    case SampleFormat::S32:
      return convert_each<std::int32_t>(data, stride, out,
                                        [](std::int32_t s) { return s / k2p31; });
    case SampleFormat::F32:
      return convert_each<float>(data, stride, out, [](float s) { return static_cast<double>(s); });
    case SampleFormat::F64:
      return convert_each<double>(data, stride, out, [](double s) { return s; });
  }
}

void append_buffer(std::vector<std::vector<double>>& channels,
                   std::span<const std::vector<double>> planes, std::size_t frames) {
  if (channels.empty()) channels.resize(planes.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::size_t end = channels[i].size() + frames;
    if (i < planes.size()) {
      const std::size_t n = std::min(frames, planes[i].size());
      channels[i].insert(channels[i].end(), planes[i].begin(),
                         planes[i].begin() + static_cast<std::ptrdiff_t>(n));
    }
    channels[i].resize(end, 0.0);
  }
}

DecodedAudio decode_audio_file(const std::filesystem::path& path) {
  OpenedSource source = open_audio_source(path);
  if (!source.params().rate_hz) throw base::Error("unknown sample rate");

  AVFormatContext* format = source.demuxer().format.get();
  const AVStream& stream = *format->streams[source.track()];
  const AVCodecID codec_id = stream.codecpar->codec_id;
  if (codec_id == AV_CODEC_ID_NONE) {
    throw base::Error(fmt::format("unknown audio codec (tag 0x{:x})", stream.codecpar->codec_tag))
        .add_context(kUnsupportedCodec);
  }
  if (!is_allowed_decoder(codec_id)) {
    throw base::Error(fmt::format("unsupported audio codec: {}", avcodec_get_name(codec_id)))
        .add_context(kUnsupportedCodec);
  }
  const AVCodec* codec = avcodec_find_decoder(codec_id);
  if (codec == nullptr) {
    throw base::Error(fmt::format("no decoder for audio codec {}", avcodec_get_name(codec_id)))
        .add_context(kUnsupportedCodec);
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  int ret = avcodec_parameters_to_context(decoder.get(), stream.codecpar);
  if (ret < 0) throw base::Error(library_error_text(ret)).add_context(kUnsupportedCodec);
  decoder->thread_count = 1;
  // Without CRC checks and explode a damaged FLAC frame decodes silently to
  // garbage; with them it fails the whole track.
  decoder->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
  decoder->pkt_timebase = stream.time_base;
  clear_library_message();
  ret = avcodec_open2(decoder.get(), codec, nullptr);
  if (ret < 0) throw base::Error(library_error_text(ret)).add_context(kUnsupportedCodec);

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();

  std::vector<std::vector<double>> channels;
  std::vector<std::vector<double>> scratch;  // reused for every buffer

  const auto take_frame = [&] {
    const std::optional<SampleFormat> sample_format = delivered_format(frame->format);
    if (!sample_format) {
      const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
      throw base::Error(fmt::format("unsupported sample format {}", name ? name : "?"));
    }
    const auto planes = static_cast<std::size_t>(std::max(frame->ch_layout.nb_channels, 0));
    const auto frames = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
    const auto sample_bytes = static_cast<std::size_t>(
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)));
    const bool is_float =
        *sample_format == SampleFormat::F32 || *sample_format == SampleFormat::F64;
    scratch.resize(planes);
    for (std::size_t i = 0; i < planes; ++i) {
      scratch[i].resize(frames);
      const void* data =
          planar ? frame->extended_data[i] : frame->extended_data[0] + i * sample_bytes;
      convert_samples(*sample_format, data, planar ? 1 : planes, scratch[i]);
      // A NaN or infinity would spread through the whole-track transform into
      // every output sample.
      if (is_float && !std::all_of(scratch[i].begin(), scratch[i].end(),
                                   [](double v) { return std::isfinite(v); })) {
        throw base::Error(fmt::format("non-finite sample in {}", utf8_lossy(path.native())));
      }
    }
    if (channels.empty()) {
      channels.resize(planes);
      if (const auto& total = source.params().frames) {
        try {
          for (auto& channel : channels) channel.reserve(*total);
        } catch (const std::exception&) {
          // A header claiming an absurd length: grow as the data arrives.
        }
      }
    }
    append_buffer(channels, scratch, frames);
  };

  const auto drain = [&] {
    for (;;) {
      clear_library_message();
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) throw_decode_error(got);
      take_frame();
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    clear_library_message();
    ret = av_read_frame(format, packet.get());
    if (ret == AVERROR_EOF) break;
    if (ret < 0) throw base::Error(library_error_text(ret));
    if (packet->stream_index != source.track()) {
      av_packet_unref(packet.get());
      continue;
    }
    clear_library_message();
    ret = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (ret < 0) throw_decode_error(ret);
    drain();
  }
  clear_library_message();
  ret = avcodec_send_packet(decoder.get(), nullptr);  // flush the decoder
  if (ret < 0 && ret != AVERROR_EOF) throw_decode_error(ret);
  drain();

  if (channels.empty()) throw base::Error("no audio decoded");
  // A file cut short (at a frame boundary, or a data chunk that claims more
  // than the file holds) decodes without an error of the library's.
  if (const std::optional<std::uint64_t>& stated = source.params().frames;
      stated && channels.front().size() != *stated) {
    throw base::Error(
        fmt::format("corrupt audio data: {} sample frames decoded, the header states {}",
                    channels.front().size(), *stated));
  }

  SourceTags tags = collect_source_tags(source, source.track());
  DecodedAudio audio;
  audio.channels = std::move(channels);
  audio.rate_hz = *source.params().rate_hz;
  audio.bits = source.params().bits;
  audio.tags = std::move(tags.tags);
  audio.pictures = std::move(tags.pictures);
  return audio;
}

}  // namespace tessarine::io
