/*
 * Turns progress samples into a remaining-time estimate. `update_eta` keeps a sliding window per
 * stage text and extrapolates linearly from the oldest sample to the newest. `EtaTracker` runs it
 * under its mutex.
 */
#include "server/state/eta.h"

#include <algorithm>
#include <cmath>

namespace tessarine::server {

std::optional<double> stage_fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // Clamped, so progress past the total reads as complete; e.g. 150 of 100 gives 1.0.
  return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
}

std::optional<double> update_eta(EtaHistory& history, const std::string& stage,
                                 std::optional<double> fraction, bool quiet,
                                 SteadyClock::time_point now) {
  if (stage != history.stage) {
    history.stage = stage;
    history.samples.clear();
  }
  if (fraction) history.samples.emplace_back(now, *fraction);
  // Pruning runs even when no sample was added, so an unknown fraction still lets old samples
  // expire.
  while (!history.samples.empty() && now - history.samples.front().first >= kEtaWindow) {
    history.samples.pop_front();
  }
  if (history.samples.empty() || quiet) return std::nullopt;
  const auto [t0, f0] = history.samples.front();
  const auto [t1, f1] = history.samples.back();
  const double span = std::chrono::duration<double>(t1 - t0).count();
  // The negated comparisons also reject NaN fractions.
  if (!(f0 < f1) || !(span > kEtaMinimumSpanSeconds)) return std::nullopt;
  // The rate is fraction per second across the window. Example: 0.2 at t0 and 0.5 ten seconds
  // later give 0.03/s, so the remaining 0.5 takes about 16.7 s.
  const double eta = (1.0 - f1) / ((f1 - f0) / span);
  if (!std::isfinite(eta)) return std::nullopt;
  return eta;
}

std::optional<double> EtaTracker::update(const std::string& stage, std::optional<double> fraction,
                                         bool quiet, SteadyClock::time_point now) {
  const std::lock_guard lock(mutex_);
  return update_eta(history_, stage, fraction, quiet, now);
}

}  // namespace tessarine::server
