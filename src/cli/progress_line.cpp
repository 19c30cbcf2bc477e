#include "cli/progress_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/messages.h"

namespace tessarine::cli {
namespace {

constexpr int kBarWidth = 30;
// Label of a line closed because its stage ended; German in both languages.
constexpr std::string_view kFinishedLabel = "fertig";

class TerminalIo final : public ProgressIo {
 public:
  ProgressClock::time_point now() override { return ProgressClock::now(); }
  void wait(const TrackEnd& end, std::chrono::milliseconds duration) override {
    end.wait_for(duration);
  }
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

double fraction_of(std::uint64_t done, std::uint64_t total) {
  // The counters are read at two moments; the limit keeps the bar in range.
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

void TrackEnd::set() {
  {
    const std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void TrackEnd::clear() {
  const std::lock_guard lock(mutex_);
  set_ = false;
}

bool TrackEnd::is_set() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

bool TrackEnd::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // Spurious wake-ups and signals go on waiting for the rest of the time.
  return changed_.wait_for(lock, duration, [&] { return set_; });
}

ProgressIo& terminal_progress_io() {
  static TerminalIo io;
  return io;
}

std::string remaining_text(double fraction, double elapsed_seconds) {
  if (!(fraction > 0.02)) return "…";
  const double left = std::max(0.0, elapsed_seconds / fraction - elapsed_seconds);
  const auto seconds = static_cast<std::uint64_t>(left);  // the fraction of a second dropped
  return base::tr("noch ca. {}:{:02}", "about {}:{:02} left", seconds / 60, seconds % 60);
}

std::string progress_line_text(double fraction, std::string_view label, double elapsed_seconds) {
  // Halves away from zero: 2.5 characters give 3.
  const int filled = std::clamp(static_cast<int>(std::round(fraction * kBarWidth)), 0, kBarWidth);
  return fmt::format("\r  {} [{}{}] {:3.0f} %  {}     ", label,
                     std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '-'),
                     fraction * 100.0, remaining_text(fraction, elapsed_seconds));
}

void draw_progress_line(double fraction, std::string_view label, ProgressClock::time_point start,
                        ProgressIo& io) {
  const ProgressClock::time_point now = io.now();
  const double elapsed = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
  io.write(progress_line_text(fraction, label, elapsed));
}

void progress_loop(const base::Progress& progress, const TrackEnd& track_end, ProgressIo& io) {
  if (track_end.is_set()) return;
  bool line_active = false;
  ProgressClock::time_point start{};
  do {
    const std::uint64_t total = progress.total.load(std::memory_order_relaxed);
    if (total == 0) {
      if (line_active) {
        draw_progress_line(1.0, kFinishedLabel, start, io);
        io.write("\n");
        line_active = false;
      }
    } else {
      const double fraction = fraction_of(progress.done.load(std::memory_order_relaxed), total);
      if (!line_active) {
        start = io.now();
        line_active = true;
      }
      draw_progress_line(fraction, base::stage_text(progress), start, io);
    }
    io.wait(track_end, kProgressInterval);
  } while (!track_end.is_set());

  if (!line_active) return;
  // The last draw names the running stage only while it still counts its work.
  // When the track ended after a switch to an uncounted stage (the writing of
  // the file) but before a tick saw it, the line closes as such a tick would
  // have closed it: an uncounted stage never appears as a label.
  const bool counting = progress.total.load(std::memory_order_relaxed) > 0;
  draw_progress_line(1.0, counting ? base::stage_text(progress) : std::string(kFinishedLabel),
                     start, io);
  io.write("\n");
}

}  // namespace tessarine::cli
