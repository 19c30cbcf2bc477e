// The terminal progress line of tessarine-cli.
//
// While the main thread converts a track, a second thread runs `progress_loop`:
// every 0.5 s it reads the track's `Progress` and, while the running stage
// counts its work (`total` > 0), redraws one line in place:
//
//   "\r  {label} [{#…}{-…}] {pct:3.0} %  {remaining}     "
//
// with a bar of 30 characters. A stage without a count ends an open line with
// the label "fertig" at 100 % and a line feed; so does the end of the track
// (`TrackEnd`), with the label of the running stage when it still counts,
// else "fertig". The thread waits for the end of the track between its
// redraws, so it ends as soon as the track does, not up to 0.5 s later. A stage without a count
// never appears as a label, and nothing is drawn for a track whose stages never count (every PCM
// conversion).
//
// Time and output go through `ProgressIo` so that tests can run the loop
// against a fake clock and a captured terminal. The loop only reads the
// `Progress` (counters without its lock, the stage text through stage_text).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/progress.h"

namespace tessarine::cli {

using ProgressClock = std::chrono::steady_clock;

// The end of a track: set once by the main thread when the conversion has
// returned; the progress thread waits on it. Thread-safe.
class TrackEnd {
 public:
  void set();
  // Unset again, for a new track.
  void clear();
  bool is_set() const;
  // Waits until it is set or `duration` has passed; true when set.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Clock, waiting and terminal of the progress thread.
class ProgressIo {
 public:
  virtual ~ProgressIo() = default;
  virtual ProgressClock::time_point now() = 0;
  // Waits `duration`, or less when `end` is set meanwhile.
  virtual void wait(const TrackEnd& end, std::chrono::milliseconds duration) = 0;
  // Writes the text whole to standard output and flushes (errors ignored).
  virtual void write(std::string_view text) = 0;
};

// The monotonic clock, a real wait and standard output.
ProgressIo& terminal_progress_io();

// Redraw interval of the loop.
inline constexpr std::chrono::milliseconds kProgressInterval{500};

// "noch ca. M:SS" / "about M:SS left" above a fraction of 0.02, else "…".
std::string remaining_text(double fraction, double elapsed_seconds);

// One state of the line, without writing it.
std::string progress_line_text(double fraction, std::string_view label, double elapsed_seconds);

// Writes one state of the line; the elapsed time is measured from `start`
// (0 when now lies before it).
void draw_progress_line(double fraction, std::string_view label, ProgressClock::time_point start,
                        ProgressIo& io);

// The body of the progress thread; returns once `track_end` has been seen.
void progress_loop(const base::Progress& progress, const TrackEnd& track_end, ProgressIo& io);

}  // namespace tessarine::cli
