// End-to-end benchmark: tessarine-cli against sox on a 5-minute stereo
// 44.1 kHz/24-bit FLAC (made by bench/make_bench_source.sh).
//
//   8fs 24-bit FLAC:  tessarine-cli in.flac -o … -t 8fs
//                     sox in.flac -b 24 out.flac rate -v 352800
//   8fs 32-bit WAV:   tessarine-cli in.flac -o … -t 8fs -f wav -b 32
//                     sox in.flac -b 32 out.wav rate -v 352800
//
// Prints wall times, the ratios (goals: FLAC ≤ 0.6× sox, WAV ≤ 2× sox) and
// tessarine's peak resident memory (from wait4) against the memory need that
// the conversion logged ("Speicherbedarf ca. … GB"; goal: within 10 %).
// A plain timed program, not a Google Benchmark: each case is one long run.
// Usage: bench_end_to_end [seconds of the source, default 300] [work folder]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Measured {
  double wall_seconds = 0.0;
  double peak_rss_gb = 0.0;  // 10^9 bytes
  int status = -1;
  std::string output;  // standard output
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program with its standard output captured; peak memory from wait4.
Measured run(const std::vector<std::string>& argv, const fs::path& log) {
  std::fflush(stdout);  // the child must not inherit unwritten output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m;
  m.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_rss_gb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.output = read_file(log);
  std::printf("  %-9s %8.3f s, peak %.3f GB, status %d\n", fs::path(argv[0]).filename().c_str(),
              m.wall_seconds, m.peak_rss_gb, m.status);
  return m;
}

double logged_need_gb(const std::string& output) {
  static const std::regex pattern(R"((?:Speicherbedarf ca\.|Memory needed about) ([0-9.]+) GB)");
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) return 0.0;
  return std::stod(match[1].str());
}

void report(const char* name, const Measured& ours, const Measured& sox, double goal) {
  const double ratio = ours.wall_seconds / sox.wall_seconds;
  const double need = logged_need_gb(ours.output);
  std::printf("%-22s tessarine %7.2f s   sox %7.2f s   ratio %.2f (goal <= %.1f) %s\n", name,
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
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path cli = self.parent_path().parent_path() / "src" / "cli" / "tessarine-cli";
  const fs::path script = fs::path(__FILE__).parent_path() / "make_bench_source.sh";

  fs::create_directories(work / "source");
  const fs::path source = work / "source" / ("music_" + seconds + "s.flac");
  if (!fs::exists(source)) {
    const std::string make = "bash '" + script.string() + "' '" + source.string() + "' " + seconds;
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the source with %s\n", script.c_str());
      return 1;
    }
  }
  std::printf("source: %s (%s s, stereo 44.1 kHz/24 bit), %u processors\n", source.c_str(),
              seconds.c_str(), std::thread::hardware_concurrency());

  const std::string out = (work / "out").string();
  const fs::path log = work / "stdout.txt";
  const Measured ours_flac =
      run({cli.string(), source.string(), "-o", out, "-t", "8fs", "--existing", "overwrite"}, log);
  const Measured sox_flac = run(
      {"sox", source.string(), "-b", "24", (work / "sox.flac").string(), "rate", "-v", "352800"},
      work / "sox.txt");
  report("8fs 24-bit FLAC", ours_flac, sox_flac, 0.6);

  const Measured ours_wav = run({cli.string(), source.string(), "-o", out, "-t", "8fs", "-f", "wav",
                                 "-b", "32", "--existing", "overwrite"},
                                log);
  const Measured sox_wav =
      run({"sox", source.string(), "-b", "32", (work / "sox.wav").string(), "rate", "-v", "352800"},
          work / "sox.txt");
  report("8fs 32-bit WAV", ours_wav, sox_wav, 2.0);

  std::printf("\ntessarine log of the WAV run:\n%s", ours_wav.output.c_str());
  fs::remove_all(work / "out");
  fs::remove(work / "sox.flac");
  fs::remove(work / "sox.wav");
  return 0;
}
