// End-to-end DSD benchmark: tessarine-cli to DSD128 on a 5-minute stereo
// 44.1 kHz/24-bit FLAC (made by bench/make_bench_source.sh), in each way of
// running the channels:
//
//   parallel      all channels' stage-1 results in memory, modulated in parallel
//   channel-wise  TESSARINE_KANALWEISE: stage 1 and modulation channel by channel
//   on disk       TESSARINE_AUSLAGERN: the same with stage 1 in a stage-1 folder
//
// Prints the wall time (and the real-time factor), the peak resident memory
// of the child (wait4) against the memory need that the conversion logged
// ("Speicherbedarf ca. … GB"), and whether the three files are identical.
// A plain timed program, not a Google Benchmark: each case is one long run.
// Usage: bench_dsd_end_to_end [seconds of the source, default 300] [DSD rate,
//        default 128] [work folder]
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/end_to_end.h"

namespace {

namespace fs = std::filesystem;
using tessarine::bench::EnvChange;
using tessarine::bench::logged_need_gb;
using tessarine::bench::Measured;
using tessarine::bench::read_file;

// Runs the program with one steering variable set (or none) and the others
// removed.
Measured run(const std::vector<std::string>& argv, const char* variable, const fs::path& log) {
  std::vector<EnvChange> env = {{"TESSARINE_KANALWEISE", nullptr},
                                {"TESSARINE_AUSLAGERN", nullptr}};
  if (variable != nullptr) env.push_back({variable, ""});
  return tessarine::bench::run_measured(argv, log, env);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "300";
  const std::string dsd = argc > 2 ? argv[2] : "128";
  const fs::path work =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tessarine_bench_dsd";
  const fs::path cli = tessarine::bench::cli_binary();
  const std::optional<fs::path> made = tessarine::bench::bench_source(work, seconds);
  if (!made) return 1;
  const fs::path& source = *made;
  std::printf("source: %s (%s s, stereo 44.1 kHz/24 bit) to DSD%s, %u processors\n", source.c_str(),
              seconds.c_str(), dsd.c_str(), std::thread::hardware_concurrency());

  struct Case {
    const char* name;
    const char* variable;
    const char* folder;
  };
  const Case cases[] = {{"parallel", nullptr, "parallel"},
                        {"channel-wise", "TESSARINE_KANALWEISE", "wise"},
                        {"on disk", "TESSARINE_AUSLAGERN", "disk"}};
  const double music = std::stod(seconds);
  std::string reference;
  bool identical = true;
  std::string last_log;
  for (const Case& c : cases) {
    const fs::path out = work / c.folder;
    const Measured m = run({cli.string(), source.string(), "-o", out.string(), "-f", "dsf", "--dsd",
                            dsd, "--existing", "overwrite"},
                           c.variable, work / "stdout.txt");
    const double need = logged_need_gb(m.output);
    std::printf(
        "%-13s %7.2f s (%.1f× real time)   peak memory %.2f GB, logged need %.1f GB (%+.0f %%)\n",
        c.name, m.wall_seconds, music / m.wall_seconds, m.peak_rss_gb, need,
        need > 0 ? (m.peak_rss_gb / need - 1.0) * 100.0 : 0.0);
    if (m.status != 0) std::printf("  exit status %d\n%s\n", m.status, m.output.c_str());
    const fs::path file = out / "source" / ("music_" + seconds + "s.dsf");
    const std::string bytes = read_file(file);
    if (reference.empty()) {
      reference = bytes;
    } else if (bytes != reference) {
      identical = false;
    }
    last_log = m.output;
    fs::remove_all(out);
  }
  std::printf("files of the three ways identical: %s\n", identical ? "yes" : "NO");
  std::printf("\ntessarine log of the last run:\n%s", last_log.c_str());
  return identical ? 0 : 1;
}
