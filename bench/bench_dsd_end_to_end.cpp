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

// Runs the program with one steering variable set (or none) and the others
// removed; standard output captured; peak memory from wait4.
Measured run(const std::vector<std::string>& argv, const char* variable, const fs::path& log) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    ::unsetenv("TESSARINE_KANALWEISE");
    ::unsetenv("TESSARINE_AUSLAGERN");
    if (variable != nullptr) ::setenv(variable, "", 1);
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
  return m;
}

double logged_need_gb(const std::string& output) {
  static const std::regex pattern(R"((?:Speicherbedarf ca\.|Memory needed about) ([0-9.]+) GB)");
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) return 0.0;
  return std::stod(match[1].str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "300";
  const std::string dsd = argc > 2 ? argv[2] : "128";
  const fs::path work =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tessarine_bench_dsd";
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
