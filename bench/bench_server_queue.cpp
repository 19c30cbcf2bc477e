// Job-queue figures of tessarine-server, with the HTTP front in this process
// on 127.0.0.1 (port of the kernel's choice) and generated files in a scratch
// folder (removed afterwards):
//   - the status reply with 2 000 jobs in the queue and 200 log lines: its
//     size on the wire, plain and gzip-compressed; the time to build it (with
//     the kept queue text, and right after a change of the queue, when that
//     text is made anew) and to compress it; the round trip of
//     GET "/api/status" on a keep-alive connection; and 20 clients polling it
//     without pause, plain and with "Accept-Encoding: gzip", while the queue
//     changes four times a second, with the longest queue-lock wait of a
//     probe meanwhile;
//   - the enqueue of a folder of 300 short WAV tracks (with a cover file
//     beside them), and of a folder of 1 000 short FLAC tracks each with a
//     cover of 1.9 to 2.1 MB embedded, while 10 clients poll GET
//     "/api/status" back to back: the enqueue's time, the polls' latencies
//     during the enqueue, and the longest queue-lock hold, seen by a probe
//     thread that takes the queue lock every 0.2 ms and records its longest
//     wait.
// The FLAC enqueue runs first, its tracks written by a child process, the
// status reply runs in a child process of its own, and the timings are
// recorded into room reserved up front: nothing the benchmark does itself
// changes how the measured code allocates (glibc's malloc adapts its
// thresholds to the large blocks a process frees).
// Goals: compressed, the 2 000-job reply at most 1/4 of its plain size; p99
// of the 20 pollers at most 150 ms; the 1 000 FLAC tracks queued in under 2 s
// while the polls during the enqueue keep p95 ≤ 50 ms.
// Every loop is bounded in count or time.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "io/types.h"
#include "io/write.h"
#include "server/compression.h"
#include "server/jobs/status.h"
#include "server/router.h"
#include "server/setup/settings_json.h"
#include "support/http_client.h"
#include "support/queue_state.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarine::server::AppState;
using tessarine::server::Job;
using tessarine::server::JobState;
using tessarine::server::SharedState;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void print_latencies(const char* what, const std::vector<double>& ms) {
  fmt::print("  {}: p50 {:.3f} ms, p95 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms ({} samples)\n",
             what, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0.99),
             ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), ms.size());
}

// A span of time and what took that long (a poll, a wait for the lock).
struct Timed {
  Clock::time_point start;
  double ms = 0.0;
};

// The longest `ms` of the entries that overlap [from, to], and of all others.
std::pair<double, double> longest_inside_and_outside(const std::vector<Timed>& entries,
                                                     Clock::time_point from, Clock::time_point to) {
  double inside = 0.0, outside = 0.0;
  for (const Timed& e : entries) {
    const auto end = e.start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(e.ms));
    double& longest = (e.start <= to && end >= from) ? inside : outside;
    longest = std::max(longest, e.ms);
  }
  return {inside, outside};
}

