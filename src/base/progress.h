// Progress and steering of one running conversion.
//
// The caller owns a `Progress` and lends it to the engine for one conversion.
// The engine writes the stage text (under `stage_mutex`) and the counters;
// observers on other threads read them. `pause` and `cancel` go the other way:
// the server sets them, the engine and the DSD modulator read them. `held`
// counts the modulator runs that are waiting out `pause` at this moment (each
// adds one when it begins to wait and takes it back when it goes on), so an
// observer can tell a modulation that is held from one that is only slow.
// Counters and flags are relaxed atomics without ordering: a late-seen flag only
// delays the reaction by one test, and an observer may briefly see a new stage
// text with the previous stage's counters (it clamps fractions to 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessarine::base {

struct Progress {
  mutable std::mutex stage_mutex;
  std::string stage;                    // guarded by stage_mutex
  std::atomic<std::uint64_t> done{0};   // in the stage's unit; 0 after set_stage
  std::atomic<std::uint64_t> total{0};  // 0: the stage does not count its work
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  std::atomic<std::uint32_t> held{0};  // modulator runs waiting out `pause` now

  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
};

// Replaces the stage text, then stores done = 0 and total = count.
void set_stage(Progress& progress, std::string_view text, std::uint64_t count);

// A copy of the current stage text.
std::string stage_text(const Progress& progress);

}  // namespace tessarine::base
