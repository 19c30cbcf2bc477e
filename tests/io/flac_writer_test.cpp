#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/write.h"
#include "tool_support.h"

namespace tessarine::io {
namespace {

using test::read_bytes;
using test::run;
using test::ScratchFolder;
using test::shell_quote;
using testing::be32;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::test_signal;

using Channels = std::vector<std::vector<std::int32_t>>;

// One frame as `flac --analyze` reports it.
struct AnalysedFrame {
  std::uint64_t offset = 0;  // bytes from the start of the file
  std::uint64_t bytes = 0;
  std::uint32_t block_size = 0;
  std::uint32_t rate_hz = 0;
};

std::vector<AnalysedFrame> analyse(const ScratchFolder& dir,
                                   const std::filesystem::path& flac_file) {
  const auto ana = dir / "analysis.txt";
  const auto result =
      run("flac --analyze -s -f -o " + shell_quote(ana) + " " + shell_quote(flac_file));
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<AnalysedFrame> frames;
  std::istringstream in(test::read_file(ana));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("frame=", 0) != 0) continue;
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    frames.push_back({std::stoull(fields["offset"]), std::stoull(fields["bits"]) / 8,
                      static_cast<std::uint32_t>(std::stoul(fields["blocksize"])),
                      static_cast<std::uint32_t>(std::stoul(fields["sample_rate"]))});
  }
  return frames;
}

