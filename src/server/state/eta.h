// The remaining time of the running stage, estimated from the progress
// fractions that recent status requests saw.
//
// Every status request adds a sample; samples belong to one stage text (a new
// text starts afresh) and reach back less than 21 s. The estimate assumes the
// stage goes on at the rate seen across that window. Pure over its
// arguments, except `EtaTracker`, which keeps the history of the one running
// stage under a lock of its own (a leaf: nothing else is taken while it is held).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessarine::server {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kEtaWindow{21};

// Progress fractions seen by recent status requests, for the remaining time.
struct EtaHistory {
  std::string stage;  // the stage text the samples belong to
  std::deque<std::pair<SteadyClock::time_point, double>> samples;  // oldest first
};
inline constexpr double kEtaMinimumSpanSeconds = 2.0;

// The fraction of a stage: min(done / total, 1); nothing when total is 0.
std::optional<double> stage_fraction(std::uint64_t done, std::uint64_t total);

// Records one sample (when `fraction` is known) for `stage` at `now`, drops
// samples of 21 s age or more, and returns the estimated remaining seconds:
// nothing in quiet mode, without a rising fraction, with less than 2 s between
// the oldest and newest sample, or when the estimate is not finite.
std::optional<double> update_eta(EtaHistory& history, const std::string& stage,
                                 std::optional<double> fraction, bool quiet,
                                 SteadyClock::time_point now);

// The server's one remaining-time history, shared by the status requests.
// Thread-safe: `update` runs `update_eta` under the tracker's lock.
class EtaTracker {
 public:
  std::optional<double> update(const std::string& stage, std::optional<double> fraction, bool quiet,
                               SteadyClock::time_point now);

 private:
  std::mutex mutex_;
  EtaHistory history_;  // guarded by mutex_
};

}  // namespace tessarine::server
