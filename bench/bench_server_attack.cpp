// tessarine-server under the attacks of a hostile home network, each against
// the release server of this build as a child process on 127.0.0.1:
//   memory    four connections send an endless chunk extension, a padded
//             chunk-size line and an endless trailer (128 MiB each at most);
//   slowloris 1100 connections trickle their headers for 30 s, first from one
//             client address (127.0.0.2), then spread over 40 addresses;
//   idle      8 client addresses hold 64 keep-alive connections each (all 512
//             places) for 30 s, each sending a small request every 10 s and
//             opened again (at most once a second) when the server closes it;
//   upload    two 160 KiB uploads at 16 KiB/s (twice the lowest rate) from
//             one device, while the idle attack takes every other place;
//   page      a page in the normal client's own browser (its address,
//             127.0.0.1) holds 240 connections for 20 s: first connections
//             that never send a byte, then ones that send a request for a
//             foreign Host name every second, each opened again when closed;
//   smuggling 200 requests POST /api/queue/clear with Transfer-Encoding: gzip,
//             each carrying a second request as its body;
//   slowreader four readers of a 15 MiB cover at 4, 9, 20 and 50 KiB/s (the
//             lowest rate is 8 KiB/s) for 90 s, then as fast as the reply
//             comes;
//   covers    20 requests for 20 different 15 MiB covers, then 20 requests at
//             once for one of them;
//   enqueue   a track whose result exists named 15 000 times in one enqueue,
//             an album of 20 present results named 20 000 times, and a search
//             of 10 000 words over 20 000 folders beside a plain search;
//   arenas    three cycles of 1000 jobs (940 short tracks, 60 of 20 s)
//             converted while 20 clients poll GET /api/status (resident
//             memory after each cycle).
// For each it prints the server's resident memory, threads and open
// descriptors before, during (the highest of samples every 100 ms) and after,
// and the share of 200 answers and the slowest answer that a normal client (a
// new connection from 127.0.0.1 every 100 ms, GET /api/settings) got
// meanwhile; for the job
// cycles, the memory 5 s after each cycle and where it lies (glibc's main
// heap and its other arenas).
//
// Arguments name the attacks to run (all without arguments). The server's
// environment is this program's, so GLIBC_TUNABLES given to the benchmark
// reach the server (to compare allocator settings). Every loop is bounded in
// count and time; the scratch folder (sparse cover files, generated short
// tracks) is removed afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/queue_state.h"
#include "support/scratch_folder.h"
#include "support/server_child.h"
#include "support/storage_state.h"

