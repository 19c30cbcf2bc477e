// End-to-end DSD benchmark: tessarine-cli to DSD64 (or another rate) on a
// 5-minute stereo 44.1 kHz/24-bit FLAC (made by bench/make_bench_source.sh),
// in each way of running the channels:
//
//   parallel      all channels' stage-1 results in memory (stage 1 channel after
//                 channel, each modulator beside the next channel's stage 1)
//   sequential    all channels' stage-1 results in memory, stage 1 one channel
//                 after the other, then the modulators side by side: the plan
//                 chooses it when the available memory is a little above its
//                 need, which the child is shown through a /proc/meminfo of
//                 its own (a private mount namespace: `unshare -m`, as root;
//                 left out with a line where that is not possible)
//   channel-wise  TESSARINE_KANALWEISE: stage 1 and modulation channel by channel
//   on disk       TESSARINE_AUSLAGERN: the same with stage 1 in a stage-1 folder
//
// Prints the wall time (and the real-time factor), the processors kept busy
// on average (CPU time / wall time), the peak resident memory of the child
// (wait4) against the memory need that the conversion logged ("Speicherbedarf
// ca. … GB"), and whether the files are identical. In the same run it
// times the modulator itself (interpolator and modulator over one second of a
// stage-1 signal, order 7, best of three, as bench_dsd) and prints the
// modulator's time for one channel of the track (ns per bit × the channel's
// bits). The channels' modulators run side by side, so the parallel wall time
// against that time shows what the rest of the conversion adds (goal: ≤ 1.3×).
// A plain timed program, not a Google Benchmark: each case is one long run.
// A 10-minute track at DSD256 peaks near 10 GB: run such a case under the
// memory lock of the machine (flock).
// Usage: bench_dsd_end_to_end [seconds of the source, default 300] [DSD rate,
//        default 64] [work folder] [tessarine-cli to run, default this build's]
//        [the ways to run, comma-separated, default all:
//        parallel,sequential,channel-wise,on-disk]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/progress.h"
#include "core/dsd.h"
#include "core/ntf.h"
#include "core/reconstruct.h"
#include "engine/convert_steps.h"
#include "engine/settings.h"
#include "support/end_to_end.h"

