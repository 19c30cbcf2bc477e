// The server log and the server's standard output.
//
// `log_line` keeps the newest 200 lines in memory (for the page's log view)
// and prints each line on standard output. It never blocks on standard output
// and never fails for the caller: the job worker calls it while it holds the
// queue lock, and a full pipe on standard output (nobody reading) must not
// freeze the server.
//
// Standard output is therefore written by one thread of its own, which takes
// the lines from a backlog in the order they were handed in. The program
// makes that backlog in `main` and hands its printer to the start-up and to
// the state; every line the server prints on standard output (log lines,
// start-up notes, the banner) goes through it, so they appear in the order of
// the calls. Nothing else writes standard output: a state made without a
// printer (the tests') prints nothing. When
// the backlog holds `kOutputBacklogLines` lines, further lines are not printed
// (the memory log still keeps them) and the writer says how many were left
// out once it can write again. Lines that cannot be written at all (a closed
// standard output) are dropped.
//
// `ServerLog` owns the memory log and its lock. The lock is a leaf: nothing
// else is taken while it is held, and the line is handed to the printer
// before it is taken. The job queue appends while it holds its own lock (so
// an outcome and its line change together); that is the only nesting, and it
// runs one way because the log calls out to nothing under its lock.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::server {

inline constexpr std::size_t kLogLinesKept = 200;
inline constexpr std::size_t kOutputBacklogLines = 10'000;

// Lines for one descriptor, written in order by a thread of its own (see
// above). `push` never blocks on the descriptor. The destructor stops the
// thread after its current write; a write blocked forever blocks it too, so
// the program's own backlog is never destroyed. Thread-safe.
// Hands one line (without its line feed) to an output; never blocks and never
// throws. An empty printer prints nothing (tests).
using LinePrinter = std::function<void(std::string line)>;

class OutputBacklog {
 public:
  OutputBacklog(int fd, std::size_t max_lines);
  ~OutputBacklog();
  OutputBacklog(const OutputBacklog&) = delete;
  OutputBacklog& operator=(const OutputBacklog&) = delete;

  // Queues `line` and a line feed; drops it (counted) when the backlog is full.
  void push(std::string line);
  // Waits, at most `limit`, until every line queued before the call has been
  // handed to the descriptor (the write call returned) and the note on any
  // dropped lines with it; true when so.
  bool flush(std::chrono::milliseconds limit);
  // `push` as a printer that never throws (a line without memory is lost).
  // The backlog must outlive it.
  LinePrinter printer();

 private:
  bool start_thread_locked();
  void run();

  int fd_;
  std::size_t max_lines_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_changed_;
  std::deque<std::string> lines_;
  std::uint64_t queued_ = 0;   // lines ever queued
  std::uint64_t written_ = 0;  // lines whose write call has returned
  std::uint64_t dropped_ = 0;  // lines dropped since the last note
  bool stopping_ = false;
  std::thread thread_;
};

// The newest `kLogLinesKept` lines of the server log, oldest first, and the
// printer every line is also handed to.
class ServerLog {
 public:
  explicit ServerLog(LinePrinter printer = {}) : printer_(std::move(printer)) {}

  // Prints `line` and keeps it. Never throws: out of memory, the line is lost.
  void add(std::string line) noexcept;
  // Copies of the kept lines: all, or the newest `count` of them.
  std::vector<std::string> lines() const;
  std::vector<std::string> newest(std::size_t count) const;

 private:
  LinePrinter printer_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

struct AppState;

// Adds `line` to the state's server log (ServerLog::add).
void log_line(AppState& state, std::string line);

}  // namespace tessarine::server