// Timed entries in room reserved up front for `capacity` of them; entries
// beyond it are counted, not kept. A vector that grew while the server code
// runs would free blocks of megabytes, and glibc's malloc raises its mmap and
// trim thresholds when such a block is freed: the measured code would then
// allocate differently from a server that had not done so.
class Recording {
 public:
  explicit Recording(std::size_t capacity) { entries_.reserve(capacity); }
  void add(Timed entry) {
    if (entries_.size() < entries_.capacity()) {
      entries_.push_back(entry);
    } else {
      ++dropped_;
    }
  }
  const std::vector<Timed>& entries() const { return entries_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::vector<Timed> entries_;
  std::uint64_t dropped_ = 0;
};

// Takes the queue lock every 0.2 ms and records how long each take waited:
// a wait is at least as long as the rest of another thread's hold, plus the
// probe's own scheduling delay.
class LockProbe {
 public:
  explicit LockProbe(AppState& state)
      : waits_(3'000'000),  // 10 minutes of takes
        thread_([this, &state](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            const Clock::time_point asked = Clock::now();
            state.queue.wait_for_lock();
            waits_.add({asked, ms_since(asked)});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // Valid after `stop`.
  const std::vector<Timed>& waits() const { return waits_.entries(); }
  double longest_ms() const {
    double longest = 0.0;
    for (const Timed& wait : waits()) longest = std::max(longest, wait.ms);
    return longest;
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  Recording waits_;  // written by the probe thread only, until `stop`
  std::jthread thread_;
};

SharedState state_with_folders(const fs::path& music, const fs::path& out) {
  fs::create_directories(out);
  SharedState state = tessarine::test::storage_state({music}, out);
  state->settings.set(tessarine::server::server_default_settings());
  state->host = "bench";
  return state;
}

void fill_queue(AppState& state, int jobs) {
  const tessarine::engine::Settings settings = tessarine::server::server_default_settings();
  for (int i = 0; i < jobs; ++i) {
    Job job;
    job.id = state.queue.take_id();
    const std::string name = fmt::format("Künstler {}/Album {} (Remastered 2011)/{:02} Titel {}",
                                         i / 100, i / 10, i % 10 + 1, i);
    job.source = fmt::format("/srv/musik/{}.flac", name);
    job.destination = fmt::format("/mnt/ram/{}.dsf", name);
    job.path = job.source.string();
    job.title = fmt::format("Titel {} – eine längere Überschrift", i);
    job.artist = fmt::format("Künstler {}", i / 100);
    job.album = fmt::format("Album {} (Remastered 2011)", i / 10);
    job.target = "DSD128 · 44,1er";
    job.settings = settings;
    job.seconds = 180.0 + (i * 7919) % 240 + (i % 100) / 100.0;
    job.state = i < 300 ? JobState::Done : (i == 300 ? JobState::Running : JobState::Waiting);
    if (job.state == JobState::Done) {
      job.elapsed = 60.0 + (i * 31) % 50 + (i % 10) / 10.0;
      job.message = fmt::format("{:.0f} s gerechnet · {:+.1f} dB", job.elapsed, -0.1 * (i % 40));
    }
    state.queue.push_back(std::move(job));
  }
}

// Changes one finished job's message, as the worker changes a job when it
// records an outcome.
// fill_queue numbered the finished jobs from 1.
void change_a_job(AppState& state, int round) {
  state.queue.update(static_cast<std::uint64_t>(round % 300) + 1,
                     [round](Job& job) -> std::optional<std::string> {
                       job.message = fmt::format("{} s gerechnet · -1.0 dB", 60 + round % 50);
                       return std::nullopt;
                     });
}

// `kPollers` clients poll GET "/api/status" without pause for `seconds`
// (with `headers`) while the queue changes every 250 ms.
void bench_pollers(const SharedState& state, std::uint16_t port, const char* what,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr int kPollers = 20;
  constexpr auto kPolling = std::chrono::seconds(5);
  std::vector<std::vector<double>> polls(kPollers);
  std::vector<std::size_t> wire_bytes(kPollers);
  std::atomic<bool> failed{false};
  LockProbe probe(*state);
  const Clock::time_point until = Clock::now() + kPolling;
  std::vector<std::thread> pollers;
  pollers.reserve(kPollers);
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      tessarine::test::HttpConnection connection(port);
      while (Clock::now() < until) {
        const Clock::time_point start = Clock::now();
        const tessarine::test::HttpResponse reply =
            connection.exchange("GET", "/api/status", {}, headers);
        polls[p].push_back(ms_since(start));
        wire_bytes[p] = reply.body.size();
        if (reply.status != 200) failed = true;
      }
    });
  }
  for (int round = 0; Clock::now() < until; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    change_a_job(*state, round);
  }
  for (std::thread& poller : pollers) poller.join();
  probe.stop();
  std::vector<double> all;
  for (const std::vector<double>& list : polls) all.insert(all.end(), list.begin(), list.end());
  fmt::print("  {} clients polling without pause for {} s, {} ({} bytes a reply){}:\n", kPollers,
             kPolling.count(), what, wire_bytes[0], failed ? ", SOME FAILED" : "");
  print_latencies("polls", all);
  fmt::print("  {:.0f} polls/s; longest queue-lock wait of the probe: {:.3f} ms\n",
             static_cast<double>(all.size()) / static_cast<double>(kPolling.count()),
             probe.longest_ms());
}

void bench_status_reply(const fs::path& scratch) {
  constexpr int kJobs = 2000;
  const SharedState state = state_with_folders(scratch / "music", scratch / "out");
  fill_queue(*state, kJobs);
  for (int i = 0; i < 200; ++i) {
    state->log.add(fmt::format("  fertig in 93.4 s → /mnt/ram/Album {}/{:02} Titel.dsf", i, i));
  }
  tessarine::base::set_stage(state->progress, "Modulator", 1'000'000'000);
  state->progress.done = 400'000'000;

  const tessarine::test::TestServer server(state);
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  std::size_t plain_bytes = 0;
  std::size_t gzip_bytes = 0;
  {
    tessarine::test::HttpConnection connection(server.port());
    plain_bytes = connection.exchange("GET", "/api/status").body.size();
    gzip_bytes = connection.exchange("GET", "/api/status", {}, gzip).body.size();
  }
  fmt::print("Status reply, {} jobs, 200 log lines (30 sent), on the wire: {} bytes plain "
             "({:.1f} KiB), {} bytes gzip ({:.1f} KiB, {:.3f} of plain)\n",
             kJobs, plain_bytes, static_cast<double>(plain_bytes) / 1024.0, gzip_bytes,
             static_cast<double>(gzip_bytes) / 1024.0,
             static_cast<double>(gzip_bytes) / static_cast<double>(plain_bytes));
  fmt::print("  20 pages polling once a second: {:.2f} MB/s plain, {:.2f} MB/s gzip\n",
             20.0 * static_cast<double>(plain_bytes) / 1e6,
             20.0 * static_cast<double>(gzip_bytes) / 1e6);

  constexpr int kRounds = 1000;
  std::vector<double> kept_ms;
  std::vector<double> encode_ms;
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    tessarine::server::HttpReply reply =
        tessarine::server::send_json(tessarine::server::status_text(*state));
    kept_ms.push_back(ms_since(start));
    start = Clock::now();
    const tessarine::server::HttpReply sent =
        tessarine::server::encode_reply(std::move(reply), "gzip");
    encode_ms.push_back(ms_since(start));
  }
  print_latencies("built with the kept queue text", kept_ms);
  print_latencies("its gzip encoding (the queue's part compressed once)", encode_ms);
  std::vector<double> changed_ms;
  for (int i = 0; i < kRounds / 10; ++i) {
    change_a_job(*state, i);
    const Clock::time_point start = Clock::now();
    const tessarine::server::HttpReply sent = tessarine::server::encode_reply(
        tessarine::server::send_json(tessarine::server::status_text(*state)), "gzip");
    changed_ms.push_back(ms_since(start));
  }
  print_latencies("built and compressed right after a change of the queue", changed_ms);
  // What making the queue text anew does under the queue lock: a copy of
  // the list (written as JSON after the lock is released).
  std::vector<double> held_ms;
  for (int i = 0; i < kRounds / 10; ++i) {
    const Clock::time_point start = Clock::now();
    const std::vector<Job> copy = state->queue.jobs();
    held_ms.push_back(ms_since(start));
  }
  print_latencies("of which under the queue lock (the copy of the list, the lock's take included)", held_ms);

  {
    tessarine::test::HttpConnection connection(server.port());
    LockProbe probe(*state);
    std::vector<double> round_trip_ms;
    for (int i = 0; i < kRounds; ++i) {
      const Clock::time_point start = Clock::now();
      const tessarine::test::HttpResponse reply = connection.exchange("GET", "/api/status");
      round_trip_ms.push_back(ms_since(start));
      if (reply.status != 200) fmt::print("  unexpected status {}\n", reply.status);
    }
    probe.stop();
    print_latencies("GET /api/status round trip, one client", round_trip_ms);
    fmt::print("  longest queue-lock wait of the probe: {:.3f} ms\n", probe.longest_ms());
  }
  bench_pollers(state, server.port(), "plain", {});
  bench_pollers(state, server.port(), "gzip", gzip);
}

// The latencies of the entries that overlap [from, to].
std::vector<double> ms_inside(const std::vector<Timed>& entries, Clock::time_point from,
                              Clock::time_point to) {
  std::vector<double> inside;
  for (const Timed& e : entries) {
    const auto end = e.start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(e.ms));
    if (e.start <= to && end >= from) inside.push_back(e.ms);
  }
  return inside;
}

