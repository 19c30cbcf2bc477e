// Job-queue figures of tessarine-server, with the HTTP front in this process
// on 127.0.0.1 (port of the kernel's choice) and generated files in a scratch
// folder (removed afterwards):
//   - the status reply with 1 000 jobs in the queue and 200 log lines: the
//     time to build and serialise it, its size, the copies it makes under the
//     queue lock, and the round trip of
//     GET "/api/status" on a keep-alive connection;
//   - the enqueue of a folder of 300 short WAV tracks (with a cover file
//     beside them), and of a folder of 1 000 short FLAC tracks each with a
//     cover of 1.9 to 2.1 MB embedded, while 10 clients poll GET
//     "/api/status" back to back: the enqueue's time, the polls' latencies
//     during the enqueue, and the longest queue-lock hold, seen by a probe
//     thread that takes the queue lock every 0.2 ms and records its longest
//     wait.
// The FLAC enqueue runs first, its tracks written by a child process, and
// the timings are recorded into room reserved up front: nothing the
// benchmark does itself changes how the measured code allocates (glibc's
// malloc adapts its thresholds to the large blocks a process frees).
// Goals: a status reply under 10 ms at 1 000 jobs; the 1 000 FLAC tracks
// queued in under 2 s while the polls during the enqueue keep p95 ≤ 50 ms.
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "io/types.h"
#include "io/write.h"
#include "server/router.h"
#include "server/settings_json.h"
#include "server/status.h"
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
  for (int i = 0; i < jobs; ++i) {
    Job job;
    job.id = state.queue.take_id();
    job.path = fmt::format("/srv/musik/Künstler {}/Album {} (Remastered 2011)/{:02} Titel {}.flac",
                           i / 100, i / 10, i % 10 + 1, i);
    job.title = fmt::format("Titel {} – eine längere Überschrift", i);
    job.artist = fmt::format("Künstler {}", i / 100);
    job.album = fmt::format("Album {} (Remastered 2011)", i / 10);
    job.target = "DSD128 · 44,1er";
    job.seconds = 241.5;
    job.state = i < 300 ? JobState::Done : (i == 300 ? JobState::Running : JobState::Waiting);
    if (job.state == JobState::Done) {
      job.message = "93 s gerechnet · -2.5 dB";
      job.elapsed = 93.4;
    }
    state.queue.push_back(std::move(job));
  }
}

void bench_status_reply(const fs::path& scratch) {
  const SharedState state = state_with_folders(scratch / "music", scratch / "out");
  fill_queue(*state, 1000);
  for (int i = 0; i < 200; ++i) {
    state->log.add(fmt::format("  fertig in 93.4 s → /mnt/ram/Album {}/{:02} Titel.dsf", i, i));
  }
  tessarine::base::set_stage(state->progress, "Modulator", 1'000'000'000);
  state->progress.done = 400'000'000;

  constexpr int kRounds = 2000;
  std::vector<double> build_ms;
  std::size_t size = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point start = Clock::now();
    const std::string text = tessarine::server::json_text(tessarine::server::status_reply(*state));
    build_ms.push_back(ms_since(start));
    size = text.size();
  }
  fmt::print("Status reply, 1000 jobs, 200 log lines (30 sent): {} bytes ({:.1f} KiB)\n", size,
             static_cast<double>(size) / 1024.0);
  print_latencies("built and serialised in process", build_ms);

  // The reply's work under the queue lock: copies of the queue and the log.
  std::vector<double> held_ms;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point start = Clock::now();
    const tessarine::server::QueueSnapshot view = state->queue.snapshot(30);
    held_ms.push_back(ms_since(start));
  }
  print_latencies("its copies under the queue lock", held_ms);

  const tessarine::test::TestServer server(state);
  tessarine::test::HttpConnection connection(server.port());
  LockProbe probe(*state);
  std::vector<double> round_trip_ms;
  for (int i = 0; i < 1000; ++i) {
    const Clock::time_point start = Clock::now();
    const tessarine::test::HttpResponse reply = connection.exchange("GET", "/api/status");
    round_trip_ms.push_back(ms_since(start));
    if (reply.status != 200) fmt::print("  unexpected status {}\n", reply.status);
  }
  probe.stop();
  print_latencies("GET /api/status round trip", round_trip_ms);
  fmt::print("  longest queue-lock wait of the probe: {:.3f} ms\n", probe.longest_ms());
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
      bench_status_reply(scratch.path());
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
