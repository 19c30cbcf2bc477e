// The job list as the status reply sends it: the JSON array of every job in
// queue order (job_json, compact, keys sorted), kept from one poll to the
// next.
//
// The text is made once per change of the list (JobList's change count) and
// shared by pointer with every reply until the list changes again, so a poll
// neither copies the list nor writes its jobs anew; as a KeptText it also
// carries its compressed form, made once for all gzip replies (gzip.h). The
// worker changes the list only when it takes a job or records one, so the
// text lives for seconds to minutes while pages poll every second.
//
// A stale text is made anew in two steps: the list is copied holding the
// queue lock (0.5-1 ms for 2000 jobs on the 8-core machine of the
// benchmarks) and written as JSON after that lock is released (about 8 ms),
// while the cache's own lock stays held, so the other polls wait for that one
// text instead of each making their own, and neither the worker nor a route
// waits for the writing.
//
// Lock order: the cache's lock, then the queue lock (and whatever the caller
// reads under it); never the other way round. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "server/gzip.h"

namespace tessarine::server {

class JobList;

struct QueueText {
  std::uint64_t changes = 0;             // the list's change count it shows
  bool running = false;                  // one of its jobs is "laeuft"
  std::shared_ptr<const KeptText> json;  // "[{…},…]"
};

class QueueTextCache {
 public:
  // The text of `queue` (guarded by `queue_mutex`). Holding the cache's lock
  // and `queue_mutex`, calls `under_queue_lock` (for what must show the same
  // state of the queue) and takes the kept text when it is up to date, else
  // a copy of the list; then releases `queue_mutex`, makes the text of the
  // copy and keeps it. The result shows the list as `under_queue_lock` saw
  // it. Throws what `under_queue_lock` or making the text throws (memory);
  // the kept text stays as it was then.
  std::shared_ptr<const QueueText> read(std::mutex& queue_mutex, const JobList& queue,
                                        const std::function<void()>& under_queue_lock);

 private:
  std::mutex mutex_;
  std::shared_ptr<const QueueText> kept_;  // guarded by mutex_; null until the first read
};

}  // namespace tessarine::server