namespace {

namespace fs = std::filesystem;
using tessarine::bench::EnvChange;
using tessarine::bench::logged_mode;
using tessarine::bench::logged_need_gb;
using tessarine::bench::Measured;
using tessarine::bench::read_file;

constexpr double kStageOneRate = 705600.0;  // 16 × 44.1 kHz

// Runs the program with one steering variable set (or none) and the others
// removed.
Measured run(const std::vector<std::string>& argv, const char* variable, const fs::path& log) {
  std::vector<EnvChange> env = {{"TESSARINE_KANALWEISE", nullptr},
                                {"TESSARINE_AUSLAGERN", nullptr}};
  if (variable != nullptr) env.push_back({variable, ""});
  return tessarine::bench::run_measured(argv, log, env);
}

// Available bytes at which the memory plan runs a stereo 44.1 kHz track of
// `seconds` at `dsd` with its channels one after the other: the sequential
// need with the DSD bits (which a plan may leave out) a little below 9/10 of
// them, the parallel results at least 7/10. Nothing when no such figure
// exists (at DSD512 the bits alone tip the balance).
std::optional<std::uint64_t> sequential_available_bytes(double seconds, unsigned dsd) {
  using namespace tessarine;
  const core::ReconstructionPlan plan = core::plan_reconstruction(
      44'100, static_cast<std::uint32_t>(kStageOneRate),
      engine::filter_transition(engine::Settings{}.filter));
  const auto frames = static_cast<std::uint64_t>(seconds * 44'100.0);
  const std::uint64_t estimate = core::estimate_memory(frames, plan);
  const std::uint64_t length = core::output_length(frames, plan);
  const std::uint64_t bits = 2 * (length * (dsd / 16) / 8);
  const std::uint64_t sequential = 8 * length + estimate + 16 * frames + bits;
  const std::uint64_t available = sequential / 9 * 10 + sequential / 50;
  if (2 * estimate < available / 10 * 7) return std::nullopt;
  return available;
}

// The argument list that runs `argv` with /proc/meminfo replaced by `fake`
// in a private mount namespace.
std::vector<std::string> with_meminfo(const fs::path& fake, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {
      "unshare", "-m", "sh", "-c",
      "mount --bind \"$0\" /proc/meminfo && shift && exec \"$@\"", fake.string(), "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Nanoseconds per output bit of one channel's interpolator and modulator at
// `multiple` (64 for DSD64), order 7, over one second of stage-1 signal; the
// best of three runs, on this thread.
double modulator_ns_per_bit(unsigned multiple) {
  using namespace tessarine;
  const std::uint64_t factor = multiple / 16;
  const double dsd_rate = 44100.0 * multiple;
  core::DsdStage2 stage2;
  stage2.ntf = core::design_ntf(7, 20000.0 / dsd_rate, 1.45);
  stage2.bank = core::design_interpolator(factor, core::kInterpolatorTaps, core::kInterpolatorBeta);
  stage2.factor = factor;
  stage2.gain = 0.9;
  stage2.dsd_rate = static_cast<std::uint32_t>(dsd_rate);
  std::vector<double> input(static_cast<std::size_t>(kStageOneRate));
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double t = static_cast<double>(i) / kStageOneRate;
    input[i] = 0.35 * std::sin(2.0 * std::numbers::pi * 997.0 * t) +
               0.15 * std::sin(2.0 * std::numbers::pi * 6101.0 * t);
  }
  base::Progress progress;
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const core::ChannelDsd out =
        core::modulate_channel(stage2, input, 0, input.size(), 0, nullptr, progress);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out.bits.empty()) return 0.0;
    best = std::min(best, seconds * 1e9 / static_cast<double>(factor * input.size()));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "300";
  const std::string dsd = argc > 2 ? argv[2] : "64";
  const fs::path work =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tessarine_bench_dsd";
  const fs::path cli = argc > 4 ? fs::path(argv[4]) : tessarine::bench::cli_binary();
  const std::string chosen = argc > 5 ? "," + std::string(argv[5]) + "," : "";
  const std::optional<fs::path> made = tessarine::bench::bench_source(work, seconds);
  if (!made) return 1;
  const fs::path& source = *made;
  std::printf("source: %s (%s s, stereo 44.1 kHz/24 bit) to DSD%s, %u processors\n", source.c_str(),
              seconds.c_str(), dsd.c_str(), std::thread::hardware_concurrency());
  std::printf("program: %s\n", cli.c_str());

  struct Case {
    const char* name;
    const char* variable;
    const char* folder;
    bool sequential;  // under a /proc/meminfo that makes the plan choose it
  };
  const Case cases[] = {{"parallel", nullptr, "parallel", false},
                        {"sequential", nullptr, "sequential", true},
                        {"channel-wise", "TESSARINE_KANALWEISE", "wise", false},
                        {"on disk", "TESSARINE_AUSLAGERN", "disk", false}};
  // A case's name as the argument names it ("on disk" as on-disk).
  const auto wanted = [&](std::string name) {
    for (char& ch : name) ch = ch == ' ' ? '-' : ch;
    return chosen.empty() || chosen.find("," + name + ",") != std::string::npos;
  };
  const double music = std::stod(seconds);
  const unsigned multiple = static_cast<unsigned>(std::stoul(dsd));
  std::string reference;
  bool identical = true;
  std::string last_log;
  std::vector<double> walls;
  for (const Case& c : cases) {
    if (!wanted(c.name)) {
      walls.push_back(0.0);
      continue;
    }
    const fs::path out = work / c.folder;
    std::vector<std::string> argv_run = {cli.string(), source.string(), "-o",        out.string(),
                                         "-f",         "dsf",           "--dsd",     dsd,
                                         "--existing", "overwrite"};
    if (c.sequential) {
      const std::optional<std::uint64_t> available = sequential_available_bytes(music, multiple);
      if (!available || ::geteuid() != 0) {
        std::printf("%-13s left out (%s)\n", c.name,
                    available ? "needs root for its own /proc/meminfo"
                              : "no memory figure makes the plan choose it at this rate");
        walls.push_back(0.0);
        continue;
      }
      const fs::path fake = work / "meminfo";
      std::ofstream(fake) << "MemTotal:       " << 2 * *available / 1024 << " kB\n"
                          << "MemAvailable:   " << *available / 1024 << " kB\n";
      argv_run = with_meminfo(fake, argv_run);
    }
    const Measured m = run(argv_run, c.variable, work / "stdout.txt");
    const double need = logged_need_gb(m.output);
    std::printf(
        "%-13s %7.2f s (%.1f× real time, %.1f processors busy)   peak memory %.2f GB, logged "
        "need %.1f GB (%+.0f %%)\n",
        c.name, m.wall_seconds, music / m.wall_seconds, m.cpu_seconds / m.wall_seconds,
        m.peak_rss_gb, need, need > 0 ? (m.peak_rss_gb / need - 1.0) * 100.0 : 0.0);
    std::printf("%-13s the plan chose: %s\n", "", logged_mode(m.output).c_str());
    if (m.status != 0) std::printf("  exit status %d\n%s\n", m.status, m.output.c_str());
    const fs::path file = out / "source" / ("music_" + seconds + "s.dsf");
    const std::string bytes = read_file(file);
    if (reference.empty()) {
      reference = bytes;
    } else if (bytes != reference) {
      identical = false;
    }
    walls.push_back(m.wall_seconds);
    last_log = m.output;
    fs::remove_all(out);
  }
  std::printf("files of all ways identical: %s\n", identical ? "yes" : "NO");

  // The modulator alone, in the same run (after the children: no threads here
  // before them).
  const double ns = modulator_ns_per_bit(multiple);
  const double bits = music * kStageOneRate * static_cast<double>(multiple) / 16.0;
  const double modulator_s = ns * bits / 1e9;
  std::printf("modulator: %.2f ns per bit (best of three), one channel of the track %.2f s\n", ns,
              modulator_s);
  for (std::size_t i = 0; i < walls.size(); ++i) {
    if (walls[i] == 0.0) continue;
    std::printf("  %-13s wall / modulator %.2f%s\n", cases[i].name, walls[i] / modulator_s,
                i == 0 ? (walls[i] / modulator_s <= 1.3 ? " (goal <= 1.3, ok)" : " (goal <= 1.3, MISSED)")
                       : "");
  }
  std::printf("\ntessarine log of the last run:\n%s", last_log.c_str());
  return identical ? 0 : 1;
}