std::string metaflac(const std::string& options, const std::filesystem::path& file) {
  const auto result = run("metaflac " + options + " " + shell_quote(file));
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// Warnings count as failures, except for an empty stream, whose total sample
// count 0 reads as "unknown" to the flac tool.
enum class Warnings { Fail, Allow };

void expect_flac_test_passes(const std::filesystem::path& file,
                             Warnings warnings = Warnings::Fail) {
  const auto result =
      run(std::string("flac -t ") + (warnings == Warnings::Fail ? "-w " : "") + shell_quote(file));
  EXPECT_EQ(result.status, 0) << result.output;
}

// Decodes with the flac tool to raw little-endian samples and compares them
// with the input; the MD5 in STREAMINFO must equal md5sum of those bytes.
void expect_decodes_to(const ScratchFolder& dir, const std::filesystem::path& file,
                       const Channels& channels, std::uint32_t bits) {
  const auto raw = dir / "decoded.raw";
  const auto decode = run("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " +
                          shell_quote(raw) + " " + shell_quote(file));
  ASSERT_EQ(decode.status, 0) << decode.output;
  const auto bytes = read_bytes(raw);
  const std::size_t sample_bytes = (bits + 7) / 8;
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  ASSERT_EQ(bytes.size(), frames * channels.size() * sample_bytes);
  std::size_t at = 0;
  std::size_t mismatches = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    for (const auto& channel : channels) {
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < sample_bytes; ++b) v |= std::uint32_t{bytes[at++]} << (8 * b);
      const unsigned shift = 32 - static_cast<unsigned>(sample_bytes * 8);
      const auto value = static_cast<std::int32_t>(v << shift) >> shift;
      if (value != channel[f]) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  const auto sum = run("md5sum " + shell_quote(raw));
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(metaflac("--show-md5sum", file), sum.output.substr(0, 32) + "\n");
}

TEST(FlacWriter, FrameHeadersCarryTheRealRate) {
  // 44.1 kHz has a 4-bit code of its own and is still written as tens of Hz.
  struct Case {
    std::uint32_t rate;
    std::uint8_t code;
    std::vector<std::uint8_t> rate_bytes;
  };
  const std::vector<Case> cases = {{44'100, 14, {0x11, 0x3A}},
                                   {352'800, 14, {0x89, 0xD0}},
                                   {655'350, 14, {0xFF, 0xFF}},
                                   {96'001, 0, {}}};
  ScratchFolder dir;
  const std::size_t frames = 3 * 4096 + 1000;  // last frame short: block-size code 7
  const Channels channels = test_signal(2, frames, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = dir / "rate.flac";
    write_flac(path, c.rate, 24, channels, {}, {}, FlacOptions{.threads = 2, .chunks = 2});
    expect_flac_test_passes(path);
    EXPECT_EQ(metaflac("--show-sample-rate", path), std::to_string(c.rate) + "\n");
    EXPECT_EQ(metaflac("--show-min-blocksize", path), "4096\n");
    EXPECT_EQ(metaflac("--show-max-blocksize", path), "4096\n");
    EXPECT_EQ(metaflac("--show-total-samples", path), std::to_string(frames) + "\n");

    const auto bytes = read_bytes(path);
    const auto analysed = analyse(dir, path);
    ASSERT_EQ(analysed.size(), 4u);
    std::uint64_t smallest = ~0ull, largest = 0;
    for (std::size_t i = 0; i < analysed.size(); ++i) {
      const AnalysedFrame& frame = analysed[i];
      EXPECT_EQ(frame.rate_hz, c.rate);
      const std::uint8_t* h = bytes.data() + frame.offset;
      EXPECT_EQ(h[0], 0xFF);
      EXPECT_EQ(h[1], 0xF8);
      EXPECT_EQ(h[2] & 0x0F, c.code);
      EXPECT_EQ(h[4], i);  // frame number, one byte below 128
      const std::size_t size_bytes = (h[2] >> 4) == 7 ? 2 : (h[2] >> 4) == 6 ? 1 : 0;
      EXPECT_EQ(size_bytes, i == 3 ? 2u : 0u);
      if (i == 3) {
        EXPECT_EQ((h[5] << 8 | h[6]) + 1, 1000);
      }
      for (std::size_t k = 0; k < c.rate_bytes.size(); ++k) {
        EXPECT_EQ(h[5 + size_bytes + k], c.rate_bytes[k]);
      }
      smallest = std::min(smallest, frame.bytes);
      largest = std::max(largest, frame.bytes);
    }
    // STREAMINFO frame sizes (bytes 12..17 of the file) match the frames.
    EXPECT_EQ(bytes[12] << 16 | bytes[13] << 8 | bytes[14], smallest);
    EXPECT_EQ(bytes[15] << 16 | bytes[16] << 8 | bytes[17], largest);
    expect_decodes_to(dir, path, channels, 24);
  }
}

// Offset of the first frame: after "fLaC" and the metadata blocks.
std::size_t first_frame_offset(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 4;
  for (bool last = false; !last;) {
    last = (bytes.at(at) & 0x80) != 0;
    at += 4 + (be32(bytes, at) & 0xFFFFFF);
  }
  return at;
}

// Writes `channels` as raw interleaved little-endian samples of `bits` / 8 bytes.
void write_raw(const std::filesystem::path& path, const Channels& channels, std::uint32_t bits) {
  std::vector<char> raw;
  for (std::size_t f = 0; f < channels[0].size(); ++f) {
    for (const auto& channel : channels) {
      for (std::uint32_t b = 0; b < bits / 8; ++b) {
        raw.push_back(static_cast<char>(channel[f] >> (8 * b)));
      }
    }
  }
  std::ofstream(path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
}

TEST(FlacWriter, ChunkedEncodingGivesTheFramesOfOneFlacToolEncoder) {
  // At 352 800 Hz the flac tool writes the rate as 35 280 tens of Hz, as this
  // writer does, so with the encoder settings of this writer every frame
  // (header, CRCs, subframes) and STREAMINFO must be the same bytes as the
  // tool's single encoder makes, however the writer splits its work.
  struct Case {
    std::size_t channels;
    std::uint32_t bits;
    std::size_t frames;
    std::vector<FlacOptions> options;
  };
  const std::vector<Case> cases = {
      // The engine's case; one- and two-byte frame numbers, a short last block.
      {2,
       24,
       200 * 4096 - 1234,
       {FlacOptions{.threads = 1}, FlacOptions{.threads = 3, .chunks = 7}, FlacOptions{}}},
      // 2 100 blocks: frame numbers of up to three bytes, chunk edges in each range.
      {1, 16, 2100 * 4096 - 17, {FlacOptions{.threads = 4, .chunks = 13}}},
  };
  ScratchFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const Channels channels = test_signal(c.channels, c.frames, c.bits, 11);
    const auto raw = dir / "in.raw";
    write_raw(raw, channels, c.bits);
    const auto reference = dir / "reference.flac";
    const auto encode =
        run("flac -s -f --lax -5 -b 4096 -l 10 -q 15 -A 'tukey(4e-1)' -m -r 0,5 --no-padding "
            "--no-seektable --force-raw-format --endian=little --sign=signed --sample-rate=352800 "
            "--channels=" +
            std::to_string(c.channels) + " --bps=" + std::to_string(c.bits) + " -o " +
            shell_quote(reference) + " " + shell_quote(raw));
    ASSERT_EQ(encode.status, 0) << encode.output;
    const auto expected = read_bytes(reference);
    const std::vector<std::uint8_t> expected_frames(
        expected.begin() + static_cast<std::ptrdiff_t>(first_frame_offset(expected)),
        expected.end());

    for (const FlacOptions& options : c.options) {
      SCOPED_TRACE(options.chunks);
      const auto path = dir / "ours.flac";
      write_flac(path, 352'800, c.bits, channels, {}, {}, options);
      const auto bytes = read_bytes(path);
      const std::vector<std::uint8_t> ours(
          bytes.begin() + static_cast<std::ptrdiff_t>(first_frame_offset(bytes)), bytes.end());
      EXPECT_TRUE(ours == expected_frames);
      // STREAMINFO: block and frame sizes, rate, format, sample count, MD5.
      EXPECT_TRUE(std::equal(bytes.begin() + 8, bytes.begin() + 42, expected.begin() + 8));
      expect_flac_test_passes(path);
    }
  }
}

// A producer that makes the samples while the writer reads them: it copies
// the signal into the writer's arrays piece by piece on a thread of its own
// and publishes how far it got; it can be told to fail at a frame.
class PieceFeed final : public SampleFeed {
 public:
  PieceFeed(const Channels& source, std::uint64_t piece, std::uint64_t fail_at)
      : source_(source), arrays_(source.size(), std::vector<std::int32_t>(frames(source))) {
    producer_ = std::thread([this, piece, fail_at] {
      const std::uint64_t total = frames(source_);
      for (std::uint64_t first = 0; first < total; first += piece) {
        const std::uint64_t end = std::min(total, first + piece);
        if (end > fail_at) break;
        for (std::size_t c = 0; c < source_.size(); ++c) {
          std::copy(source_[c].begin() + static_cast<std::ptrdiff_t>(first),
                    source_[c].begin() + static_cast<std::ptrdiff_t>(end), arrays_[c].begin() +
                                                                         static_cast<std::ptrdiff_t>(first));
        }
        publish(end, false);
      }
      publish(ready_, true);
    });
  }
  ~PieceFeed() override { producer_.join(); }

  std::vector<std::span<const std::int32_t>> channels() const {
    return {arrays_.begin(), arrays_.end()};
  }

  void wait_for(std::uint64_t frames) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ >= frames || ended_; });
    if (ready_ < frames) throw std::runtime_error("producer failed");
  }

 private:
  static std::uint64_t frames(const Channels& c) { return c.empty() ? 0 : c[0].size(); }
  void publish(std::uint64_t ready, bool ended) {
    {
      const std::lock_guard lock(mutex_);
      ready_ = ready;
      ended_ = ended;
    }
    changed_.notify_all();
  }

  const Channels& source_;
  Channels arrays_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t ready_ = 0;  // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_
  std::thread producer_;
};

TEST(FlacWriter, AFedWriteGivesTheBytesOfAWholeWrite) {
  ScratchFolder dir;
  const Channels channels = test_signal(2, 300 * 4096 + 77, 24, 5);
  const Picture cover{"image/png", {1, 2, 3, 4}, 3, 1, 1};
  const TagList tags = {{"TITLE", "Stück"}};
  write_flac(dir / "whole.flac", 352'800, 24, channels, tags, {&cover, 1});
  for (const std::uint64_t piece : {std::uint64_t{1000}, std::uint64_t{100'000}}) {
    PieceFeed feed(channels, piece, ~std::uint64_t{0});
    write_flac(dir / "fed.flac", 352'800, 24, feed.channels(), tags, {&cover, 1},
               FlacOptions{.threads = 3, .chunks = 0}, &feed);
    EXPECT_TRUE(read_bytes(dir / "fed.flac") == read_bytes(dir / "whole.flac")) << piece;
  }
}

TEST(FlacWriter, AFeedThatFailsEndsTheWrite) {
  ScratchFolder dir;
  const Channels channels = test_signal(2, 200 * 4096, 24, 6);
  for (const std::uint64_t fail_at : {std::uint64_t{0}, std::uint64_t{150 * 4096}}) {
    PieceFeed feed(channels, 4096, fail_at);
    try {
      write_flac(dir / "failed.flac", 352'800, 24, feed.channels(), {}, {}, FlacOptions{}, &feed);
      ADD_FAILURE() << fail_at;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "producer failed");
    }
  }
}

// Set when a write went beyond the file-size limit (SIGXFSZ, caught).
std::atomic<bool> file_too_large{false};
extern "C" void note_file_too_large(int /*signal*/) { file_too_large.store(true); }

// A producer whose first `free_frames` are final at once and whose later
// frames come only after a write has hit the file-size limit, then slowly
// (2 ms a request): a writer whose tasks stop at a failure has stopped long
// before the track's end. Remembers the most frames any task asked for.
class HeldFeed final : public SampleFeed {
 public:
  explicit HeldFeed(std::uint64_t free_frames) : free_frames_(free_frames) {}

  void wait_for(std::uint64_t frames) override {
    std::uint64_t asked = asked_.load();
    while (frames > asked && !asked_.compare_exchange_weak(asked, frames)) {
    }
    if (frames <= free_frames_) return;
    // Bounded: a limit that is never hit fails the test, it does not hang it.
    for (int i = 0; i < 20'000 && !file_too_large.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::uint64_t asked() const { return asked_.load(); }

 private:
  std::uint64_t free_frames_;
  std::atomic<std::uint64_t> asked_{0};
};

// A chunk that cannot be written (a full disk, here a file-size limit that
// leaves room for the header only) ends the write with that error, and the
// MD5, which runs over the whole track, stops with the other tasks instead
// of reading the rest of the track first.
TEST(FlacWriter, AChunkThatCannotBeWrittenStopsTheMd5Too) {
  ScratchFolder dir;
  constexpr std::uint64_t kChunkFrames = 65'536;  // 16 blocks, one MD5 request
  constexpr std::uint64_t kFrames = 40 * kChunkFrames;
  const Channels channels = test_signal(2, kFrames, 24, 7);
  const std::vector<std::span<const std::int32_t>> spans(channels.begin(), channels.end());
  const std::filesystem::path path = dir / "full.flac";
  HeldFeed feed(kChunkFrames);

  struct sigaction noted {};
  struct sigaction before {};
  noted.sa_handler = note_file_too_large;
  ASSERT_EQ(::sigaction(SIGXFSZ, &noted, &before), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::optional<base::Error> error;
  try {
    write_flac(path, 352'800, 24, spans, {}, {}, FlacOptions{.threads = 2, .chunks = 40}, &feed);
  } catch (const base::Error& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);

  ASSERT_TRUE(error.has_value()) << "the write succeeded beyond the limit";
  EXPECT_THAT(error->chain(), ElementsAre("cannot write " + path.string(), "File too large"));
  EXPECT_LT(feed.asked(), kFrames) << "the MD5 read the whole track after the write had failed";
}

TEST(FlacWriter, DefaultSettingsEncodeMultichannelTracks) {
  ScratchFolder dir;
  for (std::size_t count : {1u, 2u, 6u, 8u}) {
    SCOPED_TRACE(count);
    const Channels channels = test_signal(count, 40 * 4096 + 5, 24, count);
    const auto path = dir / "multi.flac";
    write_flac(path, 88'200, 24, channels, {}, {});
    expect_flac_test_passes(path);
    expect_decodes_to(dir, path, channels, 24);
    const auto probe =
        run("ffprobe -v error -show_entries stream=sample_rate,channels -of "
            "default=nw=1 " +
            shell_quote(path));
    EXPECT_EQ(probe.output, "sample_rate=88200\nchannels=" + std::to_string(count) + "\n");
  }
}

TEST(FlacWriter, ShortAndEmptyTracks) {
  ScratchFolder dir;
  for (std::size_t frames : {0u, 1u, 4095u, 4096u}) {
    SCOPED_TRACE(frames);
    const Channels channels = test_signal(2, frames, 24);
    const auto path = dir / "short.flac";
    write_flac(path, 352'800, 24, channels, {}, {});
    expect_flac_test_passes(path, frames == 0 ? Warnings::Allow : Warnings::Fail);
    EXPECT_EQ(metaflac("--show-min-blocksize", path), "4096\n");
    EXPECT_EQ(metaflac("--show-max-blocksize", path), "4096\n");
    EXPECT_EQ(metaflac("--show-total-samples", path), std::to_string(frames) + "\n");
    expect_decodes_to(dir, path, channels, 24);
  }
}

TEST(FlacWriter, CommentAndPictureBlocks) {
  ScratchFolder dir;
  const Channels channels = test_signal(2, 5000, 24);
  const auto path = dir / "tagged.flac";
  const TagList tags = {{"TITLE", "Größe"}, {"ARTIST", "A"}, {"ARTIST", "B"}};
  const std::vector<Picture> pictures = {
      {"image/jpeg", std::vector<std::uint8_t>(1000, 0xAB), 3, 500, 400},
      {"image/png", std::vector<std::uint8_t>(10, 1), 4, 0, 0}};
  const FlacWriteReport report = write_flac(path, 352'800, 24, channels, tags, pictures);
  EXPECT_TRUE(report.left_out_tags.empty());
  EXPECT_TRUE(report.left_out_pictures.empty());
  expect_flac_test_passes(path);

  EXPECT_EQ(metaflac("--export-tags-to=-", path), "TITLE=Größe\nARTIST=A\nARTIST=B\n");
  const std::string list = metaflac("--list", path);
  EXPECT_THAT(list, HasSubstr("vendor string: tessarine 0.1.0"));
  EXPECT_THAT(list, HasSubstr("  type: 3 (Cover (front))\n  MIME type: image/jpeg\n"
                              "  description: \n  width: 500\n  height: 400\n  depth: 0\n"
                              "  colors: 0 (unindexed)\n  data length: 1000\n"));
  EXPECT_THAT(list, HasSubstr("  type: 4 (Cover (back))\n  MIME type: image/png\n"
                              "  description: \n  width: 0\n  height: 0\n  depth: 0\n"
                              "  colors: 0 (unindexed)\n  data length: 10\n"));
  const auto exported = dir / "front.jpg";
  metaflac("--block-number=2 --export-picture-to=" + shell_quote(exported), path);
  EXPECT_EQ(read_bytes(exported), pictures[0].data);

  // Block order and last-block flags, read from the bytes.
  const auto bytes = read_bytes(path);
  std::vector<std::pair<int, bool>> blocks;
  std::size_t at = 4;
  for (bool last = false; !last;) {
    last = (bytes[at] & 0x80) != 0;
    blocks.emplace_back(bytes[at] & 0x7F, last);
    at += 4 + (be32(bytes, at) & 0xFFFFFF);
  }
  EXPECT_THAT(blocks, ElementsAre(std::pair{0, false}, std::pair{4, false}, std::pair{6, false},
                                  std::pair{6, true}));

  // Without pictures the comment block is last; without tags it is 23 bytes.
  write_flac(path, 44'100, 24, channels, {}, {});
  const auto plain = read_bytes(path);
  EXPECT_EQ(plain[42], 0x84);
  EXPECT_EQ(be32(plain, 42) & 0xFFFFFF, 23u);
  expect_flac_test_passes(path);
}

TEST(FlacWriter, PictureTooLargeForABlockIsLeftOut) {
  ScratchFolder dir;
  const Channels channels = test_signal(2, 5000, 24);
  const auto path = dir / "pictures.flac";
  const std::size_t limit = (1u << 24) - 1;
  const std::string mime = "image/jpeg";
  const std::vector<Picture> pictures = {
      {mime, std::vector<std::uint8_t>(limit - 32 - mime.size(), 1), 3, 0, 0},      // just fits
      {mime, std::vector<std::uint8_t>(limit - 32 - mime.size() + 1, 2), 3, 0, 0},  // one over
      {mime, std::vector<std::uint8_t>(5, 3), 4, 0, 0}};
  const FlacWriteReport report = write_flac(path, 96'000, 24, channels, {}, pictures);
  EXPECT_THAT(report.left_out_pictures, ElementsAre(1u));
  expect_flac_test_passes(path);
  const std::string list = metaflac("--list --block-type=PICTURE", path);
  EXPECT_THAT(list, HasSubstr("length: 16777215"));
  EXPECT_THAT(list, HasSubstr("data length: 5"));
  EXPECT_THAT(list, ::testing::Not(HasSubstr("length: 16777216")));
}

TEST(FlacWriter, RefusalsCreateNoFile) {
  ScratchFolder dir;
  const auto path = dir / "refused.flac";
  struct Case {
    std::uint32_t rate, bits;
    Channels channels;
    std::string message;
  };
  const std::vector<Case> cases = {
      {44'100, 32, {{1}}, "FLAC output supports at most 24 bit; use WAV for 32 bit"},
      {655'360, 24, {{1}}, "FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz"},
      {768'000, 24, {{1}}, "FLAC is limited to 655 350 Hz; use WAV for 705.6 / 768 kHz"},
      {0, 24, {{1}}, "FLAC needs a sample rate of at least 1 Hz"},
      {44'100, 24, {{1, 2, 3}, {1, 2, 3}, {1, 2}}, "channel 2 holds 2 samples, channel 0 holds 3"},
      {44'100, 16, {{0, 40'000}}, "sample 1 of channel 0 does not fit 16 bit"},
      {44'100, 24, Channels(9, std::vector<std::int32_t>(10)),
       "FLAC output supports 1 to 8 channels"},
      {44'100, 24, {}, "FLAC output supports 1 to 8 channels"},
  };
  for (const Case& c : cases) {
    try {
      write_flac(path, c.rate, c.bits, c.channels, {}, {});
      ADD_FAILURE() << c.message;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.short_text(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(FlacWriter, FileErrorsNameThePath) {
  ScratchFolder dir;
  const auto path = dir / "missing" / "x.flac";
  try {
    write_flac(path, 44'100, 24, Channels{{1, 2}}, {}, {});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_THAT(e.chain(),
                ElementsAre("cannot write " + path.string(), "No such file or directory"));
  }
}

}  // namespace
}  // namespace tessarine::io
