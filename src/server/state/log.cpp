#include "server/state/log.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/state/app_state.h"

namespace tessarine::server {
OutputBacklog::OutputBacklog(int fd, std::size_t max_lines) : fd_(fd), max_lines_(max_lines) {}

OutputBacklog::~OutputBacklog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OutputBacklog::push(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    if (lines_.size() >= max_lines_ || !start_thread_locked()) {
      // Without room, or without a writer, the line cannot be printed
      // without blocking the caller.
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
    ++queued_;
  }
  wake_.notify_one();
}

bool OutputBacklog::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The lines queued before this call, and the note on any dropped meanwhile,
  // must have left the write call: taken off the backlog is not written.
  const std::uint64_t target = queued_;
  return written_changed_.wait_for(lock, limit,
                                   [&] { return written_ >= target && dropped_ == 0; });
}

bool OutputBacklog::start_thread_locked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void OutputBacklog::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > 0; });
    if (lines_.empty() && dropped_ == 0) return;  // stopping, and nothing left
    std::string text;
    std::uint64_t taken = 0;
    while (!lines_.empty()) {
      text += lines_.front();
      text += '\n';
      lines_.pop_front();
      ++taken;
    }
    // Lines are dropped only while the backlog is full, so every dropped line
    // came after every line taken here: the note follows them.
    if (dropped_ > 0) {
      text += base::tr("({} Zeilen nicht ausgegeben: die Ausgabe nahm nichts an)\n",
                       "({} lines not printed: the output took nothing)\n", dropped_);
      dropped_ = 0;
    }
    lock.unlock();
    // A failing write (a closed output) drops the text: nobody to tell.
    base::write_all(fd_, text.data(), text.size());
    lock.lock();
    written_ += taken;
    written_changed_.notify_all();
  }
}

LinePrinter OutputBacklog::printer() {
  return [this](std::string line) {
    try {
      push(std::move(line));
    } catch (...) {
      // Out of memory for the backlog: the line is not printed.
    }
  };
}

void ServerLog::add(std::string line) noexcept {
  try {
    if (printer_) printer_(line);
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kLogLinesKept) lines_.pop_front();
  } catch (...) {
    // Out of memory: the line is lost; the caller goes on.
  }
}

std::vector<std::string> ServerLog::lines() const {
  const std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> ServerLog::newest(std::size_t count) const {
  const std::lock_guard lock(mutex_);
  const std::size_t kept = std::min(lines_.size(), count);
  return {lines_.end() - static_cast<std::ptrdiff_t>(kept), lines_.end()};
}

void log_line(AppState& state, std::string line) { state.log.add(std::move(line)); }

}  // namespace tessarine::server
