// The server's folder walks on the trees that once cost memory quadratic in
// their depth or time exponential in their links, measured on the server
// program as a child process (peak and present resident memory from /proc,
// the peak reset between the phases):
//   - the start-up sweep of a 10 000-level tree of 6-byte names in the target
//     (a writer's leftover at the bottom), and POST /api/output/delete of it;
//   - GET /api/output with a 40-level ladder of links in the target (folders
//     n0 … n40, each with two links to the next);
//   - the library scan of a 12 × 7 ladder in a music folder (seven folders,
//     each with twelve links to the next): the index's resident growth.
// Goals: sweep and delete each within 10 s at a peak under 100 MB; the
// listing within 1 s; the scan adds under 10 MB.
//
// TESSARINE_BENCH_SERVER names another server program (an older build) for
// a before-and-after comparison; each phase then waits at most
// kPhaseLimitSeconds and reports what it reached. Runs that may take
// gigabytes go under `flock /tmp/tessarine-bigmem.lock`.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/deep_tree.h"
#include "support/scratch_folder.h"
#include "support/server_child.h"

namespace {

namespace fs = std::filesystem;
using tessarine::bench::Clock;
using tessarine::bench::ServerChild;

constexpr int kPhaseLimitSeconds = 120;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmHWM (peak) and VmRSS of a process, in MB.
struct Resident {
  double peak_mb = 0;
  double now_mb = 0;
};

Resident resident_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident resident;
  std::string key;
  while (status >> key) {
    long kb = 0;
    if (key == "VmHWM:" && status >> kb) resident.peak_mb = static_cast<double>(kb) / 1024.0;
    if (key == "VmRSS:" && status >> kb) resident.now_mb = static_cast<double>(kb) / 1024.0;
    status.ignore(1 << 20, '\n');
  }
  return resident;
}

