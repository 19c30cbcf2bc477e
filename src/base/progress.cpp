/*
 * Writes and reads the stage text under its mutex; set_stage resets the counters only after the
 * new text is in and the lock is released.
 */
#include "base/progress.h"

namespace tessarine::base {

void set_stage(Progress& progress, std::string_view text, std::uint64_t count) {
  {
    std::lock_guard lock(progress.stage_mutex);
    progress.stage.assign(text);
  }
  progress.done.store(0, std::memory_order_relaxed);
  progress.total.store(count, std::memory_order_relaxed);
}

std::string stage_text(const Progress& progress) {
  std::lock_guard lock(progress.stage_mutex);
  return progress.stage;
}

}  // namespace tessarine::base
