// Latency and throughput of the server's HTTP front: 50 clients on 127.0.0.1,
// each on one keep-alive connection, poll GET "/api/settings" back to back for
// 10 s. Prints requests per second and the latency percentiles, and the
// server's thread count and resident memory before the load, while the
// connections are open and after the clients have gone (no thread or memory
// may be left behind). Goal: p99 below 5 ms.
//
// The server is the tessarine-server of this build, started as a child
// process with a setup file in a scratch folder and a port of the kernel's
// choice, and killed (by its own process id) at the end. Every loop is
// bounded in time; only the loopback address is used.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_child.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarine::bench::connect_to;
using tessarine::bench::round_trip;
using tessarine::bench::ServerChild;

constexpr int kClients = 50;
constexpr auto kDuration = std::chrono::seconds(10);

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tessarine-bench-server-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path folder = pattern;
  int status = 0;
  try {
    const ServerChild server(
        {"--config", (folder / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"},
        {"TMPDIR=" + folder.string()});
    const auto threads_and_rss_kb = [&] {
      const tessarine::bench::ProcessFigures figures = server.figures();
      return std::pair(figures.threads, figures.rss_kb);
    };
    const auto [threads_before, rss_before] = threads_and_rss_kb();
    const std::string request =
        "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\n\r\n";

    std::vector<std::vector<double>> latencies(kClients);
    std::vector<int> sockets;
    for (int c = 0; c < kClients; ++c) {
      const int fd = connect_to(server.port());
      if (fd < 0) throw std::runtime_error("connect");
      sockets.push_back(fd);
    }
    std::atomic<long> failures{0};
    const auto end = Clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::string buffer;
        latencies[c].reserve(200'000);
        while (Clock::now() < end) {
          const auto start = Clock::now();
          if (round_trip(sockets[c], request, buffer) != 200) {
            ++failures;
            return;
          }
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
    for (std::thread& client : clients) client.join();
    const auto [threads_loaded, rss_loaded] = threads_and_rss_kb();
    for (const int fd : sockets) ::close(fd);
    // Connection threads end when they read the end of their stream.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [threads_after, rss_after] = threads_and_rss_kb();

    std::vector<double> all;
    for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    const double seconds = std::chrono::duration<double>(kDuration).count();
    std::printf("GET /api/settings, %d keep-alive clients, %.0f s\n", kClients, seconds);
    std::printf("  requests: %zu (%.0f req/s), failures: %ld\n", all.size(),
                static_cast<double>(all.size()) / seconds, failures.load());
    std::printf("  latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
                percentile(all, 0.50), percentile(all, 0.90), percentile(all, 0.99),
                percentile(all, 0.999), all.empty() ? 0.0 : all.back());
    std::printf("  server threads: %ld before, %ld with the clients connected, %ld after\n",
                threads_before, threads_loaded, threads_after);
    std::printf("  server RSS kB: %ld before, %ld loaded, %ld after\n", rss_before, rss_loaded,
                rss_after);
    std::printf("  p99 goal (< 5 ms): %s\n", percentile(all, 0.99) < 5.0 ? "met" : "MISSED");
    if (failures.load() > 0 || threads_after != threads_before) status = 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_server: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
