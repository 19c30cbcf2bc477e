// FLAC writer.
//
// libFLAC 1.4 encodes on the calling thread only, so the track is cut into
// chunks of whole 4096-sample blocks and every chunk gets its own encoder on
// the shared pool; a further pool task computes the MD5 of the whole signal
// meanwhile. Each encoder runs at a placeholder rate of 96 kHz (a rate with a
// 4-bit code of its own, so its frame headers carry no rate bytes) and
// numbers its frames from 0; every frame is rewritten as it arrives: global
// frame number, the real rate in the header, new CRC-8 and CRC-16. FLAC
// frames do not depend on each other, so the chunks joined in order form the
// same stream that one encoder would have produced. STREAMINFO, the
// VORBIS_COMMENT block and the PICTURE blocks are built here, not by libFLAC
// (which would put its own vendor text into the comment block).
//
// The pool tasks take the MD5 and then the chunks in order from one counter,
// so the work runs from the start of the track to its end whatever order the
// pool starts the tasks in; with a sample feed each task waits until its
// chunk's samples are final, and the finished chunks go to the file in order
// as soon as all before them are there (the header, whose STREAMINFO needs
// the MD5 and the frame sizes, is written first as a placeholder and again at
// the end). Chunk bytes live in whole-track arrays (huge pages).
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/assert.h"
#include "base/error.h"
#include "base/large_array.h"
#include "base/pool.h"
#include "io/flac_format.h"
#include "io/output_file.h"
#include "io/write.h"
#include "io/write_common.h"

// Exported by libFLAC (stream_encoder.c) but declared only in its internal
// "protected" header: turns off the encoder's own MD5 pass, which a chunk
// encoder cannot use (its MD5 covers only its chunk). The name is libFLAC's;
// cmake/io_library_checks.cmake checks the version and that it links.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                               FLAC__bool value);

namespace tessarine::io {

namespace {

constexpr std::uint32_t kPlaceholderRateHz = 96'000;
// Frames handed to libFLAC per process call (its count argument is 32-bit).
constexpr std::uint64_t kFramesPerCall = std::uint64_t{kFlacBlockSize} * 64;
// Chunks per planned thread: enough that a thread finishing early finds work.
constexpr std::size_t kChunksPerThread = 4;
// With a sample feed: smaller chunks, so the encoders follow the producer
// closely and the last chunk after the producer's end is short.
constexpr std::size_t kFedChunksPerThread = 8;
// Frames the MD5 asks the feed for at a time.
constexpr std::uint64_t kMd5FeedFrames = std::uint64_t{kFlacBlockSize} * 16;

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

struct Md5Deleter {
  void operator()(AVMD5* m) const { av_free(m); }
};

// One chunk's rewritten frames, in a whole-track array that grows only when
// a frame would not fit the reservation (which holds the verbatim size).
struct EncodedChunk {
  base::LargeArray<std::uint8_t> storage;
  std::size_t used = 0;                                                 // bytes
  std::uint32_t min_frame = std::numeric_limits<std::uint32_t>::max();  // bytes
  std::uint32_t max_frame = 0;                                          // bytes
  std::uint64_t frame_count = 0;

  std::span<const std::uint8_t> bytes() const { return {storage.data(), used}; }