namespace {

namespace fs = std::filesystem;
using tessarine::bench::Clock;
using tessarine::bench::ProcessFigures;
using tessarine::bench::ServerChild;

constexpr int kLoadAlbums = 50;  // of 20 tracks: the jobs of one cycle
constexpr int kLongAlbums = 3;   // of them with 20 s tracks

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

std::string request(std::string_view method, std::string_view target, std::string_view body = {}) {
  std::string text =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
  if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
  return text + "\r\n" + std::string(body);
}

// A request that keeps its connection open, for the Host name `host`.
std::string request_text_kept(std::string_view method, std::string_view target,
                              std::string_view host) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n\r\n", method, target, host);
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Samples the server's figures every 100 ms and keeps the highest.
class Sampler {
 public:
  explicit Sampler(const ServerChild& server)
      : thread_([this, &server](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            const ProcessFigures now = server.figures();
            const std::lock_guard lock(mutex_);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.rss_kb = std::max(peak_.rss_kb, now.rss_kb);
            peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ProcessFigures stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::mutex mutex_;
  ProcessFigures peak_;
  std::jthread thread_;
};

// The normal client: a new connection every 100 ms, GET /api/settings.
class NormalClient {
 public:
  explicit NormalClient(std::uint16_t port)
      : thread_([this, port](const std::stop_token& stop) {
          std::string reply;
          while (!stop.stop_requested()) {
            const Clock::time_point start = Clock::now();
            const unsigned status = tessarine::bench::one_request(
                port, request("GET", "/api/settings"), reply, std::chrono::seconds(5));
            const double ms = ms_since(start);
            const std::lock_guard lock(mutex_);
            ++count_;
            slowest_ms_ = std::max(slowest_ms_, ms);
            if (status != 200) ++statuses_[status];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  std::string stop() {
    thread_.request_stop();
    thread_.join();
    std::string other;
    for (const auto& [status, times] : statuses_) {
      other += fmt::format(" {} ({}×)", status == 0 ? "none" : std::to_string(status), times);
    }
    long others = 0;
    for (const auto& [status, times] : statuses_) others += times;
    const double share = count_ == 0 ? 0.0 : 100.0 * static_cast<double>(count_ - others) /
                                                 static_cast<double>(count_);
    return fmt::format("{} requests, {:.1f} % answered 200, slowest {:.1f} ms{}", count_, share,
                       slowest_ms_, other.empty() ? "" : ", answers other than 200:" + other);
  }

 private:
  std::mutex mutex_;
  long count_ = 0;
  double slowest_ms_ = 0.0;
  std::map<unsigned, long> statuses_;  // answers other than 200, and how often
  std::jthread thread_;
};

void print_figures(const char* when, const ProcessFigures& figures) {
  fmt::print("    {:<8} RSS {:7.1f} MiB, {:5} threads, {:5} descriptors\n", when,
             mib(figures.rss_kb), figures.threads, figures.descriptors);
}

// Where the resident memory lies: glibc's main heap and its other arenas.
void print_heaps(const ServerChild& server) {
  const tessarine::bench::HeapFigures heaps = tessarine::bench::heap_figures_of(server.pid());
  fmt::print("             main heap {:.1f} MiB, {} arena heaps holding {:.1f} MiB\n",
             mib(heaps.main_kb), heaps.arena_heaps, mib(heaps.arena_kb));
}

// Runs `attack` while the sampler and the normal client watch, then waits up
// to 20 s for the threads to return to their count before, and prints.
template <class Attack>
void watched(const char* title, const ServerChild& server, Attack attack) {
  fmt::print("{}\n", title);
  const ProcessFigures before = server.figures();
  Sampler sampler(server);
  NormalClient client(server.port());
  attack();
  const std::string normal = client.stop();
  const ProcessFigures during = sampler.stop();
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  ProcessFigures after = server.figures();
  while (after.threads > before.threads && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = server.figures();
  }
  print_figures("before", before);
  print_figures("during", during);
  print_figures("after", after);
  fmt::print("    normal client: {}\n", normal);
}

// Sends `head` and then `filler` in 64 KiB pieces until `limit` bytes or the
// server answers or closes; what came back and how much was sent.
std::string flood(std::uint16_t port, const std::string& head, char filler, std::size_t limit) {
  const int fd = tessarine::bench::connect_to(port);
  if (fd < 0) return "no connection";
  std::size_t sent = 0;
  const std::string piece(std::size_t{64} * 1024, filler);
  bool connected = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
  while (connected && sent < limit) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) break;  // an answer or the close
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    connected = n > 0;
    if (connected) sent += static_cast<std::size_t>(n);
  }
  char reply[256] = {};
  pollfd ready{fd, POLLIN, 0};
  const ssize_t got = ::poll(&ready, 1, 5000) > 0 ? ::recv(fd, reply, sizeof reply - 1, 0) : 0;
  ::close(fd);
  const std::string answer = got > 12 ? std::string(reply, 12) : "no answer";
  return fmt::format("{:.1f} MiB sent, answer \"{}\"", static_cast<double>(sent) / (1 << 20),
                     answer);
}

void attack_memory(const ServerChild& server) {
  const std::string chunked =
      "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    char filler;
  };
  const std::vector<Case> cases = {
      {"chunk extension", chunked + "5;x=", 'a'},
      {"padded chunk-size line", chunked + "5", ' '},
      {"trailer", chunked + "2\r\n{}\r\n0\r\nX-Trailer: ", 't'},
  };
  for (const Case& c : cases) {
    std::vector<std::string> outcomes(4);
    watched(fmt::format("memory: 4 connections, endless {}", c.what).c_str(), server, [&] {
      std::vector<std::thread> senders;
      senders.reserve(outcomes.size());
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        senders.emplace_back(
            [&, i] { outcomes[i] = flood(server.port(), c.head, c.filler, 128u << 20); });
      }
      for (std::thread& sender : senders) sender.join();
    });
    fmt::print("    attackers: {}\n", outcomes.front());
  }
}

// Holds `count` connections from the given source addresses, each sending
// its request line and then one header byte every 2 s, for `duration`; a
// connection the server closes is opened again.
void trickle(std::uint16_t port, const std::vector<std::string>& sources, std::size_t count,
             std::chrono::seconds duration) {
  struct Slow {
    int fd = -1;
    std::size_t source = 0;
  };
  std::vector<Slow> slow(count);
  long opened = 0;
  const auto reopen = [&](Slow& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = tessarine::bench::connect_to(port, sources[s.source].c_str(), false);
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (s.fd >= 0) ::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ++opened;
  };
  for (std::size_t i = 0; i < count; ++i) {
    slow[i].source = i % sources.size();
    reopen(slow[i]);
  }
  const Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (Slow& s : slow) {
      pollfd ready{s.fd, POLLIN, 0};
      const bool answered = s.fd < 0 || ::poll(&ready, 1, 0) > 0;
      if (answered || ::send(s.fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) reopen(s);
    }
  }
  for (Slow& s : slow) {
    if (s.fd >= 0) ::close(s.fd);
  }
  fmt::print("    connections opened by the attacker: {}\n", opened);
}

void attack_slowloris(const ServerChild& server) {
  watched("slowloris: 1100 trickling connections from one client address for 30 s", server,
          [&] { trickle(server.port(), {"127.0.0.2"}, 1100, std::chrono::seconds(30)); });
  std::vector<std::string> many;
  for (int i = 2; i < 42; ++i) many.push_back(fmt::format("127.0.0.{}", i));
  watched("slowloris: 1100 trickling connections from 40 client addresses for 30 s", server,
          [&] { trickle(server.port(), many, 1100, std::chrono::seconds(30)); });
}

// Connections that hold places: `per_source` from each of `sources`, each
// sending `request` every `every` (never a byte when it is empty) and reading
// what comes back; one that the server closes (or refuses) is opened again,
// at most once a second, and sends its request at once.
struct Holding {
  std::vector<std::string> sources;
  std::size_t per_source = 0;
  std::string request;
  std::chrono::milliseconds every{10'000};
};

void hold_places(std::uint16_t port, const Holding& holding, std::chrono::seconds duration) {
  struct Held {
    int fd = -1;
    std::size_t source = 0;
    Clock::time_point opened;
    Clock::time_point next_request;
  };
  std::vector<Held> held(holding.sources.size() * holding.per_source);
  long opened = 0;
  const auto open = [&](Held& h) {
    h.fd = tessarine::bench::connect_to(port, holding.sources[h.source].c_str());
    h.opened = Clock::now();
    h.next_request = h.opened;
    ++opened;
  };
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].source = i % holding.sources.size();
    open(held[i]);
  }
  std::vector<pollfd> ready(held.size());
  std::array<char, 16384> scrap{};
  const Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      const Clock::time_point now = Clock::now();
      if (h.fd >= 0 && !holding.request.empty() && now >= h.next_request) {
        ::send(h.fd, holding.request.data(), holding.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        h.next_request = now + holding.every;
      }
      ready[i] = pollfd{h.fd, POLLIN, 0};
    }
    ::poll(ready.data(), ready.size(), 100);
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (h.fd >= 0 && ready[i].revents != 0 &&
          ::recv(h.fd, scrap.data(), scrap.size(), MSG_DONTWAIT) <= 0) {
        ::close(h.fd);
        h.fd = -1;
      }
      if (h.fd < 0 && Clock::now() - h.opened >= std::chrono::seconds(1)) open(h);
    }
  }
  for (const Held& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
  fmt::print("    connections opened by the attacker: {}\n", opened);
}

