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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr auto kDuration = std::chrono::seconds(10);

fs::path server_binary() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "src" / "server" / "tessarine-server";
}

// The child server; reads its banner for the port.
class Server {
 public:
  explicit Server(const fs::path& folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string binary = server_binary().string();
    const std::string config = (folder / "setup.json").string();
    const std::string tmp = "TMPDIR=" + folder.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::putenv(const_cast<char*>(tmp.c_str()));
      ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), "--bind", "127.0.0.1",
              "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(20);
    const std::string marker = "läuft auf http://127.0.0.1:";
    auto port_known = [&] {
      const std::size_t at = text.find(marker);
      return at != std::string::npos && text.find('/', at + marker.size()) != std::string::npos;
    };
    while (!port_known()) {
      if (Clock::now() > end) throw std::runtime_error("no banner: " + text);
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("server ended: " + text);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(text.substr(text.find(marker) + marker.size())));
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  std::uint16_t port() const { return port_; }

  // "Threads:" and "VmRSS:" (kB) of the server's /proc status.
  std::pair<long, long> threads_and_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    long threads = -1;
    long rss = -1;
    std::string key;
    while (status >> key) {
      if (key == "Threads:") status >> threads;
      if (key == "VmRSS:") status >> rss;
      status.ignore(1 << 20, '\n');
    }
    return {threads, rss};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends one request and reads its whole reply (headers and Content-Length
// body); false when the connection failed or the status was not 200.
bool round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  buffer.clear();
  std::size_t header_end = std::string::npos;
  std::size_t total = std::string::npos;
  char chunk[4096];
  while (total == std::string::npos || buffer.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buffer.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      const std::size_t length = buffer.find("Content-Length: ");
      if (length == std::string::npos || length > header_end) return false;
      total = header_end + 4 + std::stoul(buffer.substr(length + 16));
    }
  }
  return buffer.starts_with("HTTP/1.1 200");
}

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
    Server server(folder);
    const auto [threads_before, rss_before] = server.threads_and_rss_kb();
    const std::string request =
        "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\n\r\n";

    std::vector<std::vector<double>> latencies(kClients);
    std::vector<int> sockets;
    for (int c = 0; c < kClients; ++c) sockets.push_back(connect_to(server.port()));
    std::atomic<long> failures{0};
    const auto end = Clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::string buffer;
        latencies[c].reserve(200'000);
        while (Clock::now() < end) {
          const auto start = Clock::now();
          if (!round_trip(sockets[c], request, buffer)) {
            ++failures;
            return;
          }
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
    for (std::thread& client : clients) client.join();
    const auto [threads_loaded, rss_loaded] = server.threads_and_rss_kb();
    for (const int fd : sockets) ::close(fd);
    // Connection threads end when they read the end of their stream.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [threads_after, rss_after] = server.threads_and_rss_kb();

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