  // Room for `bytes` more bytes at `used`.
  std::span<std::uint8_t> room(std::size_t bytes) {
    if (storage.size() - used < bytes) {
      base::LargeArray<std::uint8_t> larger(std::max(2 * storage.size(), used + bytes),
                                            base::kUninitialised);
      std::memcpy(larger.data(), storage.data(), used);
      storage = std::move(larger);
    }
    return storage.span().subspan(used);
  }
};

// Client data of the write callback; no exception leaves the callback, a
// failure is parked here and rethrown after libFLAC returned.
struct ChunkSink {
  EncodedChunk* chunk = nullptr;
  flac::RateCode rate;
  std::uint64_t next_number = 0;
  std::exception_ptr failure;
};

FLAC__StreamEncoderWriteStatus write_frame(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                           size_t bytes, uint32_t samples, uint32_t,
                                           void* client_data) noexcept {
  auto& sink = *static_cast<ChunkSink*>(client_data);
  // Metadata of the chunk's own stream comes with samples == 0; the file's
  // metadata is built separately.
  if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  try {
    EncodedChunk& chunk = *sink.chunk;
    const std::size_t size =
        flac::rewrite_frame(std::span<const std::uint8_t>(buffer, bytes), sink.next_number++,
                            sink.rate, chunk.room(flac::rewritten_frame_bound(bytes)));
    chunk.used += size;
    base::ensure(size < (std::size_t{1} << 24), "FLAC frame beyond 16 MiB");
    const auto size32 = static_cast<std::uint32_t>(size);
    sink.chunk->min_frame = std::min(sink.chunk->min_frame, size32);
    sink.chunk->max_frame = std::max(sink.chunk->max_frame, size32);
    ++sink.chunk->frame_count;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (...) {
    sink.failure = std::current_exception();
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
}

// The fixed encoder settings: 4096-sample blocks; constant, verbatim, fixed
// (orders 0-4) and LPC subframes up to order 10 with 15-bit coefficients and
// a Tukey(0.4) window; every stereo decorrelation tried; residual partition
// orders 0-5 as at libFLAC's level 5. libFLAC picks the Rice parameters
// itself (4-bit parameters up to 14, switching a subframe to the 5-bit
// coding only where 24-bit noise needs larger ones). The window is written as
// 4e-1 because libFLAC parses it with the process locale. Verification and
// libFLAC's own MD5 are off: the MD5 is computed once over the whole signal.
void configure(FLAC__StreamEncoder* e, std::uint32_t channel_count, std::uint32_t bits,
               std::uint64_t frames) {
  FLAC__stream_encoder_set_compression_level(e, 5);
  FLAC__stream_encoder_set_verify(e, false);
  FLAC__stream_encoder_set_streamable_subset(e, false);
  FLAC__stream_encoder_set_channels(e, channel_count);
  FLAC__stream_encoder_set_bits_per_sample(e, bits);
  FLAC__stream_encoder_set_sample_rate(e, kPlaceholderRateHz);
  FLAC__stream_encoder_set_blocksize(e, kFlacBlockSize);
  FLAC__stream_encoder_set_do_mid_side_stereo(e, true);
  FLAC__stream_encoder_set_loose_mid_side_stereo(e, false);
  FLAC__stream_encoder_set_apodization(e, "tukey(4e-1)");
  FLAC__stream_encoder_set_max_lpc_order(e, 10);
  FLAC__stream_encoder_set_qlp_coeff_precision(e, 15);
  FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false);
  FLAC__stream_encoder_set_do_escape_coding(e, false);
  FLAC__stream_encoder_set_do_exhaustive_model_search(e, false);
  FLAC__stream_encoder_set_min_residual_partition_order(e, 0);
  FLAC__stream_encoder_set_max_residual_partition_order(e, 5);
  FLAC__stream_encoder_set_do_md5(e, false);
  FLAC__stream_encoder_set_total_samples_estimate(e, frames);
}

std::string encoder_state_text(const FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

// libFLAC refuses samples outside the bit depth with a bare "client error";
// this finds the first such sample so the message can name it.
void throw_if_out_of_range(std::span<const std::span<const std::int32_t>> channels,
                           std::uint64_t first, std::uint64_t count, std::uint32_t bits) {
  const std::int64_t high = (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t low = -(std::int64_t{1} << (bits - 1));
  for (std::uint64_t f = first; f < first + count; ++f) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const std::int64_t v = channels[c][f];
      if (v < low || v > high) {
        throw base::Error(fmt::format("sample {} of channel {} does not fit {} bit", f, c, bits));
      }
    }
  }
}

struct ChunkPlan {
  std::uint64_t first_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t first_block = 0;
};

EncodedChunk encode_chunk(std::span<const std::span<const std::int32_t>> channels,
                          std::uint32_t bits, const flac::RateCode& rate, const ChunkPlan& plan) {
  Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) throw std::bad_alloc();
  configure(encoder.get(), static_cast<std::uint32_t>(channels.size()), bits, plan.frame_count);

  EncodedChunk chunk;
  // A frame never exceeds its verbatim size (packed samples plus header,
  // subframe headers and CRC); reserving that avoids regrowing a vector of
  // hundreds of megabytes. Untouched reserved pages cost no memory.
  const std::uint64_t blocks = (plan.frame_count + kFlacBlockSize - 1) / kFlacBlockSize;
  chunk.storage = base::LargeArray<std::uint8_t>(
      static_cast<std::size_t>(plan.frame_count * channels.size() * ((bits + 7) / 8) +
                               blocks * (32 + 2 * channels.size())),
      base::kUninitialised);
  ChunkSink sink{&chunk, rate, plan.first_block, nullptr};

  const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
      encoder.get(), write_frame, nullptr, nullptr, nullptr, &sink);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    std::string text = FLAC__StreamEncoderInitStatusString[status];
    if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) {
      text += " (" + encoder_state_text(encoder.get()) + ")";
    }
    throw base::Error(fmt::format("FLAC config: {}", text));
  }

  const auto fail = [&](std::uint64_t first, std::uint64_t count) {
    if (sink.failure) std::rethrow_exception(sink.failure);
    throw_if_out_of_range(channels, first, count, bits);
    throw base::Error(fmt::format("FLAC encoding failed: {}", encoder_state_text(encoder.get())));
  };

  std::vector<const FLAC__int32*> pointers(channels.size());
  for (std::uint64_t done = 0; done < plan.frame_count;) {
    const std::uint64_t n = std::min(kFramesPerCall, plan.frame_count - done);
    const std::uint64_t at = plan.first_frame + done;
    for (std::size_t c = 0; c < channels.size(); ++c) pointers[c] = channels[c].data() + at;
    if (!FLAC__stream_encoder_process(encoder.get(), pointers.data(),
                                      static_cast<std::uint32_t>(n))) {
      fail(plan.first_frame, done + n);
    }
    done += n;
  }
  if (!FLAC__stream_encoder_finish(encoder.get())) fail(plan.first_frame, plan.frame_count);
  if (sink.failure) std::rethrow_exception(sink.failure);
  return chunk;
}