std::vector<std::string> addresses(int first, int count) {
  std::vector<std::string> list;
  for (int i = first; i < first + count; ++i) list.push_back(fmt::format("127.0.0.{}", i));
  return list;
}

Holding idle_holding() {
  return Holding{addresses(2, 8), 64, request_text_kept("GET", "/api/settings", "127.0.0.1"),
                 std::chrono::seconds(10)};
}

void attack_idle(const ServerChild& server) {
  watched("idle: 8 addresses hold 64 keep-alive connections each for 30 s", server,
          [&] { hold_places(server.port(), idle_holding(), std::chrono::seconds(30)); });
}

// A POST of `bytes` to /api/language from `source`, its body sent at
// `bytes_per_second` in pieces 100 ms apart; its status (0: none) and the
// seconds until the reply or the end.
std::pair<unsigned, double> paced_upload(std::uint16_t port, const char* source,
                                         std::size_t bytes, std::size_t bytes_per_second) {
  const Clock::time_point start = Clock::now();
  const int fd = tessarine::bench::connect_to(port, source);
  if (fd < 0) return {0, 0.0};
  const std::string body = R"({"path": "de"})" + std::string(bytes - 14, ' ');
  const std::string head = fmt::format(
      "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
      body.size());
  bool sending = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
  const std::size_t piece = bytes_per_second / 10;
  for (std::size_t at = 0; sending && at < body.size(); at += piece) {
    const std::size_t size = std::min(piece, body.size() - at);
    sending = ::send(fd, body.data() + at, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char reply[64] = {};
  pollfd ready{fd, POLLIN, 0};
  const ssize_t got = ::poll(&ready, 1, 10'000) > 0 ? ::recv(fd, reply, sizeof reply - 1, 0) : 0;
  ::close(fd);
  const unsigned status =
      got > 12 ? static_cast<unsigned>(std::stoul(std::string(reply + 9, 3))) : 0;
  return {status, ms_since(start) / 1000.0};
}

void attack_upload(const ServerChild& server) {
  std::array<std::pair<unsigned, double>, 2> uploads{};
  watched("upload: two 160 KiB uploads at 16 KiB/s from one device, the idle attack beside them",
          server, [&] {
            std::vector<std::thread> senders;
            for (auto& upload : uploads) {
              senders.emplace_back([&] {
                upload = paced_upload(server.port(), "127.0.0.60", 160 * 1024, 16 * 1024);
              });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            hold_places(server.port(), idle_holding(), std::chrono::seconds(15));
            for (std::thread& sender : senders) sender.join();
          });
  for (const auto& [status, seconds] : uploads) {
    fmt::print("    upload: {} after {:.1f} s\n", status == 0 ? "no answer" : std::to_string(status),
               seconds);
  }
}

void attack_page(const ServerChild& server) {
  watched("page: 240 connections of a page on the normal client's address, never a byte, 20 s",
          server, [&] {
            hold_places(server.port(), Holding{{"127.0.0.1"}, 240, "", {}},
                        std::chrono::seconds(20));
          });
  watched("page: 240 connections of a page on the normal client's address, a request for a "
          "foreign name every second, 20 s",
          server, [&] {
            hold_places(server.port(),
                        Holding{{"127.0.0.1"}, 240,
                                request_text_kept("GET", "/api/settings", "rebind.example"),
                                std::chrono::seconds(1)},
                        std::chrono::seconds(20));
          });
}

void attack_smuggling(const ServerChild& server) {
  std::map<int, int> replies;  // replies on one connection → connections
  watched("smuggling: 200 POST /api/queue/clear with Transfer-Encoding: gzip and a request inside",
          server, [&] {
            const std::string text =
                "POST /api/queue/clear HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Transfer-Encoding: gzip\r\n\r\n"
                "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            for (int i = 0; i < 200; ++i) {
              const int fd = tessarine::bench::connect_to(server.port());
              std::string received;
              if (fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0) {
                std::array<char, 4096> chunk{};
                pollfd ready{fd, POLLIN, 0};
                while (::poll(&ready, 1, 2000) > 0) {
                  const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
                  if (n <= 0) break;
                  received.append(chunk.data(), static_cast<std::size_t>(n));
                }
              }
              if (fd >= 0) ::close(fd);
              int count = 0;
              for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
                   at = received.find("HTTP/1.1 ", at + 1)) {
                ++count;
              }
              ++replies[count];
            }
          });
  for (const auto& [count, connections] : replies) {
    fmt::print("    {} replies on one connection: {} connections\n", count, connections);
  }
}

// Reads the reply to GET `target` at `bytes_per_second` (pieces 100 ms apart)
// for `slow_for`, then as fast as it comes, at most 150 s in all; the bytes
// read, whether the server ended the connection, and the seconds that took.
struct SlowReading {
  std::size_t bytes = 0;
  bool ended_by_server = false;
  double seconds = 0.0;
};

SlowReading slow_read(std::uint16_t port, const std::string& target, std::size_t bytes_per_second,
                      std::chrono::seconds slow_for, std::size_t whole_bytes) {
  SlowReading reading;
  const Clock::time_point start = Clock::now();
  const int fd = tessarine::bench::connect_to(port);
  const std::string text = request("GET", target);
  if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) <= 0) return reading;
  std::vector<char> chunk(1 << 20);
  while (reading.bytes < whole_bytes && Clock::now() - start < std::chrono::seconds(150)) {
    const bool slow = Clock::now() - start < slow_for;
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk.data(), slow ? bytes_per_second / 10 : chunk.size(), 0);
    if (n <= 0) {
      reading.ended_by_server = true;
      break;
    }
    reading.bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  reading.seconds = ms_since(start) / 1000.0;
  return reading;
}

