// Time of read_track_info over a folder of 100 tagged FLAC tracks, each with
// a 1 MB front cover, as the server's library listing reads them; and, in the
// same rounds on the same files, of read_tags_and_length, as the queue reads
// them (no picture bytes).
//
// The folder is generated in a scratch directory with libFLAC (10 s of a
// stereo 44.1 kHz tone per track, a dozen Vorbis comments, one PICTURE
// block of 1 MB) and removed afterwards. Prints the time per folder listing
// (best and mean of several rounds, page cache warm) and per track.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/tags.h"

namespace {

namespace fs = std::filesystem;
using tessarine::io::read_tags_and_length;
using tessarine::io::read_track_info;

constexpr int kTracks = 100;
constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kSeconds = 10;
constexpr std::size_t kCoverBytes = 1'000'000;

// Builds a Vorbis comment block and a 1 MB front-cover picture block, hands both to the encoder to
// write before the audio, then encodes 10 s of a stereo tone; the metadata objects are freed only
// after the encoder has finished, because the encoder reads them until then.
void write_track(const fs::path& path, int number, const std::vector<FLAC__byte>& cover) {
  FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  const auto add = [&](const std::string& key, const std::string& value) {
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    // The entry is appended with copy set to false, so the comment block takes over the entry's
    // memory and frees it with the block.
    FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, key.c_str(),
                                                                   value.c_str());
    FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, false);
  };
  add("TITLE", fmt::format("Satz {}", number));
  add("ARTIST", "Ensemble Beispiel");
  add("ALBUMARTIST", "Ensemble Beispiel");
  add("ALBUM", "Messreihe");
  add("TRACKNUMBER", std::to_string(number));
  add("TRACKTOTAL", std::to_string(kTracks));
  add("DISCNUMBER", "1");
  add("DATE", "2024-05-01");
  add("GENRE", "Klassik");
  add("COMPOSER", "Anonym");
  add("REPLAYGAIN_TRACK_GAIN", "-6.50 dB");
  add("COMMENT", "generated for timing");

  FLAC__StreamMetadata* picture = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
  picture->data.picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
  // With copy set to true the MIME string and the cover bytes are copied into the block, so
  // neither the const_cast literal nor the shared cover vector is written through.
  FLAC__metadata_object_picture_set_mime_type(picture, const_cast<char*>("image/jpeg"), true);
  FLAC__metadata_object_picture_set_data(picture, const_cast<FLAC__byte*>(cover.data()),
                                         static_cast<FLAC__uint32>(cover.size()), true);
  picture->data.picture.width = 1400;
  picture->data.picture.height = 1400;
  FLAC__StreamMetadata* blocks[] = {comments, picture};

  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(encoder, 2);
  FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  FLAC__stream_encoder_set_sample_rate(encoder, kRate);
  FLAC__stream_encoder_set_compression_level(encoder, 0);
  FLAC__stream_encoder_set_metadata(encoder, blocks, 2);
  if (FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    throw std::runtime_error("cannot start the FLAC encoder for " + path.string());
  }
  // Interleaved buffer of 4096 stereo frames, two samples per frame, left then right.
  std::vector<FLAC__int32> block(std::size_t{2} * 4096);
  // 44100 × 10 = 441 000 frames: 107 full blocks of 4096 and a last one of 441 000 − 438 272 =
  // 2728 frames, which the std::min below picks.
  const std::uint64_t total = std::uint64_t{kRate} * kSeconds;
  for (std::uint64_t start = 0; start < total; start += 4096) {
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(4096, total - start));
    for (unsigned k = 0; k < n; ++k) {
      const double t = static_cast<double>(start + k) / kRate;
      // A 440 Hz sine at amplitude 8000, well inside the 16-bit range; the right channel carries
      // the negated left sample.
      const auto v = static_cast<FLAC__int32>(
          std::lround(8000.0 * std::sin(2 * std::numbers::pi * 440.0 * t)));
      block[std::size_t{2} * k] = v;
      block[std::size_t{2} * k + 1] = -v;
    }
    FLAC__stream_encoder_process_interleaved(encoder, block.data(), n);
  }
  // The result is kept and checked only after the encoder and both blocks are freed, so the throw
  // leaks none of them.
  const bool finished = FLAC__stream_encoder_finish(encoder);
  FLAC__stream_encoder_delete(encoder);
  FLAC__metadata_object_delete(comments);
  FLAC__metadata_object_delete(picture);
  if (!finished) throw std::runtime_error("cannot finish " + path.string());
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer from pattern.data(); on
  // failure the program returns 1 before making anything.
  std::string pattern = (fs::temp_directory_path() / "tessarine-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  int status = 0;
  try {
    // A fixed seed gives the same cover bytes in every run; the cast keeps the low byte of each
    // 32-bit draw.
    std::mt19937 generator(7);
    std::vector<FLAC__byte> cover(kCoverBytes);
    for (auto& b : cover) b = static_cast<FLAC__byte>(generator());
    cover[0] = 0xFF;
    cover[1] = 0xD8;
    std::vector<fs::path> tracks;
    for (int i = 1; i <= kTracks; ++i) {
      // Two-digit padding names the tracks 01 … 99 and then 100.
      tracks.push_back(folder / fmt::format("{:02} Satz.flac", i));
      write_track(tracks.back(), i, cover);
    }

    // Each round times both readers, one after the other, so that both see
    // the same load.
    constexpr int kRounds = 5;
    std::vector<double> full_seconds;
    std::vector<double> light_seconds;
    // Summed over all rounds and compared with kReads afterwards, so a reader that loses a cover
    // or a title fails the run.
    std::size_t pictures = 0;
    std::size_t titles = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      for (const fs::path& track : tracks) pictures += read_track_info(track).pictures.size();
      full_seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      start = std::chrono::steady_clock::now();
      for (const fs::path& track : tracks) {
        // A track counts once when its tags hold a TITLE value.
        titles += tessarine::io::tag_value(read_tags_and_length(track).tags, "TITLE") ? 1 : 0;
      }
      light_seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // 5 rounds × 100 tracks = 500 reads, so each counter must reach 500.
    constexpr std::size_t kReads = std::size_t{kRounds} * kTracks;  // per reader
    if (pictures != kReads) throw std::runtime_error("covers missing");
    if (titles != kReads) throw std::runtime_error("titles missing");
    // Best is the fastest round; the mean adds each round divided by the round count. For example,
    // a best of 0.2 s prints 200.0 ms per folder and 2.000 ms per track.
    const auto report = [](const char* what, const std::vector<double>& seconds) {
      const double best = *std::min_element(seconds.begin(), seconds.end());
      double mean = 0;
      for (double s : seconds) mean += s / static_cast<double>(seconds.size());
      fmt::print("{}, {} FLAC tracks with 1 MB covers: best {:.1f} ms, mean {:.1f} ms per folder "
                 "({:.3f} ms per track)\n",
                 what, kTracks, best * 1e3, mean * 1e3, best * 1e3 / kTracks);
      return best;
    };
    const double full = report("read_track_info", full_seconds);
    const double light = report("read_tags_and_length", light_seconds);
    // A ratio below 1 means the lighter reader is faster than the full one.
    fmt::print("read_tags_and_length / read_track_info, best against best: {:.3f}\n",
               light / full);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    status = 1;
  }
  // The error_code overload keeps removal from throwing; because exceptions are caught above, the
  // scratch folder is removed after both success and failure.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
