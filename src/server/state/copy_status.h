// The state of the background copy between output folder and archive, which
// the status reply shows as `kopie`.
//
// `CopyStatus` owns the record and its lock; the lock is a leaf, held only for
// short copies in and out (never while a tree is measured or a log line is
// written: callers write the lines the methods hand back after they return).
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::server {

enum class CopyState { Running, Done, Failed };

// The wire word of a copy state: "laeuft", "fertig", "fehler".
std::string_view copy_state_word(CopyState state);

// One background copy (one at a time).
struct CopyRecord {
  std::string text;          // the label while running, the final line at the end
  CopyState state = CopyState::Running;
  std::uint64_t done = 0;    // bytes copied so far (skipped files included)
  std::uint64_t total = 0;   // size of the source when the copy started
};

class CopyStatus {
 public:
  // Records a running copy of `total` bytes labelled `label`; false (and no
  // change) while another copy runs.
  bool start(const std::string& label, std::uint64_t total);
  // Sets the running copy's `done` to `bytes`.
  void progress(std::uint64_t bytes);
  // Ends the copy "fehler" with `text` as its final line.
  void fail(const std::string& text);
  // Ends the copy "fertig" ("{label}: fertig") or, with a failure, "fehler"
  // ("{label}: {failure}"); returns the log line for it.
  std::string finish(const std::string& label, const std::optional<std::string>& failure);
  // A copy of the record; nothing before the first copy starts.
  std::optional<CopyRecord> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CopyRecord> copy_;  // guarded by mutex_
};

}  // namespace tessarine::server
