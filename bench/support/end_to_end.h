// What the end-to-end benchmarks share: the built tessarine-cli, the bench
// source (a stereo 44.1 kHz/24-bit FLAC made by bench/make_bench_source.sh on
// first use), running a program with its standard output captured and its
// wall time and peak resident memory measured, and the memory need that a
// conversion logged.
//
// For single-threaded benchmark programs only (fork without exec safety for
// threads).
#pragma once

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
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace tessarine::bench {

namespace fs = std::filesystem;

struct Measured {
  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;  // user and system time of the child
  double peak_rss_gb = 0.0;  // 10^9 bytes
  int status = -1;           // exit status; -1 when the child did not exit normally
  std::string output;        // standard output
};

// An environment variable set (or, with a null value, removed) in the child.
struct EnvChange {
  const char* name;
  const char* value;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tessarine-cli of the build that holds the running benchmark.
inline fs::path cli_binary() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "src" / "cli" / "tessarine-cli";
}

// work/source/music_<seconds>s.flac, made first when it is not there; none
// (with a message on standard error) when it cannot be made.
inline std::optional<fs::path> bench_source(const fs::path& work, const std::string& seconds) {
  const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "make_bench_source.sh";
  fs::create_directories(work / "source");
  const fs::path source = work / "source" / ("music_" + seconds + "s.flac");
  if (fs::exists(source)) return source;
  const std::string make = "bash '" + script.string() + "' '" + source.string() + "' " + seconds;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the source with %s\n", script.c_str());
    return std::nullopt;
  }
  return source;
}

// Runs `argv` (searched on PATH) with `env` applied in the child, standard
// output written to `log` and read back; wall time and peak memory (wait4).
inline Measured run_measured(const std::vector<std::string>& argv, const fs::path& log,
                             std::span<const EnvChange> env = {}) {
  std::fflush(stdout);  // the child must not inherit unwritten output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    for (const EnvChange& change : env) {
      if (change.value == nullptr) {
        ::unsetenv(change.name);
      } else {
        ::setenv(change.name, change.value, 1);
      }
    }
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
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.peak_rss_gb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.output = read_file(log);
  return m;
}

// The way of running the channels that the memory line names ("… frei … GB
// (Kanäle parallel)"); empty when there is none.
inline std::string logged_mode(const std::string& output) {
  static const std::regex pattern(R"((?:Speicherbedarf ca\.|Memory needed about) [^(\n]*\(([^)\n]*)\))");
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) return {};
  return match[1].str();
}

// The memory need in GB from the conversion's log line ("Speicherbedarf ca.
// … GB" / "Memory needed about … GB"); 0 when there is none.
inline double logged_need_gb(const std::string& output) {
  static const std::regex pattern(R"((?:Speicherbedarf ca\.|Memory needed about) ([0-9.]+) GB)");
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) return 0.0;
  return std::stod(match[1].str());
}

}  // namespace tessarine::bench