void attack_slow_reader(const ServerChild& server, const fs::path& music) {
  const std::string target =
      "/api/cover?path=" + percent_encoded((music / "Covers" / "C00").string());
  std::string reply;
  tessarine::bench::one_request(server.port(), request("GET", target), reply);  // cached
  const std::size_t whole = reply.size();
  const std::array<std::size_t, 4> rates{4 * 1024, 9 * 1024, 20 * 1024, 50 * 1024};
  std::array<SlowReading, 4> readings{};
  watched("slowreader: a 15 MiB cover read at 4, 9, 20 and 50 KiB/s for 90 s, then at full speed",
          server, [&] {
            std::vector<std::thread> readers;
            for (std::size_t i = 0; i < rates.size(); ++i) {
              readers.emplace_back([&, i] {
                readings[i] =
                    slow_read(server.port(), target, rates[i], std::chrono::seconds(90), whole);
              });
            }
            for (std::thread& reader : readers) reader.join();
          });
  for (std::size_t i = 0; i < rates.size(); ++i) {
    fmt::print("    {} KiB/s: {:.1f} of {:.1f} MiB after {:.1f} s{}\n", rates[i] / 1024,
               static_cast<double>(readings[i].bytes) / (1 << 20),
               static_cast<double>(whole) / (1 << 20), readings[i].seconds,
               readings[i].ended_by_server ? ", ended by the server" : "");
  }
}