// MD5 of the samples as FLAC defines it: interleaved, each sample as
// (bits + 7) / 8 little-endian bytes of its two's-complement value. One
// serial pass over the whole signal; it packs a block at a time into a
// small buffer that stays in cache. With a feed it asks for the samples as
// it goes. Returns early, with a digest of no use, once `stop` is set (the
// write has failed elsewhere).
std::array<std::uint8_t, 16> signal_md5(std::span<const std::span<const std::int32_t>> channels,
                                        std::uint64_t frames, std::uint32_t bits,
                                        SampleFeed* feed, const std::atomic<bool>& stop) {
  std::unique_ptr<AVMD5, Md5Deleter> md5(av_md5_alloc());
  if (!md5) throw std::bad_alloc();
  av_md5_init(md5.get());
  std::vector<const std::int32_t*> sources;
  for (const auto& channel : channels) sources.push_back(channel.data());
  const std::size_t sample_bytes = (bits + 7) / 8;
  // Four bytes a sample leave room for the packer's slack.
  std::vector<std::uint8_t> buffer(std::size_t{kFlacBlockSize} * 4 *
                                   std::max<std::size_t>(sources.size(), 1));
  std::uint64_t available = feed == nullptr ? frames : 0;
  for (std::uint64_t done = 0; done < frames && !sources.empty();) {
    if (stop.load(std::memory_order_relaxed)) break;
    const std::uint64_t n = std::min<std::uint64_t>(kFlacBlockSize, frames - done);
    if (done + n > available) {
      available = std::min(frames, done + kMd5FeedFrames);
      feed->wait_for(available);
    }
    std::uint8_t* end = nullptr;
    switch (sample_bytes) {
      case 1:
        end = detail::pack_interleaved<1>(sources, done, n, buffer.data());
        break;
      case 2:
        end = detail::pack_interleaved<2>(sources, done, n, buffer.data());
        break;
      default:
        end = detail::pack_interleaved<3>(sources, done, n, buffer.data());
        break;
    }
    av_md5_update(md5.get(), buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    done += n;
  }
  std::array<std::uint8_t, 16> digest{};
  av_md5_final(md5.get(), digest.data());
  return digest;
}

std::vector<ChunkPlan> plan_chunks(std::uint64_t frames, const FlacOptions& options, bool fed) {
  const std::uint64_t blocks = (frames + kFlacBlockSize - 1) / kFlacBlockSize;
  const std::size_t threads = options.threads > 0 ? options.threads : base::usable_processors();
  const std::size_t per_thread = fed ? kFedChunksPerThread : kChunksPerThread;
  std::uint64_t count = options.chunks > 0 ? options.chunks
                        : threads <= 1     ? 1
                                           : threads * per_thread;
  count = std::clamp<std::uint64_t>(count, 1, std::max<std::uint64_t>(blocks, 1));
  std::vector<ChunkPlan> plans;
  plans.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t b0 = blocks * i / count;
    const std::uint64_t b1 = blocks * (i + 1) / count;
    const std::uint64_t f0 = b0 * kFlacBlockSize;
    const std::uint64_t f1 = std::min(b1 * kFlacBlockSize, frames);
    plans.push_back({f0, f1 - f0, b0});
  }
  return plans;
}

