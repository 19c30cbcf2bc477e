// The job list as the status reply sends it: the JSON array of every job in
// queue order (job_json, compact, keys sorted), kept from one poll to the
// next by the job queue (`JobQueue::kept_text`, job_queue.h).
//
// The text is made once per change of the list (the queue's change count)
// and shared by pointer with every reply until the list changes again, so a
// poll neither copies the list nor writes its jobs anew; as a KeptText it
// also carries its compressed form, made once for all gzip replies (gzip.h).
// The worker changes the list only when it takes a job or records one, so
// the text lives for seconds to minutes while pages poll every second.
//
// A stale text is made anew in two steps: the list is copied holding the
// queue lock (0.5-1 ms for 2000 jobs on the 8-core machine of the
// benchmarks) and written as JSON after that lock is released (about 8 ms),
// while the queue's text lock stays held, so the other polls wait for that
// one text instead of each making their own, and neither the worker nor a
// route waits for the writing.
//
// `make_queue_text` is pure and thread-safe; it throws only what allocating
// throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/http/gzip.h"
#include "server/state/job_queue.h"

namespace tessarine::server {

struct QueueText {
  std::uint64_t changes = 0;             // the list's change count it shows
  bool running = false;                  // one of its jobs is "laeuft"
  std::shared_ptr<const KeptText> json;  // "[{…},…]"
};

// The text of `jobs`, as they stood at change count `changes`.
std::shared_ptr<const QueueText> make_queue_text(std::uint64_t changes,
                                                 const std::vector<Job>& jobs);

}  // namespace tessarine::server
