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
//   - the enqueue of a folder of 300 short tracks (with a cover) while 10
//     clients poll GET "/api/status" back to back: the enqueue's time, the
//     longest poll, and the longest queue-lock hold, seen by a probe thread
//     that takes the queue lock every 0.2 ms and records its longest wait.
// Goals: compressed, the 2 000-job reply at most 1/4 of its plain size; p99
// of the 20 pollers at most 150 ms; no poll waiting longer than 50 ms during
// the enqueue. Every loop is bounded in count or time.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "server/compression.h"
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
  fmt::print("  {}: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms ({} samples)\n", what,
             percentile(ms, 0.5), percentile(ms, 0.99),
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

// Takes the queue lock every 0.2 ms and records how long each take waited:
// a wait is at least as long as the rest of another thread's hold, plus the
// probe's own scheduling delay.
class LockProbe {
 public:
  explicit LockProbe(AppState& state)
      : thread_([this, &state](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const Clock::time_point asked = Clock::now();
            { const std::lock_guard lock(state.queue_mutex); }
            waits_.push_back({asked, ms_since(asked)});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // Valid after `stop`.
  const std::vector<Timed>& waits() const { return waits_; }
  double longest_ms() const {
    double longest = 0.0;
    for (const Timed& wait : waits_) longest = std::max(longest, wait.ms);
    return longest;
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::vector<Timed> waits_;  // written by the probe thread only, until `stop`
  std::jthread thread_;
};

SharedState state_with_folders(const fs::path& music, const fs::path& out) {
  fs::create_directories(out);
  SharedState state = tessarine::test::storage_state({music}, out);
  state->settings = tessarine::server::server_default_settings();
  state->host = "bench";
  return state;
}

void fill_queue(AppState& state, int jobs) {
  const tessarine::engine::Settings settings = tessarine::server::server_default_settings();
  const std::lock_guard lock(state.queue_mutex);
  for (int i = 0; i < jobs; ++i) {
    Job job;
    job.id = state.next_id.fetch_add(1);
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
    job.state = i < 300 ? JobState::Fertig : (i == 300 ? JobState::Laeuft : JobState::Wartet);
    if (job.state == JobState::Fertig) {
      job.elapsed = 60.0 + (i * 31) % 50 + (i % 10) / 10.0;
      job.message = fmt::format("{:.0f} s gerechnet · {:+.1f} dB", job.elapsed, -0.1 * (i % 40));
    }
    state.queue.push_back(std::move(job));
  }
}

// Changes one finished job's message, as the worker changes a job when it
// records an outcome.
void change_a_job(AppState& state, int round) {
  const std::lock_guard lock(state.queue_mutex);
  Job& job = state.queue.change()[static_cast<std::size_t>(round % 300)];
  job.message = fmt::format("{} s gerechnet · -1.0 dB", 60 + round % 50);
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
  {
    const std::lock_guard lock(state->log_mutex);
    for (int i = 0; i < 200; ++i) {
      state->log.push_back(fmt::format("  fertig in 93.4 s → /mnt/ram/Album {}/{:02} Titel.dsf", i, i));
    }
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
             kJobs, plain_bytes, plain_bytes / 1024.0, gzip_bytes, gzip_bytes / 1024.0,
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
    const std::lock_guard lock(state->queue_mutex);
    const Clock::time_point start = Clock::now();
    const std::vector<Job> copy = state->queue.jobs();
    held_ms.push_back(ms_since(start));
  }
  print_latencies("of which under the queue lock (the copy of the list)", held_ms);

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

void bench_enqueue_under_polling(const fs::path& scratch) {
  const fs::path album = scratch / "music" / "Big Album";
  for (int i = 0; i < 300; ++i) {
    tessarine::test::write_tone_wav(album / fmt::format("{:03} Track.wav", i), 44100, 0.05);
  }
  tessarine::test::make_file(album / "cover.jpg", 200'000, 'c');
  const SharedState state = state_with_folders(scratch / "music", scratch / "out");
  const tessarine::test::TestServer server(state);

  constexpr int kPollers = 10;
  std::atomic<bool> stop{false};
  std::vector<std::vector<Timed>> polls(kPollers);
  std::vector<std::thread> pollers;
  LockProbe probe(*state);
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      tessarine::test::HttpConnection connection(server.port());
      const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
      while (!stop && Clock::now() < until) {
        const Clock::time_point start = Clock::now();
        connection.exchange("GET", "/api/status");
        polls[p].push_back({start, ms_since(start)});
      }
    });
  }
  // A second of polling alone first: the machine's own noise.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string body = nlohmann::json{{"paths", {album.string()}}}.dump();
  const Clock::time_point start = Clock::now();
  const tessarine::test::HttpResponse reply =
      tessarine::test::http_exchange(server.port(), "POST", "/api/queue", body);
  const Clock::time_point end = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& poller : pollers) poller.join();
  probe.stop();

  std::vector<Timed> all;
  for (const std::vector<Timed>& list : polls) all.insert(all.end(), list.begin(), list.end());
  std::vector<double> all_ms;
  for (const Timed& poll : all) all_ms.push_back(poll.ms);
  const auto [poll_inside, poll_outside] = longest_inside_and_outside(all, start, end);
  const auto [wait_inside, wait_outside] = longest_inside_and_outside(probe.waits(), start, end);
  fmt::print("Enqueue of a 300-track folder while {} clients poll GET /api/status:\n", kPollers);
  fmt::print("  POST /api/queue: {} in {:.1f} ms\n",
             reply.body, std::chrono::duration<double, std::milli>(end - start).count());
  print_latencies("all polls", all_ms);
  fmt::print("  longest poll: {:.3f} ms during the enqueue, {:.3f} ms before and after it\n",
             poll_inside, poll_outside);
  fmt::print("  longest queue-lock wait of the probe: {:.3f} ms during the enqueue, {:.3f} ms "
             "before and after it\n",
             wait_inside, wait_outside);
}

}  // namespace

int main() {
  {
    const tessarine::test::ScratchFolder scratch;
    bench_status_reply(scratch.path());
  }
  {
    const tessarine::test::ScratchFolder scratch;
    bench_enqueue_under_polling(scratch.path());
  }
  return 0;
}
