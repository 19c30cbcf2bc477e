// Test helper for the job queue, the worker and the status reply: short
// generated tracks, the job worker on a thread of the test's own, copies of
// the queue and the log, and waiting for a condition with a bound.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "io/types.h"
#include "io/write.h"
#include "server/jobs/worker.h"
#include "server/state/app_state.h"

namespace tessarine::test {

// Two channels of a quiet 1 kHz tone, `seconds` long, as 24-bit integers.
inline std::vector<std::vector<std::int32_t>> tone_channels(std::uint32_t rate_hz, double seconds) {
  const auto frames = static_cast<std::size_t>(std::llround(rate_hz * seconds));
  std::vector<std::vector<std::int32_t>> channels(2, std::vector<std::int32_t>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = 0.25 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate_hz);
    channels[0][i] = static_cast<std::int32_t>(std::lround(x * 8388607));
    channels[1][i] = -channels[0][i];
  }
  return channels;
}

// A 24-bit stereo WAV of the tone (folders created).
inline void write_tone_wav(const std::filesystem::path& path, std::uint32_t rate_hz, double seconds) {
  std::filesystem::create_directories(path.parent_path());
  io::write_wav(path, rate_hz, 24, tone_channels(rate_hz, seconds));
}

// A 24-bit stereo FLAC of the tone with the given tags (folders created).
inline void write_tone_flac(const std::filesystem::path& path, std::uint32_t rate_hz, double seconds,
                            const io::TagList& tags = {}) {
  std::filesystem::create_directories(path.parent_path());
  io::write_flac(path, rate_hz, 24, tone_channels(rate_hz, seconds), tags, {});
}

// Polls `condition` every `interval` until it holds or `limit` has passed;
// true when it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

inline std::vector<server::Job> queue_copy(server::AppState& state) { return state.queue.jobs(); }

inline std::vector<std::string> log_copy(server::AppState& state) { return state.log.lines(); }

// The job worker over `state` on a thread of its own; asked to stop and
// joined on destruction (after the job it runs, if any, is recorded).
class WorkerThread {
 public:
  WorkerThread(server::AppState& state, server::JobConverter convert)
      : thread_([&state, convert = std::move(convert)](std::stop_token stop) {
          server::run_worker(state, convert, stop);
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace tessarine::test