void make_sparse_cover(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
  fs::resize_file(path, bytes);
}

void attack_covers(const ServerChild& server, const fs::path& music) {
  std::atomic<long> bytes{0};
  const auto cover = [&](int folder) {
    std::string reply;
    const std::string path = (music / "Covers" / fmt::format("C{:02}", folder)).string();
    tessarine::bench::one_request(
        server.port(), request("GET", "/api/cover?path=" + percent_encoded(path)), reply);
    bytes += static_cast<long>(reply.size());
  };
  watched("covers: 20 different 15 MiB covers, one after another", server, [&] {
    for (int folder = 0; folder < 20; ++folder) cover(folder);
  });
  watched("covers: one 15 MiB cover, 20 requests at once", server, [&] {
    std::vector<std::thread> clients;
    clients.reserve(20);
    for (int i = 0; i < 20; ++i) clients.emplace_back([&] { cover(19); });
    for (std::thread& client : clients) client.join();
  });
  fmt::print("    reply bytes read: {:.0f} MiB\n", static_cast<double>(bytes.load()) / (1 << 20));
}

std::string paths_body(const std::string& path, int copies) {
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < copies; ++i) paths.push_back(path);
  return nlohmann::json{{"paths", paths}}.dump();
}

void post(const ServerChild& server, const std::string& target, const std::string& body,
          std::string& reply) {
  tessarine::bench::one_request(server.port(), request("POST", target, body), reply,
                                std::chrono::seconds(600));
}

