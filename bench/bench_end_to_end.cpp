// End-to-end benchmark: tessarine-cli against sox on a 5-minute stereo
// 44.1 kHz/24-bit FLAC (made by bench/make_bench_source.sh).
//
//   8fs 24-bit FLAC:  tessarine-cli in.flac -o … -t 8fs
//                     sox in.flac -b 24 out.flac rate -v 352800
//   8fs 32-bit WAV:   tessarine-cli in.flac -o … -t 8fs -f wav -b 32
//                     sox in.flac -b 32 out.wav rate -v 352800
//
// Prints wall times, the processors kept busy on average (CPU time / wall
// time), the ratios (goals: FLAC ≤ 0.20× sox, WAV ≤ 1.2× sox) and tessarine's
// peak resident memory (from wait4) against the memory need that the
// conversion logged ("Speicherbedarf ca. … GB"; goal: within 10 %).
// A plain timed program, not a Google Benchmark: each case is one long run.
// Usage: bench_end_to_end [seconds of the source, default 300] [work folder]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/end_to_end.h"

namespace {

namespace fs = std::filesystem;
using tessarine::bench::logged_need_gb;
using tessarine::bench::Measured;

// Runs a program with its standard output captured, and prints its figures.
Measured run(const std::vector<std::string>& argv, const fs::path& log) {
  Measured m = tessarine::bench::run_measured(argv, log);
  std::printf("  %-9s %8.3f s, %.1f processors busy, peak %.3f GB, status %d\n",
              fs::path(argv[0]).filename().c_str(), m.wall_seconds, m.cpu_seconds / m.wall_seconds,
              m.peak_rss_gb, m.status);
  return m;
}

void report(const char* name, const Measured& ours, const Measured& sox, double goal) {
  const double ratio = ours.wall_seconds / sox.wall_seconds;
  const double need = logged_need_gb(ours.output);
  std::printf("%-22s tessarine %7.2f s   sox %7.2f s   ratio %.2f (goal <= %.2f) %s\n", name,
              ours.wall_seconds, sox.wall_seconds, ratio, goal, ratio <= goal ? "ok" : "MISSED");
  std::printf("%-22s peak memory %.2f GB, logged need %.1f GB (%+.0f %%)\n", "", ours.peak_rss_gb,
              need, need > 0 ? (ours.peak_rss_gb / need - 1.0) * 100.0 : 0.0);
  if (ours.status != 0 || sox.status != 0) {
    std::printf("  exit statuses: tessarine %d, sox %d\n%s\n", ours.status, sox.status,
                ours.output.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "300";
  const fs::path work =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessarine_bench_end_to_end";
  const fs::path cli = tessarine::bench::cli_binary();
  const std::optional<fs::path> made = tessarine::bench::bench_source(work, seconds);
  if (!made) return 1;
  const fs::path& source = *made;
  std::printf("source: %s (%s s, stereo 44.1 kHz/24 bit), %u processors\n", source.c_str(),
              seconds.c_str(), std::thread::hardware_concurrency());

  const std::string out = (work / "out").string();
  const fs::path log = work / "stdout.txt";
  const Measured ours_flac =
      run({cli.string(), source.string(), "-o", out, "-t", "8fs", "--existing", "overwrite"}, log);
  const Measured sox_flac = run(
      {"sox", source.string(), "-b", "24", (work / "sox.flac").string(), "rate", "-v", "352800"},
      work / "sox.txt");
  report("8fs 24-bit FLAC", ours_flac, sox_flac, 0.20);

  const Measured ours_wav = run({cli.string(), source.string(), "-o", out, "-t", "8fs", "-f", "wav",
                                 "-b", "32", "--existing", "overwrite"},
                                log);
  const Measured sox_wav =
      run({"sox", source.string(), "-b", "32", (work / "sox.wav").string(), "rate", "-v", "352800"},
          work / "sox.txt");
  report("8fs 32-bit WAV", ours_wav, sox_wav, 1.2);

  std::printf("\ntessarine log of the WAV run:\n%s", ours_wav.output.c_str());
  fs::remove_all(work / "out");
  fs::remove(work / "sox.flac");
  fs::remove(work / "sox.wav");
  return 0;
}