// "fLaC", STREAMINFO, VORBIS_COMMENT and the PICTURE blocks that fit.
std::vector<std::uint8_t> stream_header(const flac::StreamInfo& info, const TagList& tags,
                                        std::span<const Picture> pictures,
                                        FlacWriteReport& report) {
  const std::vector<std::uint8_t> comment =
      flac::vorbis_comment_body(kFlacVendor, tags, report.left_out_tags);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (flac::picture_body_bytes(pictures[i]) <= flac::kMaxBlockBytes) {
      kept.push_back(i);
    } else {
      report.left_out_pictures.push_back(i);
    }
  }

  std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
  const auto append = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  const auto body = flac::streaminfo_body(info);
  append(flac::block_header(flac::LastBlock::No, flac::BlockType::StreamInfo, body.size()));
  append(body);
  append(flac::block_header(kept.empty() ? flac::LastBlock::Yes : flac::LastBlock::No,
                            flac::BlockType::VorbisComment, comment.size()));
  append(comment);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::vector<std::uint8_t> picture = flac::picture_body(pictures[kept[k]]);
    append(flac::block_header(k + 1 == kept.size() ? flac::LastBlock::Yes : flac::LastBlock::No,
                              flac::BlockType::Picture, picture.size()));
    append(picture);
  }
  return out;
}


// Puts finished chunks into the file in order, each as soon as every earlier
// one is there, and frees each once written; without a file it only keeps
// them (they are written after the header at the end). One task writes at a
// time; after a failed write nothing more is written (the failure reaches the
// caller through the task that hit it).
class ChunkStream {
 public:
  ChunkStream(OutputFile* file, std::vector<EncodedChunk>& chunks)
      : file_(file), chunks_(chunks), complete_(chunks.size(), false) {}

  void done(std::size_t index) {
    if (file_ == nullptr) return;
    std::unique_lock lock(mutex_);
    complete_[index] = true;
    if (writing_ || broken_) return;  // the task that writes takes this one too
    writing_ = true;
    while (next_ < chunks_.size() && complete_[next_] && !broken_) {
      EncodedChunk& chunk = chunks_[next_++];
      lock.unlock();
      try {
        file_->write(chunk.bytes());
      } catch (...) {
        lock.lock();
        broken_ = true;
        writing_ = false;
        throw;
      }
      chunk.storage.reset();  // the frame sizes stay for STREAMINFO
      lock.lock();
    }
    writing_ = false;
  }

 private:
  OutputFile* file_;
  std::vector<EncodedChunk>& chunks_;
  std::mutex mutex_;
  std::vector<bool> complete_;  // guarded by mutex_
  std::size_t next_ = 0;        // first chunk not written; guarded by mutex_
  bool writing_ = false;        // guarded by mutex_
  bool broken_ = false;         // guarded by mutex_
};

// The signal's MD5 and every chunk, from one counter in track order: number
// 0 is the MD5, number i ≥ 1 chunk i − 1. A task that fails (a chunk that
// cannot be written, a feed that ended short) stops the others at their next
// number, and the MD5, which runs over the whole track, at its next block.
struct EncodeWork {
  std::span<const std::span<const std::int32_t>> channels;
  std::uint32_t bits = 0;
  std::uint64_t frames = 0;
  flac::RateCode rate;
  std::span<const ChunkPlan> plans;
  SampleFeed* feed = nullptr;
  std::vector<EncodedChunk>* chunks = nullptr;
  ChunkStream* stream = nullptr;
  std::array<std::uint8_t, 16> md5{};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};

  void run_task() {
    try {
      for (std::size_t n = next++; n <= plans.size() && !failed.load(); n = next++) {
        if (n == 0) {
          md5 = signal_md5(channels, frames, bits, feed, failed);
          continue;
        }
        const ChunkPlan& plan = plans[n - 1];
        if (feed != nullptr) feed->wait_for(plan.first_frame + plan.frame_count);
        (*chunks)[n - 1] = encode_chunk(channels, bits, rate, plan);
        stream->done(n - 1);
      }
    } catch (...) {
      failed.store(true);
      throw;
    }
  }
};

// STREAMINFO without what only the finished chunks tell (frame sizes, MD5).
flac::StreamInfo plain_info(std::uint32_t rate_hz, std::size_t channel_count, std::uint32_t bits,
                            std::uint64_t frames) {
  flac::StreamInfo info;
  info.min_block = kFlacBlockSize;
  info.max_block = kFlacBlockSize;
  info.rate_hz = rate_hz;
  info.channels = static_cast<std::uint32_t>(channel_count);
  info.bits = bits;
  info.total_samples = frames;
  return info;
}