// Clients that poll GET "/api/status" back to back, each on a keep-alive
// connection of its own, until stopped or 20 minutes have passed (long
// enough for the slowest enqueue seen, with the covers read whole); each
// records its round trips. A client whose connection fails stops.
class Pollers {
 public:
  Pollers(std::uint16_t port, int count) {
    polls_.reserve(static_cast<std::size_t>(count));
    for (int p = 0; p < count; ++p) polls_.emplace_back(4'000'000);
    threads_.reserve(static_cast<std::size_t>(count));
    for (Recording& polls : polls_) {
      threads_.emplace_back([this, port, &polls] {
        try {
          tessarine::test::HttpConnection connection(port);
          const Clock::time_point until = Clock::now() + std::chrono::minutes(20);
          while (!stop_ && Clock::now() < until) {
            const Clock::time_point start = Clock::now();
            connection.exchange("GET", "/api/status");
            polls.add({start, ms_since(start)});
          }
        } catch (const std::exception& e) {
          fmt::print(stderr, "  a poller stopped: {}\n", e.what());
        }
      });
    }
  }
  ~Pollers() { stop(); }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Valid after `stop`.
  std::vector<Timed> all() const {
    std::vector<Timed> all;
    for (const Recording& polls : polls_) {
      all.insert(all.end(), polls.entries().begin(), polls.entries().end());
    }
    return all;
  }
  std::uint64_t dropped() const {
    std::uint64_t dropped = 0;
    for (const Recording& polls : polls_) dropped += polls.dropped();
    return dropped;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<Recording> polls_;
  std::vector<std::thread> threads_;
};

// What the facts gave the last job: without them its title is the file name.
void print_last_job(AppState& state) {
  const std::vector<Job> jobs = state.queue.jobs();
  if (jobs.empty()) return;
  const Job& last = jobs.back();
  fmt::print("  last job: title \"{}\", artist \"{}\", album \"{}\", {:.3f} s\n", last.title,
             last.artist, last.album, last.seconds);
}

// Queues `folder` (below the music folder `music`, into the output folder
// `out`) with one POST while `poller_count` clients poll the status, and
// prints what the enqueue and the polls took.
void enqueue_under_polling(const fs::path& music, const fs::path& out, const fs::path& folder,
                           const std::string& what, int poller_count) {
  const SharedState state = state_with_folders(music, out);
  const tessarine::test::TestServer server(state);
  LockProbe probe(*state);
  Pollers pollers(server.port(), poller_count);
  // A second of polling alone first: the machine's own noise.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string body = nlohmann::json{{"paths", {folder.string()}}}.dump();
  tessarine::test::HttpConnection connection(server.port(), std::chrono::minutes(20));
  const Clock::time_point start = Clock::now();
  const tessarine::test::HttpResponse reply = connection.exchange("POST", "/api/queue", body);
  const Clock::time_point end = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollers.stop();
  probe.stop();

  const std::vector<Timed> all = pollers.all();
  std::vector<double> all_ms;
  all_ms.reserve(all.size());
  for (const Timed& poll : all) all_ms.push_back(poll.ms);
  const auto [poll_inside, poll_outside] = longest_inside_and_outside(all, start, end);
  const auto [wait_inside, wait_outside] = longest_inside_and_outside(probe.waits(), start, end);
  fmt::print("Enqueue of {} while {} clients poll GET /api/status:\n", what, poller_count);
  fmt::print("  POST /api/queue: {} in {:.1f} ms\n",
             reply.body, std::chrono::duration<double, std::milli>(end - start).count());
  print_last_job(*state);
  if (poller_count > 0) {
    print_latencies("polls during the enqueue", ms_inside(all, start, end));
    print_latencies("all polls", all_ms);
    if (pollers.dropped() > 0) {
      fmt::print("  ({} polls beyond the recording's room not kept)\n", pollers.dropped());
    }
    fmt::print("  longest poll: {:.3f} ms during the enqueue, {:.3f} ms before and after it\n",
               poll_inside, poll_outside);
  }
  fmt::print("  longest queue-lock wait of the probe: {:.3f} ms during the enqueue, {:.3f} ms "
             "before and after it\n",
             wait_inside, wait_outside);
}

void bench_enqueue_wav_tracks(const fs::path& scratch) {
  const fs::path album = scratch / "music" / "Big Album";
  for (int i = 0; i < 300; ++i) {
    tessarine::test::write_tone_wav(album / fmt::format("{:03} Track.wav", i), 44100, 0.05);
  }
  tessarine::test::make_file(album / "cover.jpg", 200'000, 'c');
  enqueue_under_polling(scratch / "music", scratch / "out", album, "a 300-track WAV folder", 10);
}

constexpr int kCoverTracks = 1000;

// The embedded cover of track i (from 0): 1.9 to 2.1 MB in 21 steps.
std::size_t cover_bytes(int i) { return 1'900'000 + static_cast<std::size_t>(i % 21) * 10'000; }

// kCoverTracks tagged FLAC tracks of 0.05 s, each with one front cover
// (random bytes behind a JPEG signature) in its PICTURE block.
void write_flac_tracks_with_covers(const fs::path& album) {
  fs::create_directories(album);
  std::mt19937 generator(7);
  std::vector<std::uint8_t> bytes(cover_bytes(20));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  bytes[0] = 0xFF;
  bytes[1] = 0xD8;
  const auto channels = tessarine::test::tone_channels(44100, 0.05);
  for (int i = 0; i < kCoverTracks; ++i) {
    tessarine::io::Picture cover;
    cover.mime = "image/jpeg";
    cover.picture_type = 3;
    cover.width = cover.height = 1400;
    cover.data.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cover_bytes(i)));
    const tessarine::io::TagList tags = {{"TITLE", fmt::format("Satz {}", i + 1)},
                                         {"ARTIST", "Ensemble Beispiel"},
                                         {"ALBUM", "Messreihe"},
                                         {"TRACKNUMBER", std::to_string(i + 1)}};
    tessarine::io::write_flac(album / fmt::format("{:04} Satz.flac", i + 1), 44100, 24, channels,
                              tags, std::span(&cover, 1));
  }
}

// Runs `work` in a child process and waits for it, so that its allocations
// leave this process's allocator as it was (see Recording).
void in_child_process(const std::function<void()>& work) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    int status = 0;
    try {
      work();
    } catch (const std::exception& e) {
      fmt::print(stderr, "Error: {}\n", e.what());
      status = 1;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child process failed");
  }
}