// Starts the next phase's peak from the present resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string load() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) text += "Content-Type: application/json\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// Polls the status reply's log until a line holds `text`; the seconds since
// `start`, or nothing after kPhaseLimitSeconds.
std::optional<double> wait_for_log(const ServerChild& server, const std::string& text,
                                   Clock::time_point start) {
  while (seconds_since(start) < kPhaseLimitSeconds) {
    std::string reply;
    tessarine::bench::one_request(server.port(), request("GET", "/api/status"), reply);
    if (reply.find(text) != std::string::npos) return seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string seconds_text(const std::optional<double>& seconds) {
  return seconds ? fmt::format("{:.2f} s", *seconds)
                 : fmt::format("not done after {} s", kPhaseLimitSeconds);
}

// A scratch folder of the tests' kind, its canonical path beside it.
struct Scratch {
  tessarine::test::ScratchFolder folder;
  fs::path path = fs::canonical(folder.path());
};

std::vector<std::string> server_args(const fs::path& base, const fs::path& music,
                                     const fs::path& out) {
  std::ofstream(base / "setup.json")
      << nlohmann::json{{"libraries", {music.string()}}, {"output", out.string()}}.dump();
  return {"--config", (base / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"};
}

void make_ladder(const fs::path& folder, const std::string& prefix, int rungs, int links) {
  for (int rung = 0; rung <= rungs; ++rung) {
    const fs::path here = folder / (prefix + std::to_string(rung));
    fs::create_directories(here);
    std::ofstream(here / "x.flac") << "abc";
    for (int link = 0; rung < rungs && link < links; ++link) {
      fs::create_directory_symlink(folder / (prefix + std::to_string(rung + 1)),
                                   here / ("l" + std::to_string(link)));
    }
  }
}

void bench_deep_tree() {
  constexpr std::size_t kLevels = 10'000;
  const Scratch scratch;
  fs::create_directories(scratch.path / "music");
  fs::create_directories(scratch.path / "out");
  const std::string name = "dddddd";
  tessarine::test::make_chain(scratch.path / "out", kLevels, name, "01.part", "fLaC unfinished");

  const auto start = Clock::now();
  ServerChild server(server_args(scratch.path, scratch.path / "music", scratch.path / "out"));
  const std::optional<double> swept =
      wait_for_log(server, "liegengebliebene Teil- und Kopierdateien entfernt", start);
  const Resident after_sweep = resident_of(server.pid());
  fmt::print("sweep of a {}-level tree: {}, peak RSS {:.0f} MB (load {})\n", kLevels,
             seconds_text(swept), after_sweep.peak_mb, load());

  reset_peak(server.pid());
  const auto delete_start = Clock::now();
  std::string reply;
  const unsigned status = tessarine::bench::one_request(
      server.port(),
      request("POST", "/api/output/delete",
              nlohmann::json{{"path", (scratch.path / "out" / name).string()}}.dump()),
      reply, std::chrono::seconds(kPhaseLimitSeconds));
  const double deleted = seconds_since(delete_start);
  const Resident after_delete = resident_of(server.pid());
  const std::string body = status == 0 ? "no answer" : reply.substr(reply.find("\r\n\r\n") + 4);
  fmt::print("delete of it: {:.2f} s, {} {}, peak RSS {:.0f} MB, RSS afterwards {:.0f} MB (load {})\n",
             deleted, status, body.substr(0, 80), after_delete.peak_mb, after_delete.now_mb, load());
  // What a failed delete left: by descriptor, the path being too long.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  tessarine::test::remove_chain(scratch.path / "out", name);
}

void bench_ladder_listing() {
  const Scratch scratch;
  fs::create_directories(scratch.path / "music");
  make_ladder(scratch.path / "out", "n", 40, 2);
  ServerChild server(server_args(scratch.path, scratch.path / "music", scratch.path / "out"));
  reset_peak(server.pid());
  const auto start = Clock::now();
  std::string reply;
  const unsigned status = tessarine::bench::one_request(
      server.port(), request("GET", "/api/output"), reply, std::chrono::seconds(30));
  const double elapsed = seconds_since(start);
  // A walk that outlives its request shows as CPU time spent afterwards.
  const double cpu_before = server.figures().cpu_seconds;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_after = server.figures().cpu_seconds;
  fmt::print("GET /api/output with a 40-level ladder: {} after {:.3f} s, peak RSS {:.0f} MB, "
             "CPU in the 2 s after the answer or the client's leaving {:.2f} s (load {})\n",
             status == 0 ? std::string("no answer") : std::to_string(status), elapsed,
             resident_of(server.pid()).peak_mb, cpu_after - cpu_before, load());
}

void bench_ladder_scan() {
  const Scratch scratch;
  fs::create_directories(scratch.path / "out");
  fs::create_directories(scratch.path / "empty");
  // The index's growth: a server over an empty music folder first.
  double empty_mb = 0;
  {
    const auto start = Clock::now();
    ServerChild server(server_args(scratch.path, scratch.path / "empty", scratch.path / "out"));
    wait_for_log(server, "Suche bereit", start);
    empty_mb = resident_of(server.pid()).now_mb;
  }
  make_ladder(scratch.path / "music", "L", 7, 12);
  const auto start = Clock::now();
  ServerChild server(server_args(scratch.path, scratch.path / "music", scratch.path / "out"));
  const std::optional<double> ready = wait_for_log(server, "Suche bereit", start);
  const Resident after = resident_of(server.pid());
  fmt::print("library scan of a 12 x 7 ladder: {}, RSS {:.1f} MB against {:.1f} MB over an empty "
             "music folder ({:+.1f} MB) (load {})\n",
             seconds_text(ready), after.now_mb, empty_mb, after.now_mb - empty_mb, load());
}

}  // namespace

int main() {
  if (const char* other = std::getenv("TESSARINE_BENCH_SERVER")) {
    fmt::print("server program: {}\n", other);
  }
  bench_deep_tree();
  bench_ladder_listing();
  bench_ladder_scan();
}