// STREAMINFO of the finished chunks.
flac::StreamInfo stream_info(flac::StreamInfo info, std::span<const EncodedChunk> chunks,
                             const std::array<std::uint8_t, 16>& md5) {
  std::uint64_t frame_count = 0;
  for (const EncodedChunk& chunk : chunks) {
    if (chunk.frame_count == 0) continue;
    info.min_frame = frame_count == 0 ? chunk.min_frame : std::min(info.min_frame, chunk.min_frame);
    info.max_frame = std::max(info.max_frame, chunk.max_frame);
    frame_count += chunk.frame_count;
  }
  base::ensure(frame_count == (info.total_samples + kFlacBlockSize - 1) / kFlacBlockSize,
               "FLAC encoder produced an unexpected number of frames");
  info.md5 = md5;
  return info;
}

// Encodes all chunks and the MD5: on the calling thread when one thread is
// planned for one chunk, else as pool tasks (one per usable processor at
// most, each taking numbers from the counter).
void encode_all(EncodeWork& work, const FlacOptions& options) {
  const bool one_thread = options.threads == 1 || base::usable_processors() == 1;
  if (one_thread && work.plans.size() == 1) {
    work.run_task();
    return;
  }
  const std::size_t threads = options.threads > 0 ? options.threads : base::usable_processors();
  const std::size_t tasks =
      std::min<std::size_t>(work.plans.size() + 1, std::max<std::size_t>(threads, 2));
  base::for_each_channel(tasks, [&](std::size_t) { work.run_task(); });
}
}  // namespace

void check_flac_channels(std::size_t channel_count) {
  if (channel_count < 1 || channel_count > kFlacMaxChannels) {
    throw base::Error("FLAC output supports 1 to 8 channels");
  }
}

FlacWriteReport write_flac(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
                           std::span<const std::span<const std::int32_t>> channels,
                           const TagList& tags, std::span<const Picture> pictures,
                           const FlacOptions& options, SampleFeed* feed) {
  check_flac_channels(channels.size());
  if (bits > 24) throw base::Error("FLAC output supports at most 24 bit; use WAV for 32 bit");
  if (rate_hz > kFlacMaxRateHz) {
    throw base::Error("FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz");
  }
  if (rate_hz == 0) throw base::Error("FLAC needs a sample rate of at least 1 Hz");
  const std::uint64_t frames = detail::checked_frame_count(channels);
  if (frames >= (std::uint64_t{1} << 36)) {
    throw base::Error("FLAC holds at most 2^36 - 1 samples per channel");
  }

  const std::vector<ChunkPlan> plans = plan_chunks(frames, options, feed != nullptr);
  std::vector<EncodedChunk> chunks(plans.size());
  // With a feed the file is written while the samples are still made: the
  // header as a placeholder first, each chunk as soon as it is in order.
  std::optional<OutputFile> file;
  FlacWriteReport report;
  if (feed != nullptr) {
    file.emplace(target);
    if (!file->seekable()) file.reset();  // a pipe: everything at the end
  }
  const flac::StreamInfo plain = plain_info(rate_hz, channels.size(), bits, frames);
  if (file) file->write(stream_header(plain, tags, pictures, report));
  ChunkStream stream(file ? &*file : nullptr, chunks);
  EncodeWork work{channels, bits, frames, flac::rate_code(rate_hz), plans, feed, &chunks, &stream};
  encode_all(work, options);

  const flac::StreamInfo info = stream_info(plain, chunks, work.md5);
  report = FlacWriteReport{};
  const std::vector<std::uint8_t> header = stream_header(info, tags, pictures, report);
  if (file) {
    file->overwrite(0, header);
  } else {
    file.emplace(target);
    file->write(header);
    for (const EncodedChunk& chunk : chunks) file->write(chunk.bytes());
  }
  file->finish();
  return report;
}

FlacWriteReport write_flac(const OutputTarget& target, std::uint32_t rate_hz, std::uint32_t bits,
                           std::span<const std::vector<std::int32_t>> channels, const TagList& tags,
                           std::span<const Picture> pictures, const FlacOptions& options) {
  std::vector<std::span<const std::int32_t>> spans(channels.begin(), channels.end());
  return write_flac(target, rate_hz, bits, spans, tags, pictures, options, nullptr);
}

}  // namespace tessarine::io