// The tracks are written by a child process, and each enqueue runs in a
// child process of its own, forked before anything of the server has run in
// this one: each meets the allocator as a freshly started server would.
void bench_enqueue_flac_tracks_with_covers(const fs::path& scratch) {
  const fs::path album = scratch / "music" / "Covers Album";
  in_child_process([&] { write_flac_tracks_with_covers(album); });
  std::uint64_t total = 0;
  for (int i = 0; i < kCoverTracks; ++i) total += cover_bytes(i);
  const std::string what = fmt::format("a {}-track FLAC folder ({:.2f} GB of embedded covers)",
                                       kCoverTracks, static_cast<double>(total) / 1e9);
  for (const int pollers : {0, 10}) {
    in_child_process([&] {
      enqueue_under_polling(scratch / "music", scratch / fmt::format("out {}", pollers), album,
                            what, pollers);
    });
  }
}

}  // namespace

int main() {
  try {
    {
      const tessarine::test::ScratchFolder scratch;
      bench_enqueue_flac_tracks_with_covers(scratch.path());
    }
    {
      const tessarine::test::ScratchFolder scratch;
      in_child_process([&] { bench_status_reply(scratch.path()); });
    }
    {
      const tessarine::test::ScratchFolder scratch;
      bench_enqueue_wav_tracks(scratch.path());
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
  return 0;
}
