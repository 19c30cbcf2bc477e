/*
 * Keeps the single copy record under a mutex. `start` opens a record unless a copy is running,
 * `progress` updates its byte count, and `fail` or `finish` close it. Both create a record when
 * none exists, so a failure before any start still shows. Lines to log are returned rather than
 * written, so callers log after the lock is gone.
 */
#include "server/state/copy_status.h"

#include <fmt/format.h>

#include "base/messages.h"

namespace tessarine::server {

std::string_view copy_state_word(CopyState state) {
  switch (state) {
    case CopyState::Running: return "laeuft";
    case CopyState::Done: return "fertig";
    case CopyState::Failed: return "fehler";
  }
  // Reached only for a value outside the enum, which then reads as "fehler".
  return "fehler";
}

bool CopyStatus::start(const std::string& label, std::uint64_t total) {
  const std::lock_guard lock(mutex_);
  // A finished or failed record is simply replaced by the new copy.
  if (copy_ && copy_->state == CopyState::Running) return false;
  copy_ = CopyRecord{label, CopyState::Running, 0, total};
  return true;
}

void CopyStatus::progress(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  if (copy_) copy_->done = bytes;
}

void CopyStatus::fail(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (!copy_) copy_.emplace();
  copy_->state = CopyState::Failed;
  copy_->text = text;
}

std::string CopyStatus::finish(const std::string& label, const std::optional<std::string>& failure) {
  const std::lock_guard lock(mutex_);
  if (!copy_) copy_.emplace();
  if (failure) {
    copy_->state = CopyState::Failed;
    copy_->text = fmt::format("{}: {}", label, *failure);
    // The record keeps "label: failure" while the caller gets the prefixed line; e.g. label
    // "Album" and failure "disk full" store "Album: disk full" and return "Copy failed: Album:
    // disk full" in English.
    return base::tr("Kopieren fehlgeschlagen: {}", "Copy failed: {}", copy_->text);
  }
  copy_->state = CopyState::Done;
  copy_->text = base::tr("{}: fertig", "{}: done", label);
  return copy_->text;
}

std::optional<CopyRecord> CopyStatus::get() const {
  const std::lock_guard lock(mutex_);
  return copy_;
}

}  // namespace tessarine::server