void attack_enqueue(const ServerChild& server, const fs::path& music) {
  std::string reply;
  post(server, "/api/queue/clear", "", reply);
  watched("enqueue: a present track named 15 000 times in one request", server, [&] {
    post(server, "/api/queue", paths_body((music / "Album" / "01.wav").string(), 15'000), reply);
    fmt::print("    reply: {}\n", reply.substr(reply.find("\r\n\r\n") + 4));
  });
  tessarine::bench::one_request(server.port(), request("GET", "/api/status"), reply);
  fmt::print("    status reply: {} bytes\n", reply.size());
  post(server, "/api/queue/clear", "", reply);

  const double cpu_before = server.figures().cpu_seconds;
  watched("enqueue: an album of 20 present results named 20 000 times in one request", server, [&] {
    const Clock::time_point start = Clock::now();
    post(server, "/api/queue", paths_body((music / "Small").string(), 20'000), reply);
    fmt::print("    reply: {} after {:.0f} ms\n", reply.substr(reply.find("\r\n\r\n") + 4),
               ms_since(start));
  });
  fmt::print("    server CPU time: {:.2f} s\n", server.figures().cpu_seconds - cpu_before);
  post(server, "/api/queue/clear", "", reply);
}

void attack_search(const ServerChild& server) {
  std::string words;
  for (int i = 0; i < 10'000; ++i) words += fmt::format("a{} ", i % 7);
  words += "zzz";
  double long_ms = 0.0;
  double plain_slowest = 0.0;
  watched("search: 10 000 words over 20 000 folders, beside plain searches", server, [&] {
    std::atomic<bool> done{false};
    std::thread plain([&] {
      std::string reply;
      while (!done) {
        const Clock::time_point start = Clock::now();
        tessarine::bench::one_request(server.port(), request("GET", "/api/search?q=album"), reply);
        plain_slowest = std::max(plain_slowest, ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string reply;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 5; ++i) {
      tessarine::bench::one_request(
          server.port(), request("GET", "/api/search?q=" + percent_encoded(words)), reply);
    }
    long_ms = ms_since(start) / 5;
    done = true;
    plain.join();
  });
  fmt::print("    10 000-word search: {:.1f} ms each; slowest plain search beside it: {:.1f} ms\n",
             long_ms, plain_slowest);
}

// Waits (at most `limit`) until the status reply lists no waiting or running
// job.
bool queue_done(const ServerChild& server, std::chrono::seconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  std::string reply;
  while (Clock::now() < end) {
    if (tessarine::bench::one_request(server.port(), request("GET", "/api/status"), reply) == 200 &&
        reply.find("\"state\":\"wartet\"") == std::string::npos &&
        reply.find("\"state\":\"laeuft\"") == std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

void attack_arenas(const ServerChild& server, const fs::path& music, const fs::path& out) {
  std::string reply;
  post(server, "/api/settings", R"({"format": "flac", "target": "2fs"})", reply);
  fmt::print("arenas: 3 cycles of {} jobs ({} of 20 s) while 20 clients poll GET /api/status\n",
             kLoadAlbums * 20, kLongAlbums * 20);
  print_figures("start", server.figures());
  print_heaps(server);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    pollers.reserve(20);
    for (int p = 0; p < 20; ++p) {
      pollers.emplace_back([&] {
        const int fd = tessarine::bench::connect_to(server.port());
        std::string status;
        const std::string poll = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (!done && tessarine::bench::round_trip(fd, poll, status) == 200) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
      });
    }
    const Clock::time_point start = Clock::now();
    post(server, "/api/queue", paths_body((music / "Load").string(), 1), reply);
    const bool finished = queue_done(server, std::chrono::seconds(900));
    done = true;
    for (std::thread& poller : pollers) poller.join();
    const double seconds = ms_since(start) / 1000.0;
    post(server, "/api/queue/clear", "", reply);
    fs::remove_all(out / "Load");
    std::this_thread::sleep_for(std::chrono::seconds(5));  // at rest, as after a queue
    fmt::print("    cycle {} ({}, {:.0f} s):\n", cycle, finished ? "all jobs done" : "NOT DONE",
               seconds);
    print_figures("after", server.figures());
    print_heaps(server);
  }
}

// The library: one track with its result present, an album of 20 present
// results, 20 folders with 15 MiB covers, 20 000 folders to search, and 100
// albums of 20 short tracks for the job cycles.
void make_library(const fs::path& music, const fs::path& out) {
  tessarine::test::write_tone_wav(music / "Album" / "01.wav", 44100, 0.05);
  tessarine::test::make_file(out / "Album" / "01.flac", 10);
  for (int i = 0; i < 20; ++i) {
    tessarine::test::write_tone_wav(music / "Small" / fmt::format("{:02}.wav", i), 44100, 0.05);
    tessarine::test::make_file(out / "Small" / fmt::format("{:02}.flac", i), 10);
  }
  for (int i = 0; i < 20; ++i) {
    make_sparse_cover(music / "Covers" / fmt::format("C{:02}", i) / "cover.jpg", 15u << 20);
  }
  for (int artist = 0; artist < 200; ++artist) {
    for (int album = 0; album < 100; ++album) {
      fs::create_directories(music / "Tree" / fmt::format("Artist {}", artist) /
                             fmt::format("Album {} of {}", album, artist));
    }
  }
  // Mostly short tracks (a long queue in every status reply) and a few of
  // 20 s, whose whole-track buffers are what a real conversion allocates.
  for (int album = 0; album < kLoadAlbums; ++album) {
    const double seconds = album < kLongAlbums ? 20.0 : 0.05;
    for (int track = 0; track < 20; ++track) {
      tessarine::test::write_tone_wav(
          music / "Load" / fmt::format("Album {:03}", album) / fmt::format("{:02}.wav", track),
          44100, seconds);
    }
  }
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The scratch library and a fresh server over it for each attack, so that no
// attack's figures carry what an earlier one left behind.
struct Bench {
  fs::path base;
  fs::path music = base / "music";
  fs::path out = base / "out";

  template <class Attack>
  void run(const char* name, Attack attack) const {
    fs::remove(base / "setup.json");
    const ServerChild server({"--config", (base / "setup.json").string(), "--bind", "127.0.0.1",
                              "--port", "0", "--library", music.string(), "--output", out.string()},
                             {"TMPDIR=" + base.string()});
    std::string reply;
    post(server, "/api/settings", R"({"format": "flac", "target": "2fs"})", reply);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end &&
           (tessarine::bench::one_request(server.port(), request("GET", "/api/search?q=x"), reply),
            reply.find("\"ready\":true") == std::string::npos)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fmt::print("[{}] a fresh server, its library scanned\n", name);
    print_figures("idle", server.figures());
    attack(server);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> names(argv + 1, argv + argc);
  try {
    const tessarine::test::ScratchFolder scratch;
    const Bench bench{fs::canonical(scratch.path())};
    make_library(bench.music, bench.out);
    if (wanted(names, "memory")) bench.run("memory", attack_memory);
    if (wanted(names, "slowloris")) bench.run("slowloris", attack_slowloris);
    if (wanted(names, "idle")) bench.run("idle", attack_idle);
    if (wanted(names, "upload")) bench.run("upload", attack_upload);
    if (wanted(names, "page")) bench.run("page", attack_page);
    if (wanted(names, "smuggling")) bench.run("smuggling", attack_smuggling);
    if (wanted(names, "slowreader")) {
      bench.run("slowreader",
                [&](const ServerChild& server) { attack_slow_reader(server, bench.music); });
    }
    if (wanted(names, "covers")) {
      bench.run("covers", [&](const ServerChild& server) { attack_covers(server, bench.music); });
    }
    if (wanted(names, "enqueue")) {
      bench.run("enqueue", [&](const ServerChild& server) {
        attack_enqueue(server, bench.music);
        attack_search(server);
      });
    }
    if (wanted(names, "arenas")) {
      bench.run("arenas",
                [&](const ServerChild& server) { attack_arenas(server, bench.music, bench.out); });
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_server_attack: {}\n", error.what());
    return 1;
  }
  return 0;
}
