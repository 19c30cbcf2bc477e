// What the server benchmarks share: the tessarine-server of the same build as
// a child process on 127.0.0.1 with a port of the kernel's choice, its
// figures from /proc (threads, resident memory, open descriptors, CPU time),
// and a plain HTTP/1.1 client for one request at a time.
//
// The child is started with posix_spawn (safe in a program with threads),
// its standard output read up to the banner and then drained by a thread of
// its own (so its log never waits for a reader), and killed by its own
// process id at the end. Only the loopback address is used.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarine::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server program of the same build, or the one that
// TESSARINE_BENCH_SERVER names (an older build, for a comparison).
inline fs::path server_binary() {
  if (const char* other = std::getenv("TESSARINE_BENCH_SERVER")) return other;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "src" / "server" / "tessarine-server";
}

// The figures of one process from /proc.
struct ProcessFigures {
  long threads = -1;
  long rss_kb = -1;
  long descriptors = -1;
  double cpu_seconds = -1.0;  // user and system time so far
};

// Where the resident memory of a process lies, from /proc/PID/smaps: the heap
// of glibc's main arena, and the heaps of its other arenas (anonymous
// read-write mappings that start on a 64 MiB boundary, the size glibc
// reserves for each of them).
struct HeapFigures {
  long main_kb = 0;
  long arena_heaps = 0;
  long arena_kb = 0;
};

inline HeapFigures heap_figures_of(pid_t pid) {
  HeapFigures figures;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  enum class Kind { Other, Main, Arena } kind = Kind::Other;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      const long kb = std::stol(line.substr(4));
      if (kind == Kind::Main) figures.main_kb += kb;
      if (kind == Kind::Arena) figures.arena_kb += kb;
      continue;
    }
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos || dash == 0 || line.find(' ') < dash) continue;
    // "start-end perms offset dev inode [name]"
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode >> name;
    const unsigned long start = std::stoul(range.substr(0, dash), nullptr, 16);
    kind = Kind::Other;
    if (name == "[heap]") {
      kind = Kind::Main;
    } else if (name.empty() && inode == "0" && perms.starts_with("rw") && start % (64ul << 20) == 0) {
      kind = Kind::Arena;
      ++figures.arena_heaps;
    }
  }
  return figures;
}

inline ProcessFigures figures_of(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> figures.threads;
    if (key == "VmRSS:") status >> figures.rss_kb;
    status.ignore(1 << 20, '\n');
  }
  std::error_code error;
  figures.descriptors = 0;
  for (auto it = fs::directory_iterator(base + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++figures.descriptors;
  }
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_name = text.rfind(')');
  if (after_name != std::string::npos) {
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    unsigned long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoul(field);
      if (i == 15) system = std::stoul(field);
    }
    figures.cpu_seconds =
        static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return figures;
}

// Pointers to the texts, ended by a null pointer, as posix_spawn takes them.
inline std::vector<char*> exec_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

class ServerChild {
 public:
  // Starts the server with `args` (after the binary) and `environment`
  // entries ("NAME=value") added to this process's environment.
  ServerChild(const std::vector<std::string>& args,
              const std::vector<std::string>& environment = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_text{server_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = environment;  // the first of a name counts
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    std::vector<char*> argv = exec_list(argv_text);
    std::vector<char*> envp = exec_list(env_text);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("spawn " + argv_text[0]);
    read_port();
    drain_ = std::thread([fd = out_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();  // the pipe's writer is gone: the read ends
    ::close(out_);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  ProcessFigures figures() const { return figures_of(pid_); }

 private:
  void read_port() {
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

  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::thread drain_;
};

// A TCP connection to the server from `source` (a loopback address; others
// stand for other clients); -1 on failure.
inline int connect_to(std::uint16_t port, const char* source = "127.0.0.1", bool blocking = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends one request and reads its whole reply (headers and Content-Length
// body) into `reply`, waiting at most `limit` for each read; the status, or
// 0 when the connection failed or timed out.
inline unsigned round_trip(int fd, const std::string& request, std::string& reply,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  reply.clear();
  std::size_t header_end = std::string::npos;
  std::size_t total = std::string::npos;
  char chunk[65536];
  while (total == std::string::npos || reply.size() < total) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return 0;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    reply.append(chunk, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = reply.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      const std::size_t length = reply.find("Content-Length: ");
      if (length == std::string::npos || length > header_end) return 0;
      total = header_end + 4 + std::stoul(reply.substr(length + 16));
    }
  }
  return reply.size() > 12 ? static_cast<unsigned>(std::stoul(reply.substr(9, 3))) : 0;
}

// One request on a connection of its own; the status (0: failed) and the
// reply in `reply`.
inline unsigned one_request(std::uint16_t port, const std::string& request, std::string& reply,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  const unsigned status = round_trip(fd, request, reply, limit);
  ::close(fd);
  return status;
}

}  // namespace tessarine::bench
