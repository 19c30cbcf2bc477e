// Short tracks through tessarine-cli: ten stereo 0.05-s tracks (made with
// sox) converted to 2fs FLAC in one run. Each track has a progress thread
// beside it that redraws every 0.5 s; it must end with its track, so the run
// takes about as long as the conversions, not ten half-second ticks more.
// Prints the wall time of the run, per track, and the time ten sat-out ticks
// would add.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/end_to_end.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTracks = 10;
constexpr int kRounds = 3;
constexpr double kTickSeconds = 0.5;

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tessarine_bench_short_tracks";
  const fs::path album = work / "Ten";
  fs::create_directories(album);
  for (int i = 0; i < kTracks; ++i) {
    const std::string make = fmt::format("sox -n -r 44100 -b 16 -c 2 '{}' synth 0.05 sine 440",
                                         (album / fmt::format("{:02}.flac", i)).string());
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the tracks with sox\n");
      return 1;
    }
  }
  const fs::path cli = tessarine::bench::cli_binary();
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const tessarine::bench::Measured run = tessarine::bench::run_measured(
        {cli.string(), album.string(), "-o", (work / "out").string(), "-t", "2fs", "--existing",
         "overwrite"},
        work / "stdout.txt");
    if (run.status != 0) {
      std::fprintf(stderr, "tessarine-cli ended with %d:\n%s\n", run.status, run.output.c_str());
      return 1;
    }
    best = std::min(best, run.wall_seconds);
  }
  fmt::print("{} tracks of 0.05 s to 2fs FLAC: {:.2f} s (best of {}), {:.0f} ms a track;\n"
             "a progress thread that sat out its tick would add about {:.1f} s\n",
             kTracks, best, kRounds, best / kTracks * 1000.0, kTracks * kTickSeconds);
  fs::remove_all(work);
  return 0;
}
